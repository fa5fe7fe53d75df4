#pragma once
// Entry point of the service library: launch context, options, start banner,
// one mode, exit.

#include "kivGlobals.h"

extern "C" {

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// Runs the command line and ends the process; never returns.
KIV_SERVICE_EXPORT void _mainExport(int argc, char** argv) __attribute__((noreturn));
/// The help text on standard output.
void printHelp();
/// Runs the server's installation check; exits with 1 when the server
/// library cannot be loaded.
int runValidateInstall(const char* program, const char* value);

#pragma GCC visibility pop

} // extern "C"
