#include "HttpServerStop.h"

#include "KivSystemHelpers.h"

#include <Poco/Net/HTTPServer.h>

namespace kiv {

void stopHttpServer(Poco::Net::HTTPServer& server, int waitMs)
{
    server.stopAll(false);
    // The stop queued an end for every run, so they finish promptly.
    const uint64_t deadline = getTickCount() + static_cast<uint64_t>(waitMs);
    while (server.currentThreads() > 0 && getTickCount() < deadline)
        sleepMS(10);
}

} // namespace kiv
