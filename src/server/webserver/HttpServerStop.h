#pragma once
// Stopping a POCO HTTP server so that it can be destroyed safely.

namespace Poco {
namespace Net {
class HTTPServer;
}
} // namespace Poco

namespace kiv {

/// Stops server (open connections finish their current request) and waits,
/// at most waitMs, until no dispatcher run is left. A run handed to a pool
/// thread that has not started yet refers to the server's dispatcher, so
/// destroying the server or its pool before then leaks or frees it under
/// that thread.
void stopHttpServer(Poco::Net::HTTPServer& server, int waitMs = 5000);

} // namespace kiv
