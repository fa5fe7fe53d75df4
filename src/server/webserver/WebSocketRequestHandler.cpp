/*
 * Takes a WebSocket request from the HTTP upgrade to the hub. handleRequest checks the origin,
 * fills a WebSocketUpgrade from the path, headers and session cookie, and does the handshake. The
 * first frame, which must hold a one-time ticket, is then awaited by the web front or read on the
 * handler's thread. finishUpgrade checks the ticket, wraps the socket in a KivWebSocket and posts
 * it in an event. Before the handshake a refusal is an HTTP status; after it the socket itself is
 * closed. The upgrade is shared because the web front's callback may need it after handleRequest
 * has returned.
 */
#include "WebSocketRequestHandler.h"

#include "GuestAuthRequestHandler.h"
#include "GuestInvite.h"
#include "KivCommonGlobals.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivTunnelConfig.h"
#include "KivWebSocket.h"
#include "ResourceTicket.h"
#include "ServerSocketEvent.h"
#include "ServerTunnelSocketEvent.h"
#include "SocketDeadlines.h"
#include "UserSession.h"
#include "WebExceptions.h"
#include "WebFrontServer.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/RegularExpression.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kiv {

using Poco::Net::HTTPResponse;

// Numbers the users of control sockets while sign-in is off; atomic because handler threads run
// side by side.
std::atomic<int> WebSocketRequestHandler::s_usernumber{1};

namespace {

// Chosen from the path by matchKind; it decides which session flag is set, how the socket is
// wrapped and which event carries it. None isn't refused at once: it goes through handshake and
// ticket check, and wrapClientSocket then raises.
enum class SocketKind
{
    None,
    Control,
    Video,
    Audio,
    NativeControl,
    Tunnel,
};

} // namespace

// One upgrade from the request to the hand-over: what the request and its
// web session gave, and the socket once the handshake is done.
struct WebSocketUpgrade
{
    // Owned here until release() gives it to a KivWebSocket. Null afterwards, which tells the
    // error handlers that there is nothing left to close.
    std::unique_ptr<Poco::Net::WebSocket> webSocket;
    // Filled by WebFrontServer::takeOverConnection; used when checkedFrames is true.
    Poco::Net::StreamSocket connection;
    // True when the web front handed over the connection; frames are then read from connection and
    // not through webSocket.
    bool checkedFrames = false;
    SocketKind kind = SocketKind::None;
    // The URI's path without query and path prefix, for matching and for the client id.
    std::string path;
    // The URI as received, for the ticket check, the tunnel's URI and the log.
    std::string requestUri;
    std::string client;
    // Null while sign-in is off. Holding it here keeps the session object alive even if it is
    // removed from the session table meanwhile.
    std::shared_ptr<UserSession> session;
    // The session cookie's value, passed on to the socket when signInOn is true.
    std::string sessionToken;
    std::string userName;
    std::string clientName;
    Poco::AutoPtr<GuestInvite> guestInvite;
    bool isServerAdmin = false;
    bool signInOn = false;
    std::string language;
};

namespace {

// Guards s_poster, which may be replaced while handler threads post events.
std::mutex s_posterMutex;
WebSocketRequestHandler::EventPoster s_poster;

// Copies the poster under the lock and calls it outside, so a slow poster doesn't block others and
// one that calls setEventPoster doesn't deadlock. Without a poster the event goes to the hub. On
// false the callers delete the socket themselves.
bool postEvent(BaseInternalEvent* event)
{
    WebSocketRequestHandler::EventPoster poster;
    {
        std::lock_guard<std::mutex> lock(s_posterMutex);
        poster = s_poster;
    }
    if (poster)
        return poster(event);
    return WebHub::get().addEvent(event);
}

SocketKind matchKind(const std::string& path)
{
    // Compiled once; matching a compiled pattern is safe from several threads.
    static const Poco::RegularExpression control("^/ws/desktop/ctrl$");
    // "/ws/desktop/screen/Client_12ab/0" is a video path; with "Client_12AB", without a display
    // number or with more text at the end it matches nothing. The capital-free client id has the
    // same form in the patterns below.
    static const Poco::RegularExpression video("^/ws/desktop/screen/Client_[0-9]+[a-z]*/[0-9]+$");
    static const Poco::RegularExpression audio("^/ws/desktop/audio/Client_[0-9]+[a-z]*/[0-9]+$");
    static const Poco::RegularExpression native("^/ws/desktop/native-ctrl/Client_[0-9]+[a-z]*$");
    static const Poco::RegularExpression tunnel("^/ws/tunnel/Client_[0-9]+[a-z]*/[0-9]+/VHTun-[0-9]+/[0-9]+/[0-9]+$");
    if (control.match(path))
        return SocketKind::Control;
    if (video.match(path))
        return SocketKind::Video;
    if (audio.match(path))
        return SocketKind::Audio;
    if (native.match(path))
        return SocketKind::NativeControl;
    if (tunnel.match(path))
        return SocketKind::Tunnel;
    return SocketKind::None;
}

// Path elements after the leading "/", counted from 0.
std::vector<std::string> pathElements(const std::string& path)
{
    // Ignoring empty tokens drops the one before the leading "/": "/ws/desktop/screen/Client_12/3"
    // gives "ws", "desktop", "screen", "Client_12", "3", so the client id is element 3 and the
    // display element 4.
    Poco::StringTokenizer tokens(path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

// Answers a refusal that came before the handshake reply, with an empty body.
void refuse(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status)
{
    // Once a reply has gone out, the handshake's own included, a status can't be sent any more, so
    // the call does nothing.
    if (response.sent())
        return;
    try
    {
        response.setStatusAndReason(status);
        response.setContentLength(0);
        response.send();
    }
    catch (...)
    {
        // The peer is gone.
    }
}

// Origin against Host; raises on a refusal (see handleRequest).
void checkSameOrigin(const Poco::Net::HTTPServerRequest& request, bool enforce)
{
    // A missing header raises whatever enforce says. With enforce false, as in "permissive" mode,
    // a mismatch is logged and let through, but an Origin that can't be parsed still raises.
    const bool hasOrigin = request.has("Origin");
    const bool hasHost = request.has("Host");
    if (!hasOrigin || !hasHost)
    {
        std::string text = "Can't perform Same Origin Policy check on WebSocket request.  ";
        if (!hasOrigin && !hasHost)
            text += "Origin and Host headers are not in the HTTP Request.";
        else if (!hasOrigin)
            text += "Origin header isn't in the HTTP Request.";
        else
            text += "Host header isn't in the HTTP Request.";
        KivLogger::error(text);
        throw Poco::NotFoundException(text);
    }
    try
    {
        const Poco::URI origin(request.get("Origin"));
        const std::string originText = origin.toString();
        const std::string originHost = origin.getHost();
        const std::string originPort = std::to_string(origin.getPort());
        const std::string originHostV6 = normalizeIPv6Address(originHost);
        const std::string host = request.get("Host");
        const std::string hostV6 = normalizeIPv6Address(request.getHost());
        if (originText == host || originHost == host || originHost + ":" + originPort == host ||
            originHostV6 == hostV6 || originHostV6 + ":" + originPort == hostV6)
            return;

        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "WSS:           host: " + host + ",             origin: " + originText);
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "WSS:    origin_host: " + originHost + ", origin_port: " + originPort);
        if (request.clientAddress().family() == Poco::Net::AddressFamily::IPv6)
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "WSS: origin_host_v6: " + originHostV6 + ", host_v6: " + hostV6);
        const std::string warning = "WARNING: Cross-Site WebSocket Hijacking suspected!  The request Origin (" +
                                    originText + ") is different from the the request Host (" + host + ")";
        KivLogger::warning(warning);
        if (enforce)
            throw WebSocketAuthenticationDeniedException(warning);
    }
    catch (const WebSocketAuthenticationDeniedException&)
    {
        // Passed on unchanged; otherwise the last handler would replace the precise text with its
        // general one.
        throw;
    }
    catch (const Poco::NotFoundException&)
    {
        throw;
    }
    catch (...)
    {
        const std::string text = "An unexpected error occurred while validating the Origin of the WebSocket request.";
        KivLogger::error(text);
        throw WebSocketAuthenticationDeniedException(text);
    }
}

// Receives the first frame into a small buffer: it holds a token and a path,
// so nothing large is allocated before the ticket has been checked.
[[noreturn]] void deniedForTimeout()
{
    // As the function doesn't return, callers can end a case or a catch block with it.
    const std::string text = "Denied WebSocket request because receiver timed out.";
    KivLogger::warning(text);
    throw WebSocketAuthenticationDeniedException(text);
}

// Returns the frame's text up to the first NUL byte. Whatever goes wrong in the read leaves as a
// WebSocketAuthenticationDeniedException, which closeAfterHandshake turns into a policy violation
// close that names the reason.
std::string receiveFirstFrame(Poco::Net::WebSocket& socket, const Poco::Timespan& timeout)
{
    ScopedSocketDeadline deadline(socket, timeout);
    try
    {
        std::vector<char> buffer(WebSocketRequestHandler::kMaxFirstFrameSize);
        int flags = 0;
        const int received = socket.receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        // A true result means that the deadline struck during the read. It is tested even after a
        // normal return, because a connection cut by the deadline can look like a read of 0 bytes.
        if (deadline.release())
            deniedForTimeout();
        // A frame that just fills the buffer counts as too large, so the longest accepted one has
        // kMaxFirstFrameSize - 1 bytes, the limit that finishAfterFirstFrame also gives the web
        // front.
        if (received >= static_cast<int>(buffer.size()))
            throw Poco::Net::WebSocketException("first frame too large", Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
        std::string text(buffer.data(), received > 0 ? static_cast<std::size_t>(received) : 0);
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos)
            text.resize(nul);
        return text;
    }
    catch (const WebSocketAuthenticationDeniedException&)
    {
        // Must stand before the handler for Poco::Exception, its base class, which would wrap the
        // time-out message in a second text.
        throw;
    }
    catch (const Poco::TimeoutException&)
    {
        deniedForTimeout();
    }
    catch (const Poco::Exception& e)
    {
        // A read cut short by the deadline shows as a closed connection.
        if (deadline.release())
            deniedForTimeout();
        const std::string text = "Denied WebSocket request.  Exception: " + e.displayText();
        KIV_DEBUG(text);
        throw WebSocketAuthenticationDeniedException(text);
    }
    catch (const std::exception& e)
    {
        const std::string text = std::string("Denied WebSocket request.  std::exception: ") + e.what();
        KIV_DEBUG(text);
        throw WebSocketAuthenticationDeniedException(text);
    }
    catch (...)
    {
        const std::string text = "Denied WebSocket request because of an unexpected error.";
        KIV_DEBUG(text);
        throw WebSocketAuthenticationDeniedException(text);
    }
}

// A close frame's reason holds at most 123 bytes.
std::string closeReason(const std::string& text)
{
    // A control frame carries at most 125 bytes of payload, and the close code takes two of them.
    return text.substr(0, 123);
}

// After the handshake only the socket itself can be closed; a refused ticket
// is a policy violation, and says why.
void closeAfterHandshake(std::unique_ptr<Poco::Net::WebSocket>& webSocket, const Poco::Exception* cause = nullptr)
{
    // The client is told the reason for a denied ticket or first frame only; other errors get a
    // plain close and their text stays in the log. A failing shutdown is ignored, since the peer
    // may be gone, and the socket is destroyed either way.
    try
    {
        if (cause != nullptr && dynamic_cast<const WebSocketAuthenticationDeniedException*>(cause) != nullptr)
            webSocket->shutdown(Poco::Net::WebSocket::WS_POLICY_VIOLATION, closeReason(cause->message()));
        else
            webSocket->shutdown();
    }
    catch (...)
    {
    }
    webSocket.reset();
}

// The first frame as the web front waited for it; a failure is refused like
// one seen by receiveFirstFrame, a frame no client may send with its code.
std::string firstFrameText(WebSocketUpgrade& u, const FirstFrame& frame)
{
    switch (frame.outcome)
    {
    case FirstFrame::Outcome::Received:
        break;
    case FirstFrame::Outcome::TimedOut:
        deniedForTimeout();
    case FirstFrame::Outcome::ProtocolError:
    case FirstFrame::Outcome::TooLarge:
    {
        const std::string text = "Denied WebSocket request.  First frame: " + frame.problem;
        try
        {
            // Sends close code 1009 for a frame over the limit and 1002 for one that breaks the
            // protocol.
            u.webSocket->shutdown(frame.outcome == FirstFrame::Outcome::TooLarge
                                      ? Poco::Net::WebSocket::WS_PAYLOAD_TOO_BIG
                                      : Poco::Net::WebSocket::WS_PROTOCOL_ERROR,
                                  frame.problem);
        }
        catch (const Poco::Exception&)
        {
        }
        // The close frame with its own code has been tried; a null webSocket keeps finishUpgrade's
        // handler from sending a second one.
        u.webSocket.reset();
        throw WebSocketAuthenticationDeniedException(text);
    }
    // An outcome not named above is refused like a closed connection.
    case FirstFrame::Outcome::Closed:
    default:
        throw WebSocketAuthenticationDeniedException("Denied WebSocket request.  Closed before the first frame.");
    }
    std::string text = frame.payload;
    // Cut as in receiveFirstFrame, so authenticate gets the same text whichever way the frame
    // came.
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

// A tunnel socket goes to the hub on its own event, with the tunnel's URI.
void handOverTunnel(WebSocketUpgrade& u)
{
    const std::string& requestUri = u.requestUri;
    // For "/kiv/ws/tunnel/Client_12/3/VHTun-1/5901/22" the position is 4: tunnelUri becomes
    // "ws/tunnel/Client_12/..." without the slash, tunnelPath "/ws/tunnel/Client_12/..." with it.
    // If the text isn't found, both are the whole URI.
    const std::size_t at = requestUri.find("/ws/tunnel/");
    const std::string tunnelUri = at == std::string::npos ? requestUri : requestUri.substr(at + 1);
    const std::string tunnelPath = at == std::string::npos ? requestUri : requestUri.substr(at);
    std::string tunnelClientId;
    std::string tunnelId;
    int type = 0;
    int serverPort = 0;
    int clientPort = 0;
    // Raised while u.webSocket still holds the socket, so finishUpgrade can close it properly.
    if (!parseTunnelWebSocketURI(tunnelPath, tunnelClientId, type, tunnelId, serverPort, clientPort))
        throw Poco::InvalidArgumentException("Invalid tunnel websocket URI " + requestUri);
    auto socket = std::make_unique<KivWebSocket>(u.webSocket.release(), false, false, tunnelClientId);
    KIV_COMP_DEBUG(KIV_COMP_WEBSVR, tunnelClientId + ": Connected Tunnel WebSocket to " + socket->m_address);
    if (u.signInOn)
        socket->setSessionToken(u.sessionToken);
    if (u.checkedFrames)
        socket->readFramesFrom(u.connection);
    // From a successful postEvent on, the socket belongs to the receiver of the event. It is
    // deleted here only when the queue refused it.
    KivWebSocket* raw = socket.release();
    if (!postEvent(new ServerTunnelSocketEvent(raw, u.userName, tunnelUri)))
    {
        KivLogger::warning("Server queue refused the tunnel WebSocket of " + tunnelClientId);
        delete raw;
    }
}

// The wrapper of a control, native control, audio or video socket; display
// is set for a video socket. Raises for any other kind or a path without
// its client id (or display).
std::unique_ptr<KivWebSocket> wrapClientSocket(WebSocketUpgrade& u, int& display)
{
    const SocketKind kind = u.kind;
    const std::string& requestUri = u.requestUri;
    if (kind == SocketKind::Control)
    {
        // A control path holds no client id, so the wrapper gets an empty one.
        auto socket = std::make_unique<KivWebSocket>(u.webSocket.release(), false, false, "");
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, u.clientName + ": Connected ctrl socket to " + socket->m_address);
        return socket;
    }
    // Tunnels are handled before this function is called, so in practice this catches None. It
    // raises before release(), which leaves the socket to finishUpgrade's handler.
    if (kind != SocketKind::NativeControl && kind != SocketKind::Audio && kind != SocketKind::Video)
    {
        KivLogger::error("Can't handle unexpected websocket request from " + u.client + ", URI '" + requestUri + "'");
        throw Poco::InvalidArgumentException("Unexpected websocket URI " + requestUri);
    }
    const char* name = kind == SocketKind::NativeControl ? "native-ctrl"
                       : kind == SocketKind::Audio       ? "audio"
                                                         : "video";
    const std::vector<std::string> elements = pathElements(u.path);
    std::string clientId;
    try
    {
        // at() raises when an element is missing. The pattern let through a number of any length,
        // so a display too large for an int is also refused here.
        clientId = elements.at(3);
        if (kind == SocketKind::Video)
            display = Poco::NumberParser::parse(elements.at(4));
    }
    catch (...)
    {
        KivLogger::error(std::string("Can't handle ") + name + " websocket request");
        throw Poco::InvalidArgumentException(std::string("Invalid ") + name + " websocket URI " + requestUri);
    }
    std::unique_ptr<KivWebSocket> socket;
    if (kind == SocketKind::Video)
    {
        // An id above 24 is only logged; the socket is made all the same.
        if (display < 0 || display > 24)
            KivLogger::warning("Unusual display id for URI " + requestUri + ", display " + std::to_string(display));
        // The two flags mark the stream: true, false for video, false, true for audio, and both
        // false for control sockets and tunnels.
        socket = std::make_unique<KivWebSocket>(u.webSocket.release(), true, false, clientId);
        KivLogger::notice(clientId + ": Connected video socket to " + socket->m_address + ", display " +
                          std::to_string(display));
    }
    else if (kind == SocketKind::Audio)
    {
        socket = std::make_unique<KivWebSocket>(u.webSocket.release(), false, true, clientId);
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, clientId + ": Connected audio socket to " + socket->m_address);
    }
    else
    {
        socket = std::make_unique<KivWebSocket>(u.webSocket.release(), false, false, clientId);
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, clientId + ": Connected native client ctrl socket to " + socket->m_address);
    }
    return socket;
}

// Everything from the first frame on: the ticket, the wrapper and the hand-over
// to the hub. fronted holds the frame the web front waited for; without it
// the frame is read here within timeout.
void finishUpgrade(WebSocketUpgrade& u, const FirstFrame* fronted, const Poco::Timespan& timeout)
{
    // A reference to the member, so the handlers below see null once a helper has released or
    // reset the socket. They end Poco and standard exceptions here, because this function may run
    // in the web front's callback, long after the request.
    std::unique_ptr<Poco::Net::WebSocket>& webSocket = u.webSocket;
    try
    {
        std::string frameText;
        if (fronted != nullptr)
            frameText = firstFrameText(u, *fronted);
        else
        {
            // The receive time-out counts per read and a frame takes several,
            // so the whole first frame is bounded by a deadline of its own.
            webSocket->setReceiveTimeout(timeout);
            frameText = receiveFirstFrame(*webSocket, timeout);
        }
        // Must come before the wrapper and the event are made, since nothing after it checks the
        // client again. Without a session an empty ID is passed, and the ticket's own must equal
        // it.
        if (!WebSocketRequestHandler::authenticate(frameText, u.requestUri,
                                                   u.session ? u.session->m_sessionID : std::string()))
            throw WebSocketAuthenticationDeniedException("Request for WebSocket was denied.");

        if (u.kind == SocketKind::Tunnel)
        {
            handOverTunnel(u);
            return;
        }
        int display = 0;
        std::unique_ptr<KivWebSocket> socket = wrapClientSocket(u, display);
        // Everything is set on the socket before postEvent; afterwards another thread may already
        // be using it.
        if (u.checkedFrames)
            socket->readFramesFrom(u.connection);
        if (u.signInOn)
            socket->setSessionToken(u.sessionToken);
        // A guest's audio, video and native control sockets leave the waiting state alone; the
        // control socket ends it.
        if (u.guestInvite && u.kind == SocketKind::Control)
        {
            GuestAuthRequestHandler::resetGuestWaitingToConnect();
            KIV_DEBUG("Resetting guestWaitingToConnect: " + u.guestInvite->guestName());
        }
        KivWebSocket* raw = socket.release();
        if (!postEvent(new ServerSocketEvent(raw, u.userName, u.isServerAdmin, u.guestInvite, display,
                                             u.kind == SocketKind::NativeControl, u.session, u.language)))
        {
            KivLogger::warning("Server queue refused the WebSocket " + raw->m_socketID);
            delete raw;
        }
    }
    catch (const Poco::Exception& e)
    {
        // When the failure came after release(), the wrapper has already been destroyed with the
        // try block, webSocket is null and there is nothing to close.
        KivLogger::warning(e.displayText());
        if (webSocket)
            closeAfterHandshake(webSocket, &e);
    }
    catch (const std::exception& e)
    {
        KivLogger::warning(std::string("Denied WebSocket request.  std::exception: ") + e.what());
        // Drops the connection without a close frame, unlike the handler above.
        webSocket.reset();
    }
}

} // namespace

// An empty poster brings back posting to the hub.
void WebSocketRequestHandler::setEventPoster(EventPoster poster)
{
    std::lock_guard<std::mutex> lock(s_posterMutex);
    s_poster = std::move(poster);
}

// Accepts the frame when its "token" names a stored ticket of this session that fits the request's
// path and hasn't expired. The tests run under the ticket lock and are kept in flags, so that
// logging happens after the lock is released. Every refusal is logged and returns false; malformed
// text doesn't raise.
bool WebSocketRequestHandler::authenticate(const std::string& frameText, const std::string& requestUri,
                                           const std::string& sessionID)
{
    KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "WSS: Authenticating request for " + requestUri);
    std::string token;
    std::string frameUri;
    try
    {
        // Malformed JSON, a top level that isn't an object and a missing "token" or "uri" all end
        // in the handler below.
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr object = parser.parse(frameText).extract<Poco::JSON::Object::Ptr>();
        if (object.isNull())
            throw Poco::DataException("not an object");
        token = object->getValue<std::string>("token");
        // Used for the log alone: the ticket is compared with the request's own URI and not with
        // what the frame claims.
        frameUri = object->getValue<std::string>("uri");
    }
    catch (...)
    {
        KivLogger::warning("Can't authenticate WebSocket request.  Misformatted message received.");
        return false;
    }

    std::string requestPath;
    try
    {
        // Drops the query: "/ws/desktop/ctrl?x=1" gives "/ws/desktop/ctrl". A path prefix isn't
        // removed here, so the ticket's m_uri must hold it as well.
        requestPath = Poco::URI(requestUri).getPath();
    }
    catch (const Poco::Exception&)
    {
        requestPath.clear();
    }
    if (requestPath.empty())
        requestPath = requestUri;

    const std::string mode = WebHub::get().sameOriginHeadersMode();
    bool found = false;
    bool invalid = false;
    bool owned = false;
    bool matches = false;
    bool unexpired = false;
    {
        // Finding and erasing under one lock means that of two requests with the same token just
        // one finds the ticket.
        std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
        auto it = mapResourceTickets.find(token);
        if (it != mapResourceTickets.end())
        {
            found = true;
            if (!it->second)
            {
                invalid = true;
            }
            else
            {
                owned = it->second->m_sessionID == sessionID;
                // In "disabled" mode the path isn't compared at all; the owner and the expiry are
                // still tested.
                matches = mode == "disabled" || it->second->m_uri == requestPath;
                unexpired = it->second->isValid(Poco::Timestamp());
            }
            // A ticket that was presented is used up, whatever the outcome.
            mapResourceTickets.erase(it);
        }
    }
    if (!found)
    {
        KivLogger::warning("Can't find ticket for '" + frameUri + "', denied access.");
        return false;
    }
    if (invalid)
    {
        KivLogger::warning("Can't authenticate WebSocket request.  Ticket is invalid.");
        return false;
    }
    // Whatever the same-origin mode: another session of the same user is
    // not the one the ticket was given to.
    if (!owned)
    {
        KivLogger::warning("Can't authenticate WebSocket request.  Ticket belongs to another session.");
        return false;
    }
    // "permissive" logs the mismatch and goes on to the expiry test; "enabled" refuses.
    if (!matches)
    {
        KivLogger::warning("Can't authenticate WebSocket request.  Ticket doesn't match requested resource.");
        if (mode != "permissive")
            return false;
    }
    // Expiry holds in every mode, "permissive" included.
    if (!unexpired)
    {
        KivLogger::warning("Can't authenticate WebSocket request.  Ticket expired.");
        return false;
    }
    return true;
}

void WebSocketRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    const std::string requestUri = request.getURI();
    const std::string client = request.clientAddress().toString();
    KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "WSS: Received open request for " + requestUri);
    // Set first, so that refusals carry the security headers too.
    setDefaultHeaders(response);
    if (!passesSameOrigin(request, response))
        return;

    // Declared outside the try block so that the handlers can tell whether the handshake is done.
    std::unique_ptr<Poco::Net::WebSocket> webSocket;
    try
    {
        auto upgrade = std::make_shared<WebSocketUpgrade>();
        upgrade->requestUri = requestUri;
        upgrade->client = client;
        // Going through Poco::Path tidies the path before it is matched: "/ws/desktop/./ctrl"
        // becomes "/ws/desktop/ctrl".
        upgrade->path =
            Poco::Path(Poco::URI(requestUri).getPath(), Poco::Path::PATH_UNIX).toString(Poco::Path::PATH_UNIX);
        // The result isn't needed: a path without the prefix stays unchanged and is matched as it
        // is.
        stripPathPrefix(upgrade->path);
        upgrade->kind = matchKind(upgrade->path);
        upgrade->language = requestLanguage(request);
        upgrade->signInOn = authEnabled();
        if (upgrade->signInOn)
        {
            // On false the refusal has already been answered.
            if (!bindSession(request, response, *upgrade))
                return;
        }
        else if (upgrade->kind == SocketKind::Control)
        {
            // fetch_add returns the old value, so the first control socket becomes "User 1" and
            // the next "User 2". Other kinds of socket keep an empty user name.
            upgrade->userName = "User " + std::to_string(s_usernumber.fetch_add(1));
        }

        // The bytes the HTTP session read ahead go back to the connection,
        // so that every frame is read (and checked) from it.
        upgrade->checkedFrames = WebFrontServer::takeOverConnection(upgrade->connection);
        webSocket = acceptHandshake(request, response);
        if (!webSocket)
            return;
        // Turns off the delay that gathers small packets, so short frames leave at once.
        webSocket->setNoDelay(true);
        upgrade->webSocket = std::move(webSocket);
        finishAfterFirstFrame(upgrade);
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::warning(e.displayText());
        // Non-null only between the handshake and the move into upgrade, so this covers a failing
        // setNoDelay. Before the handshake the client gets a 400; after the move refuse() finds
        // the reply already sent and does nothing.
        if (webSocket)
            closeAfterHandshake(webSocket);
        else
        {
            refuse(response, HTTPResponse::HTTP_BAD_REQUEST);
        }
    }
    catch (const std::exception& e)
    {
        KivLogger::warning(std::string("Denied WebSocket request.  std::exception: ") + e.what());
        webSocket.reset();
        refuse(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
}

bool WebSocketRequestHandler::passesSameOrigin(const Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response)
{
    // Every refusal here answers 500.
    const std::string originMode = WebHub::get().sameOriginHeadersMode();
    // In "disabled" mode the headers aren't looked at and the request goes on.
    if (originMode != "enabled" && originMode != "permissive")
        return true;
    try
    {
        checkSameOrigin(request, originMode == "enabled");
        return true;
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::warning(e.displayText());
        refuse(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        return false;
    }
}

std::string WebSocketRequestHandler::requestLanguage(const Poco::Net::HTTPServerRequest& request)
{
    std::string language = "en";
    if (request.has("Accept-Language"))
        language = request.get("Accept-Language");
    else
        KIV_DEBUG("Accept-Language header isn't in request");
    // Keeps the first two characters of the client's first choice: "de-CH,de;q=0.9" gives "de".
    return language.substr(0, 2);
}

// Called only while sign-in is on. Finds the session through the cookie, copies what the event
// will need into upgrade and marks the session's socket of this kind as opened. False means that a
// refusal has been sent: 403 without a known session, 400 for an expired control reconnect.
bool WebSocketRequestHandler::bindSession(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response, WebSocketUpgrade& upgrade)
{
    const std::string& client = upgrade.client;
    Poco::Net::NameValueCollection cookies;
    request.getCookies(cookies);
    const std::string cookieName = getCookieName(WebHub::get().useHTTPS());
    if (!cookies.has(cookieName))
    {
        KivLogger::information("No session ID found, client " + client);
        refuse(response, HTTPResponse::HTTP_FORBIDDEN);
        return false;
    }
    upgrade.sessionToken = cookies.get(cookieName);
    upgrade.session = UserSession::lookupUserSession(upgrade.sessionToken);
    if (!upgrade.session)
    {
        KivLogger::information("No mapped session for " + client);
        refuse(response, HTTPResponse::HTTP_FORBIDDEN);
        return false;
    }
    UserSession& session = *upgrade.session;
    upgrade.userName = session.m_userName;
    upgrade.clientName = session.m_clientName;
    upgrade.guestInvite = session.m_guestInvite;
    upgrade.isServerAdmin = session.m_isServerAdmin;
    switch (upgrade.kind)
    {
    case SocketKind::Control:
        // Expiry is tested on a reconnect alone; the first control socket of a session isn't held
        // up by it. The expired session is removed, and upgrade.session keeps the object alive for
        // the log line below.
        if (session.m_ctrlSocketOpened.load() && session.isExpired())
        {
            UserSession::removeUserSession(upgrade.sessionToken, &request);
            KivLogger::notice("Denied reconnecting ctrl socket for " + upgrade.userName + " from " + client +
                              ".  Expired");
            refuse(response, HTTPResponse::HTTP_BAD_REQUEST);
            return false;
        }
        {
            // exchange sets the flag and returns its old value in one step, so when two sockets
            // open together, just one counts as the first.
            const bool wasOpened = session.m_ctrlSocketOpened.exchange(true);
            UserSession::setDataWSLoadTimestamp(request);
            if (wasOpened)
                KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Reconnecting ctrl WS " + client);
        }
        break;
    case SocketKind::NativeControl:
        // For this kind and the two below, the old value only decides whether a reconnect is
        // logged.
        if (session.m_nativeCtrlSocketOpened.exchange(true))
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Reconnecting native client ctrl WS " + client);
        break;
    case SocketKind::Video:
        if (session.m_videoSocketOpened.exchange(true))
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Reconnecting video WS " + client);
        break;
    case SocketKind::Audio:
        if (session.m_audioSocketOpened.exchange(true))
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Reconnecting audio WS " + client);
        break;
    // Tunnels and unmatched paths have no flag in the session.
    default:
        break;
    }
    return true;
}

std::unique_ptr<Poco::Net::WebSocket> WebSocketRequestHandler::acceptHandshake(Poco::Net::HTTPServerRequest& request,
                                                                               Poco::Net::HTTPServerResponse& response)
{
    try
    {
        // The constructor checks the upgrade headers and sends the 101 reply itself, so from here
        // on the HTTP response is used up.
        return std::make_unique<Poco::Net::WebSocket>(request, response);
    }
    catch (const Poco::Net::WebSocketException& e)
    {
        KivLogger::warning(e.displayText());
        // Tells the client which protocol version would be accepted, as the WebSocket standard
        // asks for; the header must be set before refuse() sends the reply.
        if (e.code() == Poco::Net::WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION)
            response.set("Sec-WebSocket-Version", Poco::Net::WebSocket::WEBSOCKET_VERSION);
        refuse(response, HTTPResponse::HTTP_BAD_REQUEST);
        return nullptr;
    }
}

void WebSocketRequestHandler::finishAfterFirstFrame(const std::shared_ptr<WebSocketUpgrade>& upgrade)
{
    // Poco::Timespan counts microseconds, so a setting of 10 seconds becomes 10000000.
    const Poco::Timespan connectTimeout(static_cast<Poco::Timespan::TimeDiff>(s_iWSConnectTimeout.get() * 1000000.0));
    // Under the web front the first frame is awaited there, holding no
    // handler thread; elsewhere it is read here.
    if (upgrade->checkedFrames &&
        WebFrontServer::awaitFirstFrame(connectTimeout, kMaxFirstFrameSize - 1, [upgrade](const FirstFrame& frame) {
            // The lambda's copy of the shared pointer keeps the upgrade alive until the frame
            // comes. The empty time-out isn't used, because the frame is already there.
            finishUpgrade(*upgrade, &frame, Poco::Timespan());
        }))
        return;
    // Reached when the connection wasn't taken over or the web front declined to wait. After an
    // accepted wait the function must have returned, or the upgrade would be finished twice.
    finishUpgrade(*upgrade, nullptr, connectTimeout);
}

} // namespace kiv
