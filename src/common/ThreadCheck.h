#pragma once
// Checks of the thread rules that class comments state ("hub thread only",
// "proxy thread"): such a member called on another thread while its owner's
// thread runs is a data race waiting to happen.

#include <cstdint>
#include <string>

namespace kiv {

class KivThread;

/// The calling thread may use owner's thread-only members when it is the
/// thread that runs owner's body, or when that body does not run (before the
/// start, after work() returned, or no owner at all): then nobody can race
/// it. Otherwise the violation is reported, naming what, the calling thread
/// and the owner's, and false is returned. A violation is logged at error
/// level and counted; builds made with TESSEL_THREAD_CHECK_ABORT (the
/// sanitizer builds), or runs with TESSEL_THREAD_CHECK=abort in the
/// environment, abort there (TESSEL_THREAD_CHECK=log keeps them running).
bool assertOnThread(KivThread* owner, const char* what);

namespace ThreadCheck {

/// Violations reported in this process.
uint64_t violations();
/// Whether a violation ends the process (the environment is read each time).
bool aborts();
/// The calling thread's name: its KivThread's, else the OS thread name.
std::string currentThreadName();

} // namespace ThreadCheck

} // namespace kiv
