/*
 * Configures, binds and runs the web listener and keeps the process-wide state around it: the bind
 * address, the server mode, the access flag and the tag of the web resources. configureInstance()
 * registers the settings, parses the address and computes the tag, so it has to run before
 * start(), which chooses its bind from that address. start() opens, binds and listens, then builds
 * a WebFrontServer on the socket and lets it serve the requests. stop(), finish() and
 * connectionCount() pass through to that front and cope with its absence. shutdown() ends the
 * front first and closes the socket after it.
 */
#include "WebSocketServer.h"

#include "CSRFTokens.h"
#include "KivBuildInfo.h"
#include "KivCompToken.h"
#include "KivDescriptorLimit.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "ListenerSettingsCheck.h"
#include "PAMCheckPool.h"
#include "RHVOAuth2LinkRequestHandler.h"
#include "RequestHandlerFactory.h"
#include "ServerRunConfig.h"
#include "WebFrontServer.h"
#include "WebHub.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <cstring>

namespace kiv {

ConfigBoolValue s_twoFactorAuthenticationEnabled("Server.Auth.TwoFactorAuthEnabled", false, 1, 0);
ConfigBoolValue s_webAuthenticationEnabled("Server.Auth.Enabled", true, 2, 0);
ConfigStringValue s_externalSignInPage("Server.Auth.ExternalSignInPage", "", {}, 6, 0);
ConfigStringValue s_webpageSignInCaption("Server.SignInCaption", "${HOSTNAME}", {}, 2, 0);
ConfigStringValue s_webpageSignInTitle("Server.SignInTitle", "Sign In - ${HOSTNAME}", {}, 2, 0);
ConfigStringValue s_webpageSignInCaptionGuests("Server.SignInCaptionGuests", "${HOSTNAME}", {}, 2, 0);
ConfigStringValue s_webpageSignInTitleGuests("Server.SignInTitleGuests", "Guest Sign In - ${HOSTNAME}", {}, 2, 0);
ConfigBoolValue s_osAuthenticationEnabled("Server.Auth.OSAuthEnabled", true, 2, 0);
ConfigBoolValue s_osStrictOSUsernameCheck("Server.Auth.StrictOSUsernameCheck", true, 2, 0);
ConfigIntValue s_failAttempts("Server.Auth.FailAttempts", 6, 0, 128, 2, 0);
ConfigIntValue s_failDelaySec("Server.Auth.FailDelay", 30, 0, 3600, 6, 0);

// Null means that no address was configured; start() then binds the wildcard address instead of a
// single interface.
std::unique_ptr<Poco::Net::SocketAddress> WebSocketServer::m_address;
std::atomic<WebServerMode> WebSocketServer::m_serverMode{WEBSERVER_MODE_ONLINE};
// Cleared by disableAccess() and set again at the end of a successful start(); a start that fails
// leaves it as it was.
std::atomic<bool> WebSocketServer::m_accessible{true};
// Newest modification time found under the web folder, in microseconds since the epoch.
// raiseResourceTS() never lowers it, so deleting the newest file does not change the tag made from
// it.
std::atomic<int64_t> WebSocketServer::m_resourceTS{0};
// Empty until createResourceTag() has run with web caching enabled.
ConfigCell<std::string> WebSocketServer::m_resourceTag{std::string()};
ConfigIntValue WebSocketServer::s_iConncurrentThreads("Server.ConcurrentThreads", 24, 1, 64, 6, 0);
ConfigIntValue WebSocketServer::s_iTLSHandshakeTimeout("Server.Timeouts.TLSHandshakeTimeout", 5, 1, 120, 6, 0);
ConfigIntValue WebSocketServer::s_iRequestHeaderTimeout("Server.Timeouts.RequestHeaderTimeout", 5, 1, 120, 6, 0);
ConfigIntValue WebSocketServer::s_iKeepAliveTimeout("Server.Timeouts.KeepAliveTimeout", 5, 1, 300, 6, 0);
ConfigIntValue WebSocketServer::s_iMaxConnections("Server.MaxConnections", 1024, 16, 16384, 6, 0);
ConfigIntValue WebSocketServer::s_iMaxConnectionsPerAddress("Server.MaxConnectionsPerAddress", 32, 1, 4096, 6, 0);
std::unique_ptr<Poco::Net::ServerSocket> WebSocketServer::m_pSvs;
// The port read back from the bound socket, 0 before the first successful listen. shutdown() does
// not reset it.
std::atomic<uint16_t> WebSocketServer::s_listeningPort{0};

namespace {

// Turns true with the first setServerMode() call, so the initial setting is logged at debug level
// and later changes as notices.
std::atomic<bool> s_serverModeSet{false};

// Registers entries of different value types with the same arguments and no update callback; only
// the restart flag varies between them.
template <typename Entry>
void registerEntry(Entry& entry, bool restart)
{
    entry.registerValue(2, restart, false, nullptr);
}

// Raises the shared time to the candidate without a lock. A failed exchange reloads current, so
// the loop ends as soon as another thread has stored something newer: with 100 stored and 200
// offered, a concurrent 300 makes the exchange fail, current becomes 300 and 200 is dropped.
void raiseResourceTS(int64_t candidate)
{
    int64_t current = WebSocketServer::m_resourceTS.load();
    while (candidate > current && !WebSocketServer::m_resourceTS.compare_exchange_weak(current, candidate))
    {
    }
}

} // namespace

std::string webServerModeToString(WebServerMode mode)
{
    // Switching on the integer lets a value outside the enumerators reach the default branch,
    // where it is logged and still gives a usable string.
    switch (static_cast<int>(mode))
    {
    case WEBSERVER_MODE_ONLINE:
        return "online";
    case WEBSERVER_MODE_WAITING:
        return "waiting";
    default:
        KivLogger::critical("Undefined WebServerMode found '" + std::to_string(static_cast<int>(mode)) + "'");
        return "unknown";
    }
}

WebSocketServer::WebSocketServer()
{
    if (!s_webAuthenticationEnabled)
        KivLogger::warning("WARNING: Authentication disabled");
    // The page functions append file names to the web root's text.
    const std::string root = Poco::Path(ServerRunConfig::webPath()).toString();
    // This is only logged and construction goes on. An empty path is passed over here, and
    // createResourceTagHelper() finds no files for it.
    if (!root.empty() && root.back() != '/')
        KivLogger::error("Web root '" + root + "' does not end with '/'");
}

WebSocketServer::~WebSocketServer()
{
    KIV_DEBUG("Deleting WebSocketServer");
    // shutdown() resets this pointer, so a server that was ended properly skips the branch;
    // otherwise the front is drained and stopped here as a fallback.
    if (m_pHTTPServer)
    {
        KivLogger::error("Destroying WebSocketServer without shutdown()");
        shutdown();
    }
}

// Returns false only for an address that cannot be parsed or has an unsupported family. Each entry
// is registered before its value is read here, so keep that order when adding a setting.
bool WebSocketServer::configureInstance()
{
    s_twoFactorAuthenticationEnabled.registerValue(2, true, false, nullptr);
    // The only entry registered directly here with a callback: changing it can require new
    // sessions, which webAuthenticationEnabledUpdate() reports.
    s_webAuthenticationEnabled.registerValue(2, false, false, &webAuthenticationEnabledUpdate);
    registerEntry(s_externalSignInPage, true);
    registerEntry(s_webpageSignInCaption, false);
    registerEntry(s_webpageSignInTitle, false);
    registerEntry(s_webpageSignInCaptionGuests, false);
    registerEntry(s_webpageSignInTitleGuests, false);
    registerEntry(s_failDelaySec, false);
    registerEntry(s_failAttempts, false);
    registerEntry(s_authDefaultTimeout, true);
    registerEntry(s_iConncurrentThreads, true);
    for (ConfigIntValue* entry : {&s_iTLSHandshakeTimeout, &s_iRequestHeaderTimeout, &s_iKeepAliveTimeout,
                                  &s_iMaxConnections, &s_iMaxConnectionsPerAddress})
        registerEntry(*entry, true);
    // Read on every use: no restart needed.
    for (ConfigIntValue* entry : {&s_iMaxCSRFTokens, &s_iPAMCheckThreads, &s_iPAMCheckQueueLimit})
        registerEntry(*entry, false);
    RHVOAuth2LinkRequestHandler::initialize();

    const std::string port = std::to_string(WebHub::get().port());
    if (WebHub::get().useHTTPS())
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Initializing HTTPS server on port " + port);
    else
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Initializing HTTP server on port " + port);

    registerEntry(s_bIPv4Enabled, true);
    if (!s_bIPv4Enabled.get())
        KivLogger::information("IPv4 disabled");
    registerEntry(s_bIPv6Enabled, true);
    if (!s_bIPv6Enabled.get())
        KivLogger::information("IPv6 disabled");
    registerEntry(s_sAddress, true);

    const std::string value = s_sAddress.get();
    if (!value.empty())
    {
        // The change of this setting parses it the same way (ListenerSettingsCheck).
        bool bracketed = false;
        m_address = parseServerAddress(value, WebHub::get().port(), bracketed);
        if (!m_address)
        {
            KivLogger::critical("Can't parse given server address '" + value + "', please check '" + s_sAddress.m_key +
                                "' and try to start server again");
            return false;
        }
        // The setting itself is rewritten with the brackets: if the parser reports this for "::1",
        // the stored text becomes "[::1]", while the local value keeps the old form.
        if (bracketed)
            s_sAddress.setString("[" + value + "]");
    }

    if (m_address)
    {
        // Read again rather than taken from value, because the brackets may have been added to the
        // setting just above.
        const std::string shown = s_sAddress.get();
        switch (m_address->family())
        {
        case Poco::Net::SocketAddress::IPv6:
            if (s_bIPv6Enabled.get())
                KivLogger::information("Setting server address to '" + shown + "' (IPv6)");
            else
                KivLogger::critical("Server address is an IPv6 address ('" + shown + "'), but IPv6 is disabled");
            break;
        case Poco::Net::SocketAddress::IPv4:
            if (s_bIPv4Enabled.get())
                KivLogger::information("Setting server address to '" + shown + "' (IPv4)");
            else
                KivLogger::critical("Server address is an IPv4 address ('" + shown + "'), but IPv4 is disabled");
            break;
        default:
            KivLogger::critical("Server address family is not supported '" +
                                std::to_string(static_cast<int>(m_address->family())) + "', please change address ('" +
                                shown + "') and start server again.");
            return false;
        }
    }

    KIV_DEBUG("WebSocketServer configured");
    // The result is ignored on purpose of its meaning: false says that the tag is unchanged, not
    // that something failed.
    createResourceTag();
    KIV_DEBUG("Resource tag generated");
    return true;
}

// Only flips the flag; the front and its listening socket keep running until stop() or shutdown().
void WebSocketServer::disableAccess()
{
    m_accessible = false;
    KIV_DEBUG("Stopped WebSocketServer from responding requests");
}

void WebSocketServer::setServerMode(WebServerMode mode)
{
    const WebServerMode old = m_serverMode.load();
    if (mode != old)
    {
        if (s_serverModeSet.load())
            KivLogger::notice("Changing WebSocketServer mode from '" + webServerModeToString(old) + "' to '" +
                              webServerModeToString(mode) + "'");
        else
            KIV_DEBUG("Setting WebSocketServer mode to '" + webServerModeToString(mode) + "'");
    }
    // Set even when the mode did not change. If the first call asks for the default online mode,
    // nothing is logged, but a following change to waiting already counts as a real change and is
    // logged as a notice.
    s_serverModeSet = true;
    m_serverMode = mode;
}

// Returns false only when the new tag equals the stored one; with caching off it returns true
// without walking the folder or touching the tag.
bool WebSocketServer::createResourceTag()
{
    if (!s_bWebCachingEnabled.get())
        return true;
    const uint64_t t0 = getTickCount();
    const int count = createResourceTagHelper(ServerRunConfig::webPath());
    const uint64_t t1 = getTickCount();
    // The text has whole seconds only, so file times of 12:00:05.2 and 12:00:05.9 on the same day
    // give the same tag. With no files found and the time still 0, the epoch's date is hashed, so
    // the tag is not empty even then.
    const std::string time =
        Poco::DateTimeFormatter::format(Poco::Timestamp(m_resourceTS.load()), "%Y-%m-%d %H:%M:%S UTC");
    const std::string tag = md5sumString(time).substr(0, 8);
    KIV_DEBUG("Generated resource version tag, " + std::to_string(count) + " files found, " + std::to_string(t1 - t0) +
              " ms");
    KIV_TRACE("Current modification time: '" + time + "', new hash " + tag);
    if (tag == m_resourceTag.load())
        return false;
    m_resourceTag.store(tag);
    return true;
}

// Walks the folder depth first and returns the number of regular files. The newest time is not
// returned but collected in m_resourceTS on the way; directories add neither a count nor a time of
// their own.
int WebSocketServer::createResourceTagHelper(const std::string& folder)
{
    int count = 0;
    if (folder.empty())
        return 0;
    try
    {
        Poco::DirectoryIterator end;
        // The increment lies outside the inner try, so an error while advancing ends this folder
        // with the count reached so far, whereas an error on a single entry only skips that entry.
        for (Poco::DirectoryIterator it(folder); it != end; ++it)
        {
            try
            {
                const Poco::File& file = *it;
                // Links have to be tested first, because isFile() and isDirectory() look at the
                // link's target. Without this a link to a parent folder would send the recursion
                // round in circles.
                if (file.isLink())
                    continue;
                if (file.isFile())
                {
                    raiseResourceTS(file.getLastModified().epochMicroseconds());
                    ++count;
                }
                else if (file.isDirectory())
                    count += createResourceTagHelper(it.path().toString());
            }
            catch (const Poco::Exception& e)
            {
                // A file that vanished during the walk is simply not counted.
                KIV_DEBUG("Skipping '" + it.path().toString() + "': " + e.displayText());
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        KIV_DEBUG("Can't read web folder '" + folder + "': " + e.displayText());
    }
    return count;
}

// Runs in a fixed order: open the socket, bind, listen, read back the port, then build and start
// the front. A failing step logs what it knows and returns false before any later step runs; a
// failed bind also records in m_portInUse whether the port was taken.
bool WebSocketServer::start()
{
    const Poco::UInt16 port = WebHub::get().port();
    const std::string portText = std::to_string(port);
    const bool https = WebHub::get().useHTTPS();

    if (https)
    {
        try
        {
            // The default constructor uses Poco's default server context, which loads the key and
            // certificate, so wrong files show up here and not at the first handshake.
            // SSLContextException derives from Poco::Exception and must therefore be caught before
            // it to give the hint about the two settings.
            m_pSvs.reset(new Poco::Net::SecureServerSocket());
        }
        catch (const Poco::Net::SSLContextException& e)
        {
            KivLogger::error(e.displayText());
            KivLogger::error(
                "Verify openSSL.server.privateKeyFile and openSSL.server.certificateFile are correct and try again");
            return false;
        }
        catch (const Poco::Exception& e)
        {
            KivLogger::error("Can't open secure server socket, " + e.displayText());
            return false;
        }
        catch (...)
        {
            KivLogger::error("Can't open secure server socket");
            return false;
        }
    }
    else
    {
        try
        {
            m_pSvs.reset(new Poco::Net::ServerSocket());
        }
        catch (const Poco::Exception& e)
        {
            KivLogger::error("Can't open server socket, " + e.displayText());
            return false;
        }
        catch (...)
        {
            KivLogger::error("Can't open server socket");
            return false;
        }
    }

    const bool ipv4 = s_bIPv4Enabled.get();
    const bool ipv6 = s_bIPv6Enabled.get();
    if (!m_address)
    {
        try
        {
            if (ipv6)
            {
                if (ipv4)
                    KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Binding server to all interfaces (INADDR_ANY), port '" + portText +
                                                        "', IPv4 & IPv6 enabled");
                else
                    KivLogger::notice("Binding server to all interfaces (INADDR_ANY), port '" + portText +
                                      "', only IPv6 enabled");
                // The last argument is the IPv6-only flag. With IPv4 enabled too it is false, and
                // this one socket also takes IPv4 clients; with IPv4 disabled it is true and they
                // are kept out.
                m_pSvs->bind6(
                    Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6), port), true,
                    !ipv4);
            }
            else
            {
                KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Binding server to all interfaces (INADDR_ANY), port '" + portText +
                                                    "', only IPv4 enabled");
                // Unlike in bind6(), the last argument of bind() is the reuse-port flag, so the
                // two calls cannot be swapped by changing the address alone.
                m_pSvs->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4), port),
                             true, true);
            }
        }
        catch (const Poco::Exception& e)
        {
            // Poco carries the system's error number in code(), so the flag tells a port that is
            // taken from other failures, such as a missing right to bind a low port.
            m_portInUse = e.code() == EADDRINUSE;
            KivLogger::error("Can't open port " + portText + ", " + e.displayText());
            KivLogger::error("Please make sure no other service/application is using this port on this machine");
            return false;
        }
        catch (...)
        {
            return false;
        }
    }
    else
    {
        const std::string value = s_sAddress.get();
        try
        {
            if (m_address->family() == Poco::Net::SocketAddress::IPv6)
            {
                KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Binding server to interface address '" + value +
                                                    (ipv4 ? "', IPv4 & IPv6 enabled" : "', IPv6 enabled"));
                // As with the wildcard bind, the last argument keeps the socket to IPv6 when IPv4
                // is disabled.
                m_pSvs->bind6(*m_address, true, !ipv4);
            }
            else if (m_address->family() == Poco::Net::SocketAddress::IPv4)
            {
                if (ipv6)
                    KivLogger::error("Binding server to interface address '" + value + "', disabling IPv6");
                else
                    KIV_COMP_DEBUG(KIV_COMP_WEBSVR,
                                   "Binding server to interface address '" + value + "', only IPv4 enabled");
                m_pSvs->bind(*m_address, true, true);
            }
        }
        catch (const Poco::Exception& e)
        {
            m_portInUse = e.code() == EADDRINUSE;
            KivLogger::error("Can't bind address to server " + value + ", " + e.displayText());
            KivLogger::error("Please make sure no other service/application is using the port on this machine");
            return false;
        }
    }

    try
    {
        // 64 is the backlog, the connections the system may hold until they are accepted; it is
        // separate from the connection limits given to the front.
        m_pSvs->listen(64);
        // Read back from the socket: a change of the port setting is checked
        // against what is bound, not against the setting it changes.
        s_listeningPort = m_pSvs->address().port();
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::critical("Server can't listen for incoming requests, " + e.message());
        return false;
    }
    catch (...)
    {
        KivLogger::critical("Server can't listen for incoming requests, '" + std::string(std::strerror(errno)) + "'");
        return false;
    }

    s_iConncurrentThreads.registerValue(2, true, false, nullptr);
    // The library's defaults (60 s per read, keep-alive idle on a handler
    // thread, a queue of 64) let a few dozen silent clients stop the server;
    // the front keeps waiting clients off the handler threads instead.
    const WebFrontLimits limits = frontLimits();
    // Stays null for plain HTTP. The cast below is valid because the same https value chose the
    // SecureServerSocket above; the raw pointer belongs to the socket's context and is not to be
    // freed here.
    SSL_CTX* tls = nullptr;
    if (https)
        tls = static_cast<Poco::Net::SecureServerSocket&>(*m_pSvs).context()->sslContext();

    if (m_pHTTPServer)
    {
        m_pHTTPServer->stop(true);
        m_pHTTPServer.reset();
    }
    m_pHTTPServer.reset(new WebFrontServer(*m_pSvs, tls, new RequestHandlerFactory, limits));
    // Installed before start(), so the check is in place when the first request arrives.
    m_pHTTPServer->setLongBodyCheck(&RequestHandlerFactory::mayHaveLongBody);
    m_pHTTPServer->start();

    KivLogger::information((https ? "Started HTTPS server on port " : "Started HTTP server on port ") + portText);
    KIV_DEBUG("Webserver uses " + std::to_string(m_pHTTPServer->maxThreads()) + " concurrent threads");
    // Set last, once the front has started, which also undoes an earlier disableAccess().
    m_accessible = true;
    return true;
}

// Translates the settings into the front's limits. The timeouts are in seconds, since Timespan's
// two arguments are seconds and microseconds: a setting of 5 gives 5 s and 0 µs.
WebFrontLimits WebSocketServer::frontLimits()
{
    WebFrontLimits limits;
    limits.threads = s_iConncurrentThreads.get();
    limits.handshakeTimeout = Poco::Timespan(s_iTLSHandshakeTimeout.get(), 0);
    limits.headerTimeout = Poco::Timespan(s_iRequestHeaderTimeout.get(), 0);
    limits.keepAliveTimeout = Poco::Timespan(s_iKeepAliveTimeout.get(), 0);
    // Connections beyond what the open-file limit leaves would take the
    // descriptors the displays and child processes need.
    std::string capReason;
    limits.maxConnections = connectionCap(static_cast<std::size_t>(s_iMaxConnections.get()), capReason);
    if (!capReason.empty())
        KivLogger::warning(capReason);
    limits.maxConnectionsPerAddress = static_cast<std::size_t>(s_iMaxConnectionsPerAddress.get());
    return limits;
}

// Keeps the front object and the listening socket, so shutdown() is still needed afterwards to
// release both.
void WebSocketServer::stop()
{
    if (m_pHTTPServer)
        m_pHTTPServer->stop(true);
}

bool WebSocketServer::finish(std::chrono::milliseconds bound)
{
    // Without a front there is nothing to wait for, which counts as finished in time.
    return m_pHTTPServer ? m_pHTTPServer->finish(bound) : true;
}

std::size_t WebSocketServer::connectionCount() const
{
    return m_pHTTPServer ? m_pHTTPServer->connectionCount() : 0;
}

// Both pointers are reset, so a second call finds nothing left to do. The front goes before the
// socket because it was built on that socket.
void WebSocketServer::shutdown()
{
    KIV_DEBUG("Shutting WebSocketServer down");
    if (m_pHTTPServer)
    {
        // Running requests get up to kEndingBound to complete; whatever is left after that is
        // ended by the stop that follows.
        if (!m_pHTTPServer->finish(kEndingBound))
            KivLogger::warning("Web requests still in progress were cut off at the server's end");
        m_pHTTPServer->stop(true);
        m_pHTTPServer.reset();
    }
    if (m_pSvs)
    {
        try
        {
            // A start() that failed early can leave a socket object that never got a descriptor;
            // only an initialized one is closed, and the object is dropped either way.
            if (m_pSvs->impl() != nullptr && m_pSvs->impl()->initialized())
                m_pSvs->close();
        }
        catch (const Poco::Exception& e)
        {
            KIV_DEBUG("Closing the server socket: " + e.displayText());
        }
        m_pSvs.reset();
    }
}

} // namespace kiv

// Update callback that configureInstance() registers for the sign-in switch. It accepts each value
// and leaves requiresRestart as the caller set it.
bool webAuthenticationEnabledUpdate(const std::string& key, std::string& value, bool& requiresRestart,
                                    bool& requiresNewSession)
{
    (void)key;
    (void)requiresRestart;
    // Must be read before setString(), as it depends on the old state: turning sign-in on finds it
    // off and asks for a new session, while turning it off finds it on and does not.
    requiresNewSession = !kiv::s_webAuthenticationEnabled;
    kiv::s_webAuthenticationEnabled.setString(value);
    return true;
}
