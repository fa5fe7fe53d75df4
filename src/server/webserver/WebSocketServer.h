#pragma once
// The server's one HTTP or HTTPS listener: its process-wide state (mode,
// accessible flag, resource tag, bind address), the settings of the sign-in
// pages, the sign-in retry lock and the listener, and the listener object.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "ConfigValue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
namespace Net {
class ServerSocket;
class SocketAddress;
} // namespace Net
} // namespace Poco

namespace kiv {

class WebFrontServer;
struct WebFrontLimits;

/// What the request router does with requests that pass its origin check.
enum WebServerMode : int
{
    WEBSERVER_MODE_ONLINE = 0,  ///< normal operation; the value at start
    WEBSERVER_MODE_WAITING = 1, ///< requests are held until the mode changes
};

/// "online", "waiting"; "unknown" (after a critical line) for other values.
std::string webServerModeToString(WebServerMode mode);

// Settings declared with the listener and registered by configureInstance.
extern ConfigBoolValue s_twoFactorAuthenticationEnabled; ///< "Server.Auth.TwoFactorAuthEnabled"
extern ConfigBoolValue s_webAuthenticationEnabled;       ///< "Server.Auth.Enabled"
extern ConfigStringValue s_externalSignInPage;           ///< "Server.Auth.ExternalSignInPage"
extern ConfigStringValue s_webpageSignInCaption;         ///< "Server.SignInCaption"
extern ConfigStringValue s_webpageSignInTitle;           ///< "Server.SignInTitle"
extern ConfigStringValue s_webpageSignInCaptionGuests;   ///< "Server.SignInCaptionGuests"
extern ConfigStringValue s_webpageSignInTitleGuests;     ///< "Server.SignInTitleGuests"
extern ConfigIntValue s_failAttempts;                    ///< "Server.Auth.FailAttempts"
extern ConfigIntValue s_failDelaySec;                    ///< "Server.Auth.FailDelay" (s)
// Declared here, registered by the authentication back-ends.
extern ConfigBoolValue s_osAuthenticationEnabled; ///< "Server.Auth.OSAuthEnabled"
extern ConfigBoolValue s_osStrictOSUsernameCheck; ///< "Server.Auth.StrictOSUsernameCheck"

/// The web server. The server core creates one object and drives it from its
/// start-up and shutdown threads; the statics are read by the request router
/// and the reply functions on every handler thread, hence atomic or locked.
class WebSocketServer
{
public:
    /// Warns when web sign-in is off; checks that the web root ends with "/".
    WebSocketServer();
    /// Shuts a still-running server down (logged as an error).
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    /// Opens, binds and listens on "Server.Port", starts the HTTP server with
    /// a new request router and makes the server accessible; false (logged)
    /// when the socket can't be set up.
    bool start();
    /// Stops the HTTP server, aborting connections in progress.
    void stop();
    /// Ends the HTTP server as a server about to end does (finish), cuts
    /// what is left after kEndingBound, then closes the socket.
    void shutdown();
    /// Takes no new connection, answers the requests the server holds or
    /// that come whole on its connections (503 once access is disabled) and
    /// waits for those in progress, up to bound; true when none was left.
    bool finish(std::chrono::milliseconds bound);
    /// How long an ending server waits for the requests it took in.
    static constexpr std::chrono::milliseconds kEndingBound{1000};

    /// Registers the settings, builds m_address from "Server.Address" and
    /// computes the resource tag; false when the address can't be used.
    static bool configureInstance();
    /// The router answers 404 from now on; the socket stays open.
    static void disableAccess();
    static void setServerMode(WebServerMode mode);
    /// Recomputes the resource tag; true when caching is off or the tag changed.
    static bool createResourceTag();
    /// Raises m_resourceTS to the newest regular file below folder (links
    /// skipped); returns the number of regular files.
    static int createResourceTagHelper(const std::string& folder);

    /// The interface address to bind; null means all interfaces. Written by
    /// configureInstance, read by start (both on start-up threads in turn).
    static std::unique_ptr<Poco::Net::SocketAddress> m_address;
    static std::atomic<WebServerMode> m_serverMode;
    static std::atomic<bool> m_accessible;
    /// Newest modification time seen in the web root (microseconds, UTC).
    static std::atomic<int64_t> m_resourceTS;
    /// 8 lower-case hexadecimal digits once computed; empty while caching is off.
    static ConfigCell<std::string> m_resourceTag;
    static ConfigIntValue s_iConncurrentThreads; ///< "Server.ConcurrentThreads"
    // Limits that keep clients which send nothing, or send slowly, from
    // holding the handler threads (time-outs in seconds, totals).
    static ConfigIntValue s_iTLSHandshakeTimeout;      ///< "Server.Timeouts.TLSHandshakeTimeout"
    static ConfigIntValue s_iRequestHeaderTimeout;     ///< "Server.Timeouts.RequestHeaderTimeout"
    static ConfigIntValue s_iKeepAliveTimeout;         ///< "Server.Timeouts.KeepAliveTimeout"
    static ConfigIntValue s_iMaxConnections;           ///< "Server.MaxConnections"
    static ConfigIntValue s_iMaxConnectionsPerAddress; ///< "Server.MaxConnectionsPerAddress"
    /// The listening socket; created by start, closed by shutdown.
    static std::unique_ptr<Poco::Net::ServerSocket> m_pSvs;

    /// The web front's limits from the settings above.
    static WebFrontLimits frontLimits();
    /// The port the listener was bound to at its last start, as the socket
    /// reports it; 0 before any start.
    static uint16_t listeningPort() { return s_listeningPort.load(); }

    /// Connections open now (tests and diagnosis); 0 when not running.
    std::size_t connectionCount() const;
    /// After a start that failed: the port was found taken at the bind
    /// (another process took it after the start-up's own check).
    bool portInUse() const { return m_portInUse; }

private:
    static std::atomic<uint16_t> s_listeningPort;
    std::unique_ptr<WebFrontServer> m_pHTTPServer;
    bool m_portInUse = false;
};

} // namespace kiv

/// Change callback of "Server.Auth.Enabled": a new session is needed when
/// sign-in was off before the change.
bool webAuthenticationEnabledUpdate(const std::string& key, std::string& value, bool& requiresRestart,
                                    bool& requiresNewSession);
