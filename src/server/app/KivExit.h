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

/// The orderly shutdown of a running server: arms the 2-second exit timer,
/// stops the USB forwarding support, asks the hub to shut down and waits
/// briefly for it, kills the process's children and ends the process with the
/// final code (1 or 2 after a console session change). Never returns; callable
/// from any thread, the hub's own thread included.
[[noreturn]] void shutdownServer(int messageId, int finalCode);

/// True on the process's main thread.
bool isMainThread();

} // namespace kiv
