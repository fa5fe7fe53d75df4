#pragma once
// The WebSocket entry: upgrades requests under "/ws/" after the same-origin,
// session and ticket checks and hands the new socket to the server hub.

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace kiv {

class BaseInternalEvent;

/// One object per upgrade request, run on a web-server handler thread. Keeps
/// no state apart from the process-wide anonymous user counter.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    /// The largest first (ticket) frame accepted; the frame holds a 43-character
    /// token and a path, so anything larger is refused before any big allocation.
    static constexpr std::size_t kMaxFirstFrameSize = 4096;

    WebSocketRequestHandler() = default;
    ~WebSocketRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Checks the first frame's ticket against the request URI and the web
    /// session of the request (empty with sign-in off) and uses the ticket
    /// up; true admits the socket.
    static bool authenticate(const std::string& frameText, const std::string& requestUri,
                             const std::string& sessionID = std::string());

    /// Number given to the next anonymous control socket (sign-in off); starts at 1.
    static std::atomic<int> s_usernumber;

    /// Where new sockets go: the server hub's queue unless replaced. Returns
    /// whether the event was queued (a refused event has been deleted).
    using EventPoster = std::function<bool(BaseInternalEvent*)>;
    /// Replaces the target (tests); an empty function restores the hub.
    /// Not to be called while requests run.
    static void setEventPoster(EventPoster poster);
};

} // namespace kiv
