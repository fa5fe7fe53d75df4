// The settings of the server core: declaration, registration with write
// level and change needs, the derived plain values, the network settings
// (port, HTTPS, path prefix, address filters, SameSite and same-origin
// modes) and their live changes.

#include "CaptureSession.h"
#include "ClientProxy.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivDescriptorLimit.h"
#include "KivExit.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KvlServerWorkThread.h"
#include "Server.h"
#include "ServerKeyboard.h"
#include "webserver/KivAuth.h"
#include "webserver/SSLSupport.h"
#include "webserver/WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <unistd.h>

namespace kiv {

// Builds the settings of the server core and brings them into use in two stages. configureInstance
// registers the general settings, caches send and receive timeouts as plain atomics, and ends in
// configureNetInstance, which runs the network base step (HTTPS, port, path prefix) if it has not
// run yet, loads the address filters and hands over to the WebSocket server. A setting has to be
// registered before its value is read, so that order matters throughout. Later changes arrive
// through two handlers: one checks a new path prefix for the next start, the other applies guest
// access and address lists to the running server.
ConfigUShortValue Server::m_port("Server.Port", 0, 0, 65536, 2, KIV_COMP_WEBSVR);
ConfigBoolValue Server::m_useHTTPS("Server.Secure", true, 2, KIV_COMP_WEBSVR);
ConfigStringValue Server::m_pathPrefix("Server.PathPrefix", "", {}, 6, KIV_COMP_WEBSVR);
ConfigStringValue Server::m_ipAllowListString("Server.Security.IPAllowList", "", {}, 2,
                                              KIV_COMP_WEBSVR | KIV_COMP_AUTH);
ConfigStringValue Server::m_ipDenyListString("Server.Security.IPDenyList", "", {}, 2, KIV_COMP_WEBSVR | KIV_COMP_AUTH);
// The value "auto" is not a cookie attribute. getCookieSameSite turns it into "strict" or "none",
// so cookie code has to ask that method and not read this setting directly.
ConfigStringValue Server::m_cookieSameSite("Server.Security.SameSite", "auto", {"strict", "lax", "none", "auto"}, 2,
                                           KIV_COMP_WEBSVR);
ConfigStringValue Server::m_sameOriginHeadersMode("Server.Security.SameOriginHeaders", "enabled",
                                                  {"enabled", "permissive", "disabled"}, 2, KIV_COMP_WEBSVR);
ConfigBoolValue Server::m_useLocalCursor("Server.LocalCursor", true, 2, KIV_COMP_LCURSOR);
ConfigIntValue Server::m_localCursorInterval("Server.LocalCursorInterval", 40, 20, 120, 2, KIV_COMP_LCURSOR);
ConfigIntValue Server::m_idleUserTimeout("Server.IdleUserTimeout", 120, 0, 28800, 6, KIV_COMP_DCONIDLE);
ConfigBoolValue Server::m_autoLockActive("Server.AutoLock", false, 2, KIV_COMP_AUTOLCK);
ConfigIntValue Server::m_maxClientCount("Server.MultiUser.MaxClientCount", 6, -1, 6, 1, KIV_COMP_MUSER);
ConfigBoolValue Server::m_muGuestsEnabled("Server.MultiUser.GuestsEnabled", true, 2, KIV_COMP_GUESTS);
ConfigIntValue Server::m_muGuestReconnectedInterval("Server.MultiUser.GuestReconnectInterval", 60, 1, 3600, 6,
                                                    KIV_COMP_GUESTS);
ConfigIntValue Server::m_muHostReconnectedInterval("Server.MultiUser.HostReconnectInterval", 60, 1, 3600, 6,
                                                   KIV_COMP_GUESTS);
ConfigIntValue Server::m_muConnectRequestCleanInterval("Server.MultiUser.ConfirmConnectInterval", 30, 1, 3600, 6,
                                                       KIV_COMP_GUESTS);
ConfigIntValue Server::m_muClientUpdateInterval("Server.MultiUser.ClientUpdateInterval", 4, 1, 3600, 2,
                                                KIV_COMP_GUESTS);
ConfigIntValue Server::m_muMaxInviteTime("Server.MultiUser.MaxInviteTime", 7200, 12, 14400, 2, KIV_COMP_GUESTS);
ConfigBoolValue Server::m_muKickGuestWhenNoHost("Server.MultiUser.KickGuestWhenNoHost", true, 2, KIV_COMP_GUESTS);
ConfigBoolValue Server::m_muReconfirmGuests("Server.MultiUser.ReconfirmGuests", true, 2, KIV_COMP_GUESTS);
// Milliseconds that keyboard and mouse wait for their holder's page after a
// hiccup; 0 gives them to the first comer at once.
ConfigTimeValue Server::m_muKeyboardMouseGrace("Server.MultiUser.KeyboardMouseGrace", 6, KIV_COMP_MUSER, 30000, 0,
                                               3600000);

// The timeouts are held in milliseconds, while the settings behind them are in seconds.
// configureServerVariables overwrites these starting values, so a reader that comes earlier sees
// the numbers given here.
std::atomic<int32_t> Server::m_videoSendTimeout{8000};
std::atomic<int32_t> Server::m_ctrlSendTimeout{8000};
std::atomic<int32_t> Server::m_ctrlReceiveTimeout{4000};
// Starts at 1 so that a reader before configureInstance, or after a failed core query, never gets
// zero.
std::atomic<int32_t> Server::m_serverCPUCores{1};

namespace {

// Each flag is set and tested in one exchange, so of several callers only one runs the body behind
// it; the others get true at once.
std::atomic<bool> s_configureNetInstanceBaseCalled{false};
std::atomic<bool> s_configureNetInstanceCalled{false};

// The prefix fixed by the start; a run-time change of the setting waits for
// the next start, as its reply (restart required) says.
std::mutex s_servedPathPrefixMutex;
// Written once by configureNetInstanceBase and read by servedPathPrefix, in both cases under the
// mutex above together with the flag below.
std::string s_servedPathPrefix;
// A separate flag is needed because an empty prefix is a valid fixed value: a configured "/"
// normalizes to an empty text, which must not be mistaken for "not fixed yet".
bool s_servedPathPrefixFixed = false;

// Start and live change pass the same name for the same list, so entries loaded either way are
// labelled alike.
const char* const kAllowListName = "IP-Allow-List";
const char* const kDenyListName = "IP-Deny-List";

/// False when a non-empty text holds no token that parses as a network, so
/// that the caller keeps its filter rather than trading it for placeholders.
bool filterTextUsable(const std::string& text)
{
    // Blank text counts as usable because it is the way to switch a filter off; loadFilter then
    // installs an empty list.
    if (Poco::trim(text).empty())
        return true;
    const Poco::StringTokenizer tokens(text, ",",
                                       Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& token : tokens)
    {
        try
        {
            KivIPNetAddress entry(token);
            return true;
        }
        catch (const Poco::Exception&)
        {
        }
    }
    return false;
}

/// Replaces the filter's entries with those of text (empty text: no filter).
void loadFilter(KivIPNetAddressList& list, const std::string& text, const std::string& name)
{
    // Built aside and swapped in: requests checked meanwhile see the old list.
    KivIPNetAddressList fresh;
    if (!Poco::trim(text).empty())
        fresh.fromString(text, name);
    // Reached only when parsing did not throw, so a failing text leaves the list in use untouched.
    list.replaceWith(fresh);
}

// Picks the log form for a list that could not be loaded: an information line led by the component
// names when compDebugLifted reports true for these components, otherwise a plain error line. The
// text itself is appended, so the log shows which list was refused.
void logListFailure(const std::string& what, const std::string& text)
{
    const std::string line = what + text;
    if (compDebugLifted(KIV_COMP_AUTH | KIV_COMP_NET))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_AUTH | KIV_COMP_NET, false) + ":" + line);
    else
        KivLogger::error(line);
}

/// The live change of one address list: built aside and checked first; a
/// text that yields no entry is refused and the old list stays.
bool changeFilter(ConfigStringValue& entry, KivIPNetAddressList& list, const std::string& value,
                  const std::string& name, const std::string& what)
{
    if (!filterTextUsable(value))
    {
        logListFailure(what, value);
        KivBaseConfig::refuseChange(what + value);
        return false;
    }
    // Taken before the store below, as it is the only way back if loading the new text throws.
    const std::string kept = entry.value();
    if (!entry.setString(value))
        return false;
    try
    {
        // Loads what the setting now holds and not the raw argument, so filter and stored setting
        // come from the same text.
        loadFilter(list, entry.value(), name);
    }
    catch (...)
    {
        logListFailure(what, entry.value());
        KivBaseConfig::refuseChange(what + entry.value());
        // Setting and filter are put back together; restoring just one would leave the stored text
        // and the active list telling different things.
        entry.setString(kept);
        loadFilter(list, kept, name);
        return false;
    }
    return true;
}

} // namespace

// Runs the start in a fixed order and returns the result of the network step, which comes last
// because it ends by configuring the WebSocket server. By then the descriptor limit, the general
// settings, the capture session and the keyboard have been dealt with.
bool Server::configureInstance()
{
    // Every client connection holds a descriptor: the soft limit (often 1024)
    // would otherwise run out long before the hard one.
    std::string limitText;
    raiseOpenFileLimit(limitText);
    if (!limitText.empty())
        KivLogger::information(limitText);
    configureServerVariables();
    KIV_DEBUG("Server: Configured variables");
    CaptureSession::configureInstance();
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell the count; that case is stored as 1.
    m_serverCPUCores.store(cores > 0 ? static_cast<int32_t>(cores) : 1);
    s_serverMessage.registerValue(2, false, false, nullptr);
    s_serverMessageTimeout.registerValue(2, false, false, nullptr);
    KIV_DEBUG("Server: Configuring keyboard");
    ServerKeyboard::getKeyboard();
    KIV_DEBUG("Server: Configuring network attachment");
    return configureNetInstance();
}

// Registers the general settings and derives the cached values from them. Among the settings
// registered here only the guest switch gets a change handler, since its change has to be
// announced to the clients.
bool Server::configureServerVariables()
{
    s_iVideoSendTimeout.registerValue(2, false, true, nullptr);
    s_iCtrlSendTimeout.registerValue(2, false, true, nullptr);
    s_iReceiveTimeout.registerValue(2, false, true, nullptr);
    s_iWSConnectTimeout.registerValue(2, false, true, nullptr);
    // The conversion must follow the registrations above, so that the configured values are read.
    // A setting of 8 seconds is stored as 8000.
    m_videoSendTimeout.store(secondsToMilliseconds(s_iVideoSendTimeout.get()));
    m_ctrlSendTimeout.store(secondsToMilliseconds(s_iCtrlSendTimeout.get()));
    m_ctrlReceiveTimeout.store(secondsToMilliseconds(s_iReceiveTimeout.get()));
    m_useLocalCursor.registerValue(1, true, false, nullptr);
    m_autoLockActive.registerValue(1, true, false, nullptr);
    m_idleUserTimeout.registerValue(1, false, false, nullptr);
    m_localCursorInterval.registerValue(2, true, false, nullptr);
    m_maxClientCount.registerValue(2, false, false, nullptr);
    m_muGuestsEnabled.registerValue(2, false, false, &Server::reregisterDownloadConfigValue);
    m_muKickGuestWhenNoHost.registerValue(2, false, false, nullptr);
    m_muReconfirmGuests.registerValue(2, true, false, nullptr);
    m_muGuestReconnectedInterval.registerValue(2, true, false, nullptr);
    m_muHostReconnectedInterval.registerValue(2, true, false, nullptr);
    m_muConnectRequestCleanInterval.registerValue(2, false, false, nullptr);
    m_muClientUpdateInterval.registerValue(2, false, false, nullptr);
    m_muMaxInviteTime.registerValue(2, false, false, nullptr);
    m_muKeyboardMouseGrace.registerValue(2, false, false, nullptr);
    s_bRedirectHTTPPortEnabled.registerValue(1, true, false, nullptr);
    // Creates the worker only if there is none, so a repeated call keeps the existing one; the
    // update request below comes after it for that reason.
    if (m_worker.load() == nullptr)
        m_worker.store(new KvlServerWorkThread());
    KvlServerWorkThread::addUpdateClientRequest();
    return true;
}

// Brings a path prefix into the one form the server uses: empty, or a leading slash and no
// trailing one. For example " www//path/ " becomes "/www/path", and both "" and "/" become "". On
// failure it returns false with the reason in error and leaves text as it was; text is written
// only at the end, after every check has passed.
bool Server::normalizePathPrefix(std::string& text, std::string& error)
{
    std::string prefix = Poco::trim(text);
    std::string::size_type pos;
    // The search starts anew after each replacement, so longer runs shrink too: "///" becomes "//"
    // and then "/".
    while ((pos = prefix.find("//")) != std::string::npos)
        prefix.replace(pos, 2, "/");
    if (prefix.empty() || prefix[0] != '/')
        prefix = "/" + prefix;
    // The step above guarantees at least one character, which back() needs. One removal is enough
    // since double slashes are already gone.
    if (prefix.back() == '/')
        prefix.pop_back();
    try
    {
        Poco::URI uri(prefix);
        // getPath returns the decoded path without query or fragment, so a prefix such as "/a?b"
        // or "/a%20b" differs from its own path and is refused here.
        if (uri.getPath() != prefix || !uri.getScheme().empty() || !uri.getAuthority().empty())
        {
            error = "Invalid URI path prefix.  Configuration setting: " + m_pathPrefix.m_key +
                    " must ONLY a URI path (example: '/www/path').";
            return false;
        }
    }
    catch (const Poco::SyntaxException& exception)
    {
        error = exception.displayText();
        return false;
    }
    // The longest accepted prefix has 2047 characters, measured after normalization and including
    // the leading slash.
    if (prefix.size() >= 2048)
    {
        error = "URI path prefix is too long.  Change configuration setting: " + m_pathPrefix.m_key +
                " to be less than 2048 characters.";
        return false;
    }
    // The prefix is written into pages and scripts and compared with request
    // paths byte for byte: only plain path characters, and no segment that a
    // browser or proxy would fold away.
    const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~/";
    const std::string::size_type bad = prefix.find_first_not_of(allowed);
    if (bad != std::string::npos)
    {
        const unsigned char c = static_cast<unsigned char>(prefix[bad]);
        char shown[16];
        // A printable character is shown in quotes, anything else as its byte value: a space
        // appears as "byte 0x20". The reported position counts from 1, so in "/a b" the space at
        // index 2 is given as position 3.
        std::snprintf(shown, sizeof(shown), c > 0x20 && c < 0x7F ? "'%c'" : "byte 0x%02X", c);
        error = "Invalid URI path prefix.  Configuration setting: " + m_pathPrefix.m_key + " holds " + shown +
                " at position " + std::to_string(bad + 1) +
                "; it may hold only ASCII letters, digits, '-', '_', '.' and '~' in segments separated by '/' "
                "(example: '/www/path').";
        return false;
    }
    // Starts behind the leading slash and takes one segment per round. In "/a/../b" the first
    // round reads "a" from index 1, the second reads ".." from index 3 and refuses it. An empty
    // prefix skips the loop, as 1 is greater than its size. Names that merely contain dots, such
    // as "..a", pass.
    for (std::string::size_type from = 1; from <= prefix.size();)
    {
        std::string::size_type end = prefix.find('/', from);
        if (end == std::string::npos)
            end = prefix.size();
        const std::string segment = prefix.substr(from, end - from);
        if (segment == "." || segment == "..")
        {
            error = "Invalid URI path prefix.  Configuration setting: " + m_pathPrefix.m_key +
                    " must not hold the segment '" + segment + "' (example: '/www/path').";
            return false;
        }
        from = end + 1;
    }
    text = prefix;
    return true;
}

// Settles HTTPS, port and path prefix. HTTPS goes first because it decides both whether SSL is set
// up and which port replaces an unset one. A false result means that the server must not start.
bool Server::configureNetInstanceBase()
{
    if (s_configureNetInstanceBaseCalled.exchange(true))
        return true;
    m_useHTTPS.registerValue(1, true, false, nullptr);
    if (useHTTPS() && !initializeSSLSupport(KivBaseConfig::m_baseConfig.load()))
        return false;
    m_port.registerValue(2, true, false, nullptr);
    // Port 0 stands for "not chosen": it becomes 443 with HTTPS and 80 without.
    if (m_port.get() == 0)
        m_port.setAndMakeDefault(useHTTPS() ? 443 : 80);
    m_pathPrefix.registerValue(1, true, false, &Server::pathPrefixChange);
    const std::string configured = m_pathPrefix.get();
    std::string prefix = configured;
    std::string error;
    if (!normalizePathPrefix(prefix, error))
    {
        KivLogger::critical("Can't start server.  Configuration setting for " + m_pathPrefix.m_key + " ('" +
                            configured + "') + is not a valid URI path.");
        KivLogger::critical(error);
        return false;
    }
    // Stores the normalized form, so the setting and the prefix fixed below agree from here on.
    m_pathPrefix.setString(prefix);
    {
        std::lock_guard<std::mutex> lock(s_servedPathPrefixMutex);
        s_servedPathPrefix = prefix;
        s_servedPathPrefixFixed = true;
    }
    if (!prefix.empty())
        KivLogger::information("URL Path Prefix: '" + prefix + "'");
    return true;
}

// Gives the prefix that this run of the server uses. Once the start has fixed it, later changes of
// the setting no longer show here; before that, the current setting is returned.
std::string Server::servedPathPrefix()
{
    {
        std::lock_guard<std::mutex> lock(s_servedPathPrefixMutex);
        if (s_servedPathPrefixFixed)
            return s_servedPathPrefix;
    }
    return m_pathPrefix.get();
}

// Handles a change of the prefix while the server runs. The new text is normalized, stored, and
// written back to value so that the caller sees the stored form; s_servedPathPrefix is left alone,
// hence the restart flag.
bool Server::pathPrefixChange(const std::string&, std::string& value, bool& needsRestart, bool&)
{
    std::string prefix = value;
    std::string error;
    // Stored as the next start will use it: a text that start would refuse
    // must not reach the file, or the server would not start again.
    if (!normalizePathPrefix(prefix, error))
    {
        KivBaseConfig::refuseChange(error);
        return false;
    }
    if (!m_pathPrefix.setString(prefix))
        return false;
    value = prefix;
    needsRestart = true;
    return true;
}

bool Server::configureNetInstance()
{
    if (s_configureNetInstanceCalled.exchange(true))
        return true;
    // The base step may already have been run on its own; the flag then spares the call. When it
    // runs here, its failure ends the start.
    if (!s_configureNetInstanceBaseCalled.load() && !configureNetInstanceBase())
        return false;
    s_bWebClientEnabled.registerValue(2, false, false, nullptr);
    m_cookieSameSite.registerValue(2, false, true, nullptr);

    m_ipAllowListString.registerValue(2, false, false, &Server::reregisterDownloadConfigValue);
    const std::string allow = m_ipAllowListString.get();
    if (!allow.empty())
    {
        // A filter never fails open: a list that yields no entry stops the start.
        if (!filterTextUsable(allow))
        {
            logListFailure("Can't load IP allow list ", allow);
            return false;
        }
        try
        {
            loadFilter(s_ipAllowFilterList, allow, kAllowListName);
        }
        catch (...)
        {
            logListFailure("Can't load IP allow list ", allow);
        }
    }
    m_ipDenyListString.registerValue(2, false, false, &Server::reregisterDownloadConfigValue);
    const std::string deny = m_ipDenyListString.get();
    if (!deny.empty())
    {
        if (!filterTextUsable(deny))
        {
            logListFailure("Can't load IP deny list ", deny);
            return false;
        }
        try
        {
            loadFilter(s_ipDenyFilterList, deny, kDenyListName);
        }
        catch (...)
        {
            logListFailure("Can't load IP deny list ", deny);
        }
    }
    m_sameOriginHeadersMode.registerValue(2, false, true, nullptr);
    m_sameOriginHeadersMode.get();
    // An unknown mode does not fall back to a default: the process logs the permitted values and
    // exits.
    if (m_sameOriginHeadersMode.m_invalid.load())
    {
        KivLogger::critical("Please change config setting " + m_sameOriginHeadersMode.m_key +
                            " to one of the following: " + "[enabled|permissive|disabled]" +
                            " and restart the service.  Aborting.");
        kivExit(78, false, "Configuration error");
    }
    KIV_DEBUG("Server: Network configured");
    return WebSocketServer::configureInstance();
}

// Returns the SameSite mode to put on cookies. An explicit mode is passed through, so "lax" stays
// "lax". With "auto" the authentication URL decides: if one is set the result is "none", which
// lets browsers send the cookie on cross-site requests, otherwise "strict". Both settings are read
// on each call.
std::string Server::getCookieSameSite()
{
    const std::string mode = m_cookieSameSite.get();
    if (mode != "auto")
        return mode;
    if (KivAuth::s_authTesselAuthURL.get().empty())
        return "strict";
    KIV_DEBUG("Value for " + KivAuth::s_authTesselAuthURL.m_key + " found, setting sameSite to 'none'");
    return "none";
}

// Shared change handler of the guest switch and the two address lists, told apart by key. It
// stores the value itself through setString, directly or in changeFilter, and returns false when
// the change is refused. It leaves both flag arguments alone, so it never asks for a restart. A
// key that matches none of the three changes nothing and gives true.
bool Server::reregisterDownloadConfigValue(const std::string& key, std::string& value, bool&, bool&)
{
    KIV_COMP_DEBUG(KIV_COMP_ADVSET | KIV_COMP_FILEDWNLD, "Updating " + key + " to " + value);
    bool tellClients = false;
    if (key == m_muGuestsEnabled.m_key)
    {
        if (!m_muGuestsEnabled.setString(value))
            return false;
        tellClients = true;
    }
    else if (key == m_ipAllowListString.m_key)
    {
        if (!changeFilter(m_ipAllowListString, s_ipAllowFilterList, value, kAllowListName, "Can't load IP allow list "))
            return false;
    }
    else if (key == m_ipDenyListString.m_key)
    {
        if (!changeFilter(m_ipDenyListString, s_ipDenyFilterList, value, kDenyListName, "Can't load IP deny list "))
            return false;
    }
    // Only the guest switch alters what clients show or may do, so only that branch sends an
    // event; an address list takes effect through its filter alone.
    if (tellClients)
    {
        KIV_COMP_DEBUG(KIV_COMP_ADVSET | KIV_COMP_FILEUPLD, "Updating clients, value for " + key + " changed");
        sendEventToClients(KivEvent::CP_UpdateConfig, -1);
    }
    return true;
}

} // namespace kiv
