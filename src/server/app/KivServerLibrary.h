#pragma once
// The server library's exported C entry points, bound by name by the service
// library and the launcher.

#define KIV_EXPORT __attribute__((visibility("default")))

extern "C" {
/// Runs one server process's application; returns its exit code (70 when an
/// exception escapes).
KIV_EXPORT int kivStartServer(int argc, char** argv);
/// Moves the current restart identifier to the previous one and makes a new one.
KIV_EXPORT void kivGenerateGuids();
/// The library's interface version, 14.
KIV_EXPORT int kivGetLibraryVersion();
/// Version facts; tags and hash are heap copies that the caller frees.
KIV_EXPORT void kivGetServerVersion(int* major, int* minor, int* patch, int* build, int* buildNumber, char** tags,
                                    char** hash, bool* debug, bool* devel);
/// Marks the process as a server run by the service supervisor.
KIV_EXPORT void kivSetIsMacOSXService();
}
