#pragma once
// Permission requests on behalf of the application (microphone, screen
// recording, keyboard and mouse), the relaunch as the application, and the
// window and application listings that find an open security window.

#include "PrivacyAccess.h"
#include "RunningApplications.h"
#include "WindowList.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

/// The relaunch's argument vector for the open tool (after its path) and the
/// command as formatted for the log: "/usr/bin/open -n -a <app> --args
/// --terminal-permissions" and the relayed arguments. relayed tells whether
/// an echo path was handed on. False when the formatted command does not fit
/// 4096 bytes.
bool buildRelaunchCommand(int argc, char** argv, const char* appName, const char* serverLogFile,
                          std::vector<std::string>& args, std::string& command, bool& relayed);

/// The window's value of a key ("kCGWindowIsOnscreen", "kCGWindowOwnerPID",
/// "kCGWindowOwnerName", "kCGWindowStoreType", "kCGWindowName") as the
/// loggers read it.
void logCFDictionaryValueByKeyString(const char* key, const kiv::WindowInfo& window);
void logCFDictionaryValueByKeyNumber(const char* key, const kiv::WindowInfo& window);
void logCFDictionaryValueByKeyBool(const char* key, const kiv::WindowInfo& window);

/// Asks for microphone access and waits at most wait for the answer:
/// 1 granted, 0 refused, -1 no answer in time. onAnswer (may be empty) runs
/// on the answer thread for an answer within the wait.
int waitForMicrophoneAnswer(kiv::PrivacyAccess& access, std::chrono::milliseconds wait,
                            const std::function<void(bool granted)>& onAnswer);

extern "C" {

/// The security window tables; each ends with a null entry.
extern const char* const preferenceWindowNames[];
extern const char* const preferenceWindowOwnerIDs[];
extern const char* const preferenceAppBundleID;

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// The permission mode for kind "all", "kbm", "audio" or "video".
bool requestPermissions(const char* kind, bool terminalPermissions, int argc, char** argv);
/// Runs the server's dry run for kind in this process; exact tells whether
/// the answer was about exactly this permission. True when granted.
bool queryPermissionsServer(int argc, char** argv, const char* kind, bool* exact);
/// Asks the system directly in this process.
bool queryPermissionsLauncher(const char* kind);
/// 1 already authorised, 0 granted now, -1 otherwise (at most 3 s).
int requestAudioPermissions(void);
/// Moves the pointer 4 points and checks that it arrived.
bool doMouseMicroMove(void);
/// The pointer position in whole points; false when it cannot be read.
bool getCurrentCursorPosition(int* x, int* y);
/// Relaunches this command line as the application: 0, 99 when the command
/// is too long, else the open tool's status.
int relaunchApp(int argc, char** argv);
/// Whether a System Preferences security window (or the application) is open.
bool checkForPermissionDialogs(bool activate);
bool logOpenWindows(const char* const* owners, const char* const* titles, bool activate);
bool logRunningApps(const char* bundleId, int pid, bool activate);

#pragma GCC visibility pop

} // extern "C"
