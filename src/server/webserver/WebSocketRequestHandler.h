#pragma once
// The WebSocket entry: upgrades requests under "/ws/" after the same-origin,
// session and ticket checks and hands the new socket to the server hub.

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Poco::Net {
class WebSocket;
}

namespace kiv {

class BaseInternalEvent;
struct WebSocketUpgrade;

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

private:
    // The steps of handleRequest; a step that answers false (or null) has
    // refused the request already.

    /// The Origin check the configuration asks for (500 when refused).
    static bool passesSameOrigin(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    /// The two-letter language of Accept-Language, "en" without the header.
    static std::string requestLanguage(const Poco::Net::HTTPServerRequest& request);
    /// With sign-in on: the web session of the cookie, its user, and the
    /// session's mark that a socket of this kind was opened.
    static bool bindSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            WebSocketUpgrade& upgrade);
    /// The WebSocket handshake; a failed one answers 400.
    static std::unique_ptr<Poco::Net::WebSocket> acceptHandshake(Poco::Net::HTTPServerRequest& request,
                                                                 Poco::Net::HTTPServerResponse& response);
    /// Waits for the ticket frame (at the web front when it holds the
    /// connection, else here) and hands the socket over.
    static void finishAfterFirstFrame(const std::shared_ptr<WebSocketUpgrade>& upgrade);
};

} // namespace kiv
