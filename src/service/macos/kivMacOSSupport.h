#pragma once
// Process and OS queries of the service library: whether it runs as root and
// which macOS release the system reports.

extern "C" {

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// The effective user id is 0.
bool isElevated();
/// The OS version from sw_vers: all -1 when it cannot be read, a missing
/// patch gives 0, a missing minor leaves minor and patch at -1.
void getOSVersion(int* major, int* minor, int* patch);

#pragma GCC visibility pop

} // extern "C"
