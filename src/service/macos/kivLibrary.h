#pragma once
// Binding of the server library: opened at run time, its seven C entry points
// looked up by name, its interface version checked. Once loaded it stays
// loaded for the life of the process; forked children inherit it.

#define KIV_SERVER_LIBRARY_VERSION 14

extern "C" {

typedef int (*KivGetLibraryVersionFn)(void);
typedef int (*KivStartServerFn)(int argc, char** argv);
typedef void (*KivGetServerVersionFn)(int* major, int* minor, int* patch, int* build, int* buildNumber, char** tags,
                                      char** sourceRevision, bool* debug, bool* devel);
typedef void (*KivGenerateGuidsFn)(void);
typedef void (*KivSetIsMacOSXServiceFn)(void);
typedef int (*KivGetAudioDeviceFn)(char* name, int size, int position);
typedef const char** (*KivGetAudioDriverTagsFn)(void);

extern KivGetLibraryVersionFn g_kivGetLibraryVersion;
extern KivStartServerFn g_kivStartServer;
extern KivGetServerVersionFn g_kivGetServerVersion;
extern KivGenerateGuidsFn g_kivGenerateGuids;
extern KivSetIsMacOSXServiceFn g_kivSetIsMacOSXService;
extern KivGetAudioDeviceFn g_kivGetAudioDevice;
extern KivGetAudioDriverTagsFn g_kivGetAudioDriverTags;

/// Path of the last library tried through the fixed list, or of the loaded one.
extern char* g_serverLibrary;
extern void* g_serverLibraryHandle;

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// The fixed location at index 0..3 (MacOS plain, Frameworks plain, MacOS
/// versioned, Frameworks versioned) in the running bundle; null past the end.
/// The text lives until the next call.
const char* serverLibraryLocation(int index);
/// True when the library may be loaded by this process: any file for a
/// normal user; for root only a file owned by root that neither group nor
/// others can write.
bool isTrustedLibraryFile(const char* path);
/// Makes the server library available; quiet raises the log level to warning
/// for the attempt.
bool loadServerLibrary(bool quiet);
/// One attempt with one path; true at once when a library is already loaded.
bool loadServerLibraryInternal(const char* path);
bool isServerLibraryLoaded();

#pragma GCC visibility pop

} // extern "C"
