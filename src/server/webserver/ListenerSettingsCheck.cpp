/*
 * Judges one changed setting before it is stored and returns the reason against it as text, with
 * an empty string meaning no objection. listenerChangeRefusal sorts by key: the address lists are
 * matched against the client, a TLS key goes through tlsProblem, and a binding key is laid over
 * currentSettings to give a before and an after state. The after state is parsed, bound on a trial
 * socket and compared with the before state through serves. The trials use a socket, a map and a
 * context of their own.
 */
#include "ListenerSettingsCheck.h"

#include "ConfigEntry.h"
#include "KivBaseConfig.h"
#include "KivConversions.h"
#include "KivIPNetAddressList.h"
#include "WebSocketServer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/Utility.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv {

namespace {

const char* const kAddressKey = "Server.Address";
const char* const kPortKey = "Server.Port";
const char* const kSecureKey = "Server.Secure";
const char* const kIPv4Key = "Server.UseIPv4";
const char* const kIPv6Key = "Server.UseIPv6";
const char* const kAllowKey = "Server.Security.IPAllowList";
const char* const kDenyKey = "Server.Security.IPDenyList";
// The final dot is part of the match, so a key such as openSSL.serverName is not taken for a TLS
// key.
const std::string kTLSPrefix = "openSSL.server.";

// What the next start binds, as it reads the file.
struct ListenerSettings
{
    std::string address;
    unsigned long port = 0; // 0: 443 with TLS, 80 without
    bool secure = true;
    bool ipv4 = true;
    bool ipv6 = true;

    // With port 0 the TLS switch alone moves the port: turning secure off takes it from 443 to 80.
    // Any other port stays whatever secure says.
    uint16_t effectivePort() const { return static_cast<uint16_t>(port != 0 ? port : (secure ? 443 : 80)); }
};

std::string currentValue(const std::string& key, const std::string& fallback)
{
    ConfigEntry* entry = KivBaseConfig::getConfigEntry(key);
    return entry != nullptr ? entry->value() : fallback;
}

bool currentSwitch(const std::string& key, bool fallback)
{
    bool value = fallback;
    // tryParseBool writes value only when the text parses, so an unreadable switch keeps the
    // fallback set above.
    Poco::NumberParser::tryParseBool(currentValue(key, fallback ? "true" : "false"), value);
    return value;
}

// The port the file gives the next start: a port at its default is not
// written, so that start takes 443 or 80 by its TLS switch.
unsigned long currentPort()
{
    ConfigEntry* entry = KivBaseConfig::getConfigEntry(kPortKey);
    if (entry == nullptr || entry->m_isDefault)
        return 0;
    Poco::UInt64 port = 0;
    Poco::NumberParser::tryParseUnsigned64(entry->value(), port);
    return static_cast<unsigned long>(port);
}

// What the next start would read if nothing changed. The running listener may be bound differently
// when an earlier change still waits for a restart.
ListenerSettings currentSettings()
{
    ListenerSettings settings;
    settings.address = Poco::trim(currentValue(kAddressKey, ""));
    settings.port = currentPort();
    settings.secure = currentSwitch(kSecureKey, true);
    settings.ipv4 = currentSwitch(kIPv4Key, true);
    settings.ipv6 = currentSwitch(kIPv6Key, true);
    return settings;
}

// The host an accepted connection's end stands for: an IPv4 peer of a
// dual-stack listener shows as an IPv4-mapped IPv6 address.
Poco::Net::IPAddress plainHost(const Poco::Net::IPAddress& host)
{
    // Addresses of different families never compare equal, so without this step serves would take
    // a mapped IPv4 connection for an IPv6 one.
    if (host.family() == Poco::Net::IPAddress::IPv6 && host.isIPv4Mapped())
    {
        // A mapped address has 16 bytes: ten of zero, two of 0xFF, then the four IPv4 bytes, hence
        // offset 12 and length 4.
        const auto* bytes = static_cast<const unsigned char*>(host.addr());
        return Poco::Net::IPAddress(bytes + 12, 4);
    }
    return host;
}

std::string familyName(const Poco::Net::IPAddress& host)
{
    return host.family() == Poco::Net::IPAddress::IPv4 ? "IPv4" : "IPv6";
}

// Whether a listener bound as the start binds these settings takes a
// connection that arrives at local (plain host).
bool serves(const ListenerSettings& settings, const std::unique_ptr<Poco::Net::SocketAddress>& bound,
            const Poco::Net::IPAddress& local)
{
    const bool v4 = local.family() == Poco::Net::IPAddress::IPv4;
    // No address means a wildcard listener. With ipv6 on it takes IPv6, and IPv4 too if ipv4 is
    // on; with ipv6 off it takes IPv4 whatever the ipv4 switch says. Keep this in step with the
    // socket options in bindProblem.
    if (!bound)
        return settings.ipv6 ? (!v4 || settings.ipv4) : v4;
    const Poco::Net::IPAddress host = bound->host();
    if (host.family() == Poco::Net::IPAddress::IPv6)
    {
        if (host.isWildcard())
            return !v4 || settings.ipv4;
        return !v4 && host == local;
    }
    return v4 && (host.isWildcard() || host == local);
}

// Binds a throwaway socket as the start binds its listener; empty when that
// works. Without SO_REUSEPORT, so that a port another program listens on is
// found taken even when it shares ports.
std::string bindProblem(const ListenerSettings& settings, const std::unique_ptr<Poco::Net::SocketAddress>& bound,
                        uint16_t port)
{
    using Poco::Net::IPAddress;
    const IPAddress::Family wildcard = settings.ipv6 ? IPAddress::IPv6 : IPAddress::IPv4;
    // The port comes from the parameter, not from bound, because the caller passes 0 when the
    // running listener already holds the real one.
    const Poco::Net::SocketAddress address = bound ? Poco::Net::SocketAddress(bound->host(), port)
                                                   : Poco::Net::SocketAddress(IPAddress::wildcard(wildcard), port);
    const int family = address.af();
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("no socket could be made to try it (") + std::strerror(errno) + ")";
    // SO_REUSEADDR lets the trial ignore old connections of the port that linger in TIME_WAIT;
    // without it a free port could look taken.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (family == AF_INET6)
    {
        // Set in both directions, since the system's default can be either. With ipv4 on, an IPv4
        // program on the same port shows up as a conflict too.
        const int only = settings.ipv4 ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    }
    const int result = ::bind(fd, address.addr(), address.length());
    // Saved before close, which may overwrite errno and with it the reason the bind failed.
    const int error = errno;
    ::close(fd);
    if (result == 0)
        return std::string();
    const std::string where = bound ? "'" + settings.address + "'" : std::string("all interfaces");
    if (error == EADDRINUSE)
        return "port " + std::to_string(port) + " is in use by another program";
    if (error == EADDRNOTAVAIL && bound)
        return "'" + settings.address + "' is not an address of this machine";
    return "binding " + where + " port " + std::to_string(port) + " fails (" + std::strerror(error) + ")";
}

std::string describe(const ListenerSettings& settings)
{
    if (!settings.address.empty())
        return "only at '" + settings.address + "'";
    if (!settings.ipv6)
        return "over IPv4 only";
    return settings.ipv4 ? "on all addresses" : "over IPv6 only";
}

// The TLS context the start makes, from the configuration with one value
// changed; empty when it can be made.
std::string tlsProblem(const std::string& key, const std::string& value)
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base == nullptr)
        return std::string();
    // The trial works on a private copy, so the configuration in use never holds the untried
    // value. The AutoPtr frees the copy on every return.
    Poco::AutoPtr<Poco::Util::MapConfiguration> view(new Poco::Util::MapConfiguration);
    Poco::Util::AbstractConfiguration::Keys keys;
    const std::string section = kTLSPrefix.substr(0, kTLSPrefix.size() - 1);
    // keys() names just the direct children, so a stack walks the section:
    // invalidCertificateHandler is pushed with its full path, and its child name is found when
    // that path is popped.
    std::vector<std::string> pending{section};
    while (!pending.empty())
    {
        const std::string at = pending.back();
        pending.pop_back();
        keys.clear();
        base->m_config.keys(at, keys);
        if (keys.empty() && base->m_config.has(at))
            view->setString(at, base->m_config.getRawString(at));
        for (const std::string& child : keys)
            pending.push_back(at + "." + child);
    }
    // Set after the copy, so the new value wins over the stored one. An empty key tries the
    // settings as they stand.
    if (!key.empty())
        view->setString(key, value);
    const std::string prefix = kTLSPrefix;
    try
    {
        Poco::Net::Context::Params params;
        params.privateKeyFile = view->getString(prefix + "privateKeyFile", "");
        params.certificateFile = view->getString(prefix + "certificateFile", params.privateKeyFile);
        params.caLocation = view->getString(prefix + "caConfig", "");
        params.verificationMode =
            Poco::Net::Utility::convertVerificationMode(view->getString(prefix + "verificationMode", "relaxed"));
        params.verificationDepth = view->getInt(prefix + "verificationDepth", 9);
        params.loadDefaultCAs = view->getBool(prefix + "loadDefaultCAFile", false);
        params.cipherList = view->getString(prefix + "cipherList", "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        // Both spellings are read. cypherList wins when present, because the value of cipherList
        // is only its fallback here.
        params.cipherList = view->getString(prefix + "cypherList", params.cipherList);
        params.dhParamsFile = view->getString(prefix + "dhParamsFile", "");
        params.ecdhCurve = view->getString(prefix + "ecdhCurve", "");
        Poco::Net::Context::Usage usage = Poco::Net::Context::SERVER_USE;
        if (view->getBool(prefix + "requireTLSv1_2", false))
            usage = Poco::Net::Context::TLSV1_2_SERVER_USE;
        else if (view->getBool(prefix + "requireTLSv1_1", false))
            usage = Poco::Net::Context::TLSV1_1_SERVER_USE;
        else if (view->getBool(prefix + "requireTLSv1", false))
            usage = Poco::Net::Context::TLSV1_SERVER_USE;
        // Read only so that a value the start's reader refuses is refused here too.
        view->getBool(prefix + "cacheSessions", false);
        view->getBool(prefix + "extendedVerification", false);
        view->getBool(prefix + "preferServerCiphers", false);
        // The trial context is made without a certificate handler, so a wrong name would not show
        // there and is compared with the accepted names by hand.
        const std::string handler =
            view->getString(prefix + "invalidCertificateHandler.name", "RejectCertificateHandler");
        if (handler != "RejectCertificateHandler" && handler != "AcceptCertificateHandler" &&
            handler != "ConsoleCertificateHandler")
            return "there is no certificate handler named '" + handler + "'";
        // The constructor loads the key, certificate and CA files; a failure throws and becomes
        // the text returned by the handler below.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(usage, params);
        // The context keeps the library's own list when none of the given
        // names is a cipher, without a word: asked here.
        if (SSL_CTX_set_cipher_list(context->sslContext(), params.cipherList.c_str()) != 1)
        {
            // OpenSSL keeps errors in a queue per thread. Left there, this one could be taken for
            // the failure of a later TLS call on the same thread.
            Poco::Net::Utility::clearErrorStack();
            return "the cipher list '" + params.cipherList + "' selects no cipher";
        }
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    return std::string();
}

} // namespace

std::unique_ptr<Poco::Net::SocketAddress> parseServerAddress(const std::string& value, uint16_t port, bool& bracketed)
{
    bracketed = false;
    const std::string portText = std::to_string(port);
    try
    {
        return std::make_unique<Poco::Net::SocketAddress>(value + ":" + portText);
    }
    catch (const Poco::Exception&)
    {
    }
    try
    {
        // The brackets keep the colons of an IPv6 literal apart from the one before the port.
        auto address = std::make_unique<Poco::Net::SocketAddress>("[" + value + "]:" + portText);
        bracketed = true;
        return address;
    }
    catch (const Poco::Exception&)
    {
        return nullptr;
    }
}

std::string listenerChangeRefusal(const std::string& key, const std::string& value,
                                  const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& local)
{
    const Poco::Net::IPAddress clientHost = plainHost(client.host());
    const std::string shutOut = "This change would shut out the connection making it: ";

    // The address lists apply at once, to this connection's next request too.
    if (key == kAllowKey || key == kDenyKey)
    {
        // Only the networks that parse count; a list without any is the
        // setting's own to refuse.
        bool usable = false;
        bool listed = false;
        const Poco::StringTokenizer tokens(value, ",",
                                           Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
        for (const std::string& token : tokens)
        {
            try
            {
                const KivIPNetAddress network(token);
                usable = true;
                // Both forms of the client's address are tried, since an entry may be written for
                // the IPv4 address or for its mapped form. One match is enough.
                listed = listed || network.matches(clientHost) || network.matches(client.host());
            }
            catch (const Poco::Exception&)
            {
            }
        }
        if (!usable)
            return std::string();
        // The two lists read listed in opposite ways: a missing match refuses an allow list, a
        // match refuses a deny list.
        if (key == kAllowKey && !listed)
            return shutOut + "the allow list does not hold its address " + clientHost.toString();
        if (key == kDenyKey && listed)
            return shutOut + "the deny list holds its address " + clientHost.toString();
        return std::string();
    }

    const bool tlsKey = key.compare(0, kTLSPrefix.size(), kTLSPrefix) == 0;
    if (tlsKey)
    {
        // Tried even while the server runs without TLS, since this branch does not look at
        // Server.Secure.
        const std::string problem = tlsProblem(key, value);
        return problem.empty() ? problem : "The server could not make its TLS context with this value: " + problem;
    }

    if (key != kAddressKey && key != kPortKey && key != kSecureKey && key != kIPv4Key && key != kIPv6Key)
        return std::string();

    const ListenerSettings before = currentSettings();
    ListenerSettings after = before;
    if (key == kAddressKey)
        after.address = Poco::trim(value);
    else if (key == kPortKey)
    {
        long long number = 0;
        try
        {
            number = stringToBitrate(value.c_str());
        }
        catch (const std::exception&)
        {
            return std::string();
        }
        if (number < 0)
            return std::string();
        // The limit also guards the cast in effectivePort, which keeps 16 bits: 65616 would turn
        // into 80.
        if (number > 65535)
            return "Port " + value + " is no port: give 1 to 65535, or 0 for 443 (80 without " + kSecureKey + ")";
        ConfigEntry* entry = KivBaseConfig::getConfigEntry(kPortKey);
        // A port at its default counts as 0, so the TLS switch decides. With a default of 443 and
        // TLS off, giving 443 therefore ends as port 80.
        const bool atDefault = entry != nullptr && std::to_string(number) == entry->defaultValueStr();
        after.port = atDefault ? 0 : static_cast<unsigned long>(number);
    }
    else
    {
        bool flag = false;
        if (!Poco::NumberParser::tryParseBool(value, flag))
            return std::string();
        if (key == kSecureKey)
            after.secure = flag;
        else if (key == kIPv4Key)
            after.ipv4 = flag;
        else
            after.ipv6 = flag;
    }

    // Taken after the change is applied: switching secure with port 0 moves the port too, and the
    // new one gets tried.
    const uint16_t port = after.effectivePort();
    bool bracketed = false;
    std::unique_ptr<Poco::Net::SocketAddress> bound;
    if (!after.address.empty())
    {
        bound = parseServerAddress(after.address, port, bracketed);
        if (!bound)
            return "The server could not start with " + std::string(kAddressKey) + " '" + after.address +
                   "': it is no address";
        // A SocketAddress can also stand for a Unix socket path, which parses but is no IP address
        // to listen on.
        if (bound->family() != Poco::Net::SocketAddress::IPv4 && bound->family() != Poco::Net::SocketAddress::IPv6)
            return "The server could not start with " + std::string(kAddressKey) + " '" + after.address +
                   "': its address family is not supported";
    }
    // The running listener holds its own port (the one it reports, which is
    // also the local port of the connections it accepted): only the address
    // is tried there, on a port of the system's choice.
    const bool ownPort = port == local.port() || port == WebSocketServer::listeningPort();
    const std::string problem = bindProblem(after, bound, ownPort ? 0 : port);
    if (!problem.empty())
        return "The server could not start listening with this value: " + problem;
    if (after.secure && !before.secure)
    {
        const std::string tls = tlsProblem(std::string(), std::string());
        if (!tls.empty())
            return "The server could not make its TLS context with these settings: " + tls;
    }

    const Poco::Net::IPAddress localHost = plainHost(local.host());
    std::unique_ptr<Poco::Net::SocketAddress> boundBefore;
    if (!before.address.empty())
        boundBefore = parseServerAddress(before.address, before.effectivePort(), bracketed);
    // A stored address that does not parse also leaves boundBefore null, which serves would read
    // as the wildcard; the first condition keeps the two apart. A connection the stored settings
    // would not serve either does not block the change.
    if ((before.address.empty() || boundBefore) && serves(before, boundBefore, localHost) &&
        !serves(after, bound, localHost))
        return shutOut + "after a restart the server would listen " + describe(after) +
               ", and it reached the server at " + localHost.toString() + " over " + familyName(localHost);
    return std::string();
}

} // namespace kiv
