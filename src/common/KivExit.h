#pragma once
// The only ways a running server ends its process: kivExit (log why, end with
// a status) and shutdownServer (stop the hub and the children, then end).
#include <string>

namespace kiv {

/// Logs the message ("Exiting - <message> (<status>)", nothing for an empty
/// message) and ends the process with the status; never returns. Only the
/// main thread runs exit(): from any other thread, and with immediate set,
/// the process ends through _exit after the log and streams are flushed.
[[noreturn]] void kivExit(int status, bool immediate, const std::string& message);

/// The orderly shutdown of a running server, as the application set it up
/// with setShutdownHandler: it stops the hub and the children and ends the
/// process with the final code. Never returns; callable from any thread, the
/// hub's own thread included. Without a handler the process ends at once
/// with the final code.
[[noreturn]] void shutdownServer(int messageId, int finalCode);

/// Runs the shutdown; never returns (it ends the process).
using ShutdownHandler = void (*)(int messageId, int finalCode);
/// Sets the handler shutdownServer runs; the application sets it at start-up.
void setShutdownHandler(ShutdownHandler handler);

/// True on the process's main thread.
bool isMainThread();

} // namespace kiv
