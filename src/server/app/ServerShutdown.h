#pragma once
// The server's orderly shutdown, run by shutdownServer (KivExit.h) once the
// start-up wiring has set it as the shutdown handler.

namespace kiv {

/// Arms the 2-second exit timer, stops the USB forwarding support, asks the
/// hub to shut down and waits briefly for it, kills the process's children
/// and ends the process with the final code (1 or 2 after a console session
/// change). Never returns; callable from any thread, the hub's own included.
[[noreturn]] void orderlyShutdown(int messageId, int finalCode);

} // namespace kiv
