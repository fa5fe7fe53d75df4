// The first frame of a WebSocket, which carries the ticket ("token" and
// "uri" in a JSON object) that the resource-ticket request handed out. The
// input's first line is the upgrade request's URI, the rest the frame;
// "{TOKEN}" stands for the token of a ticket stored for "/ws/ctrl" before
// each run.

#include "FuzzRequest.h"
#include "FuzzSupport.h"

#include "ResourceTicket.h"
#include "Server.h"
#include "ServerWebHub.h"
#include "WebSocketRequestHandler.h"

#include <Poco/Timestamp.h>

#include <memory>
#include <string>

using namespace kiv;

namespace {

const std::string kToken = "q0Vn3kXcQy9JmH2tP7rWb5LdA8sFgE1uZ6oKiT4xYwC";
const char* const kModes[] = {"enabled", "permissive", "disabled"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    ServerWebHub::install();
    Server::m_sameOriginHeadersMode.get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Server::m_sameOriginHeadersMode.set(kModes[data[0] % 3]);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::replaceAll(text, "{TOKEN}", kToken);
    const std::size_t newline = text.find('\n');
    const std::string uri = newline == std::string::npos ? text : text.substr(0, newline);
    std::string frame = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    // The receiver cuts the frame at its first NUL and refuses it beyond the limit.
    frame = frame.substr(0, frame.find('\0'));
    if (frame.size() >= WebSocketRequestHandler::kMaxFirstFrameSize)
        return 0;
    storeResourceTicket(std::make_unique<ResourceTicket>("/ws/ctrl", kToken, resourceTicketExpiry(Poco::Timestamp())));
    WebSocketRequestHandler::authenticate(frame, uri);
    sweepResourceTickets(Poco::Timestamp() + Poco::Timespan(3600, 0));
    return 0;
}
