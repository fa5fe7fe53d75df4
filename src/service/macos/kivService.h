#pragma once

#include <deque>
// Running the server: in this process through the server library
// (runCommand), and under the supervisor that starts one forked server after
// another (runService).

extern "C" {

/// Restart delay of the supervisor in seconds (option restart-delay).
extern int g_restartDelay;
/// The supervisor ends with kSupervisorGaveUpExitCode once its server ended
/// this many times within a minute without being asked to (option
/// restart-limit); 0 never.
extern int g_restartLimit;
/// The supervisor's exit code when it gave up on its server.
const int kSupervisorGaveUpExitCode = 69;
/// False until the supervisor started its first server.
extern bool gInitialServerStart;

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// Monotonic clock in milliseconds.
long long getTickCount(void);

/// The server's argument vector: program, the count arguments, then
/// "--logFile" and "--logLevel" with the server log options when set and not
/// already among the arguments, then a null entry. Free with
/// freeServerArguments.
char** buildServerArguments(const char* program, char** args, int count, int* resultCount);
void freeServerArguments(char** vector);

/// Runs the server in this process. Returns 42 when the server library cannot
/// be loaded; with echo-exit-code the server's exit code; otherwise the
/// process ends with that code.
int runCommand(const char* program, char** args, int count);

/// One supervised start: the child's pid, or -1 when fork failed.
int startServer(const char* program, int count, char** args, int delay);
/// The supervisor loop; never returns.
void runBasicService(const char* program) __attribute__((noreturn));
/// Loads the server library and enters the supervisor; returns false only
/// when the library cannot be loaded.
bool runService(const char* program);

/// The status word: a base (1 running, 2 down, 68 server without daemon, 72
/// daemon without server, 16 any other) plus flags (16 more than one daemon
/// or server, 64 an additional server run by root).
int checkServiceStatus(void);
/// Stores the status word; true when the service runs (low five bits 1).
bool getServiceStatus(int* word);
/// Loads the daemon through launchctl and polls until it runs.
bool startService(int* word);
/// Unloads the daemon, kills the service processes and polls until it is
/// down; stopAll also ends additional application processes.
bool stopService(int* word, bool stopAll);
/// "launchctl load -w <list>" from its argument vector; true on status 0.
bool startServiceLauncher(void);
/// "launchctl unload -w <list>" from its argument vector; true on status 0.
bool stopServiceLaucher(void);

#pragma GCC visibility pop

} // extern "C"

/// The window in which g_restartLimit ends of the server stop the supervisor.
const long long kRestartLimitWindowMs = 60000;

/// Whether an end of the server (its wait status) counts toward
/// g_restartLimit: a death by signal and any exit code but 0 (a requested
/// restart, a caught SIGTERM) and the console changes 1 and 2.
bool endCountsTowardRestartLimit(int waitStatus);

/// Notes an end of the server at `now` (monotonic ms) with its wait status in
/// `ends`, which keeps only the counting ends that can still count; true when
/// g_restartLimit (not 0) of them lie within kRestartLimitWindowMs.
bool restartLimitReached(std::deque<long long>& ends, long long now, int waitStatus);
