#pragma once
// The application executable's own work: a user notification, the terminal
// microphone request, and handing every other command line to the service
// library, which it opens at run time.

#include <string>

extern "C" {

typedef void (*KivMainExportFn)(int argc, char** argv);
typedef int (*KivSetLauncherVersionFn)(int major, int minor, int patch, const char* build, const char* libraryPath);

/// The service library location at index 0..2 (the bundle's MacOS folder,
/// its Frameworks folder, the executable's own folder); null past the end.
/// The text lives until the next call.
const char* serviceLibraryLocation(int index);
/// Opens the service library and binds both entry points; a second call
/// gives the first result. Messages go to standard output.
bool loadServiceLibrary();
/// The path opened by loadServiceLibrary ("" before).
const char* serviceLibraryPath();
/// One line in the launcher log; the message carries its own line end.
void writeLauncherLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Shows a notification to the console user.
void showUserNotification(const char* title, const char* text);
/// 1 already authorised, 0 granted now, -1 otherwise.
int requestMicrophoneAccess();
/// The whole launcher: returns the exit code when the launcher itself ends;
/// otherwise the service library ends the process.
int launcherMain(int argc, char** argv);

} // extern "C"
