/*
 * Keeps a list of networks parsed from comma-separated text and tells whether a client address
 * lies in one of them. Each IPv4 entry is stored with an IPv6 twin, so a client that arrives as an
 * IPv4-mapped IPv6 address is matched too. Answers are remembered in four bounded caches, by
 * address family and by outcome, and a remembered answer skips both the scan and the log line. One
 * mutex guards the entries, the name and the caches; log lines are written after it is released.
 */
#include "KivIPNetAddressList.h"

#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <cstring>
#include <utility>

namespace kiv {

namespace {

const uint64_t s_listComponents = KIV_COMP_AUTH | KIV_COMP_NET;

enum class LineLevel
{
    Notice,
    Warning,
    Critical
};

/// Lines of the lists are lifted to information with the component prefix
/// when AUTH or NET is watched; otherwise they keep their own level.
void writeListLine(LineLevel level, const std::string& text)
{
    // Lifting replaces the level for all three kinds of line, so a critical line also appears as
    // information while either component is watched.
    if (compDebugLifted(s_listComponents))
    {
        KivLogger::information(KivCompToken::lookupNames(s_listComponents, false) + ":" + text);
        return;
    }
    switch (level)
    {
    case LineLevel::Notice:
        KivLogger::notice(text);
        break;
    case LineLevel::Warning:
        KivLogger::warning(text);
        break;
    case LineLevel::Critical:
        KivLogger::critical(text);
        break;
    }
}

/// What a token that is no network stands for in the list.
KivIPNetAddress placeholderEntry()
{
    return KivIPNetAddress("0.0.0.0/32");
}

// N must be the length of the address in bytes, 4 for IPv4 and 16 for IPv6, because exactly N
// bytes are copied from it.
template <std::size_t N>
std::array<uint8_t, N> rawBytes(const Poco::Net::IPAddress& address)
{
    std::array<uint8_t, N> key{};
    std::memcpy(key.data(), address.addr(), N);
    return key;
}

} // namespace

KivIPNetAddress::KivIPNetAddress(const std::string& text) : m_address(), m_mask(), m_prefix(0)
{
    const std::string::size_type slash = text.find('/');
    const std::string addressPart = text.substr(0, slash);
    const std::string prefixPart = slash == std::string::npos ? "0" : text.substr(slash + 1);

    // An unparsable address must not turn into 0.0.0.0: in a deny list that
    // would silently drop the intended block.
    if (!Poco::Net::IPAddress::tryParse(addressPart, m_address))
        throw Poco::InvalidArgumentException("not an IP address", addressPart);

    unsigned prefix = 0;
    if (!Poco::NumberParser::tryParseUnsigned(prefixPart, prefix, ','))
        prefix = 0;
    if (prefix == 0)
        prefix = m_address.family() == Poco::Net::IPAddress::IPv4 ? 32 : 128;
    m_prefix = prefix;
    m_mask = Poco::Net::IPAddress(prefix, m_address.family());
}

bool KivIPNetAddress::matches(const Poco::Net::IPAddress& address) const
{
    // Addresses of different families have different lengths, so they must not reach the byte
    // loop.
    if (address.family() != m_address.family())
        return false;
    const auto* a = static_cast<const uint8_t*>(address.addr());
    const auto* e = static_cast<const uint8_t*>(m_address.addr());
    const auto* m = static_cast<const uint8_t*>(m_mask.addr());
    const std::size_t length = m_address.length();
    for (std::size_t i = 0; i < length; ++i)
        if (((a[i] ^ e[i]) & m[i]) != 0)
            return false;
    return true;
}

std::string KivIPNetAddress::toString() const
{
    std::string text = m_address.toString();
    if (m_prefix != 0)
        text += "/" + std::to_string(m_prefix);
    return text;
}

// Drops the oldest key once the limit is exceeded, by order of insertion and not of last use. The
// set answers lookups and the queue remembers the order, so both must hold the same keys; a key
// already present returns early, or it would be queued twice.
template <std::size_t N>
void KivIPNetAddressList::AnswerCache<N>::insert(const Key& key)
{
    if (!keys.insert(key).second)
        return;
    order.push_back(key);
    if (order.size() > s_cacheLimit)
    {
        keys.erase(order.front());
        order.pop_front();
    }
}

template <std::size_t N>
void KivIPNetAddressList::AnswerCache<N>::clear()
{
    keys.clear();
    order.clear();
}

// Appends to the entries already held. The result is false when at least one token failed, yet the
// other tokens are loaded all the same.
bool KivIPNetAddressList::fromString(const std::string& list, const std::string& name)
{
    // Lines are collected under the lock and written after it, so other threads asking for a match
    // do not wait for the logger.
    std::vector<std::pair<LineLevel, std::string>> lines;
    bool result = true;
    {
        KivScopedLock lock(&m_mutex);
        m_name = name;
        Poco::StringTokenizer tokens(list, ",",
                                     Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
        for (const std::string& token : tokens)
        {
            KivIPNetAddress entry = placeholderEntry();
            try
            {
                entry = KivIPNetAddress(token);
            }
            catch (const Poco::Exception&)
            {
                // A bad token keeps its place as 0.0.0.0/32 and the rest is
                // still read: in a deny list, stopping here would admit every
                // address listed after a typo.
                lines.emplace_back(LineLevel::Critical, m_name + " failed to parse " + token);
                result = false;
            }
            m_entries.push_back(entry);
            lines.emplace_back(LineLevel::Notice, m_name + " added " + entry.toString());
            if (entry.address().family() == Poco::Net::IPAddress::IPv4)
            {
                KivIPNetAddress twin("::ffff:" + entry.address().toString() + "/" +
                                     std::to_string(entry.prefix() + 96));
                m_entries.push_back(twin);
                lines.emplace_back(LineLevel::Notice, m_name + " added converted IPv6 address " + twin.toString());
            }
        }
    }
    for (const auto& line : lines)
        writeListLine(line.first, line.second);
    return result;
}

// Looks in the two caches of the client's family, then scans the entries up to the first match and
// stores the outcome. An empty list matches nothing.
bool KivIPNetAddressList::matches(const Poco::Net::IPAddress& client)
{
    const bool isV4 = client.family() == Poco::Net::IPAddress::IPv4;
    std::string name;
    bool found = false;
    {
        KivScopedLock lock(&m_mutex);
        if (isV4)
        {
            const auto key = rawBytes<4>(client);
            if (m_foundV4.contains(key))
                return true;
            if (m_notFoundV4.contains(key))
                return false;
        }
        else
        {
            const auto key = rawBytes<16>(client);
            if (m_foundV6.contains(key))
                return true;
            if (m_notFoundV6.contains(key))
                return false;
        }

        for (const KivIPNetAddress& entry : m_entries)
        {
            if (entry.matches(client))
            {
                found = true;
                break;
            }
        }

        // Stored under the same lock as the scan, so no change of the entries can come between an
        // answer and its place in the cache.
        if (isV4)
            (found ? m_foundV4 : m_notFoundV4).insert(rawBytes<4>(client));
        else
            (found ? m_foundV6 : m_notFoundV6).insert(rawBytes<16>(client));
        // Copied so that the log lines below can use the name without the lock.
        name = m_name;
    }

    if (!found)
        writeListLine(LineLevel::Warning, name + ": Address not found " + client.toString());
    else if (isV4)
        writeListLine(LineLevel::Warning, name + ": Address found " + client.toString());
    else
        writeListLine(LineLevel::Warning, name + ": Address (IPv6) found " + client.toString());
    return found;
}

bool KivIPNetAddressList::empty() const
{
    KivScopedLock lock(&m_mutex);
    return m_entries.empty();
}

std::string KivIPNetAddressList::toString() const
{
    KivScopedLock lock(&m_mutex);
    std::string text;
    for (const KivIPNetAddress& entry : m_entries)
    {
        if (!text.empty())
            text += ",";
        text += entry.toString();
    }
    return text;
}

// The caches go together with the entries they were computed from; otherwise addresses of the old
// list would still be found. The name stays.
void KivIPNetAddressList::clean()
{
    KivScopedLock lock(&m_mutex);
    m_foundV4.clear();
    m_notFoundV4.clear();
    m_foundV6.clear();
    m_notFoundV6.clear();
    m_entries.clear();
}

// Takes over the other list's entries, leaving that list without any, so a new list can be built
// aside while this one goes on answering.
void KivIPNetAddressList::replaceWith(KivIPNetAddressList& other)
{
    // Without this test, a list given to itself would take out its entries and then clear its own
    // caches for nothing.
    if (&other == this)
        return;
    std::vector<KivIPNetAddress> entries;
    std::string name;
    {
        // The two locks are held one after the other, never together, so two lists replaced with
        // each other by two threads cannot deadlock.
        KivScopedLock lock(&other.m_mutex);
        entries.swap(other.m_entries);
        name = other.m_name;
    }
    KivScopedLock lock(&m_mutex);
    // Remembered answers belong to the old entries and are dropped under the same lock as the
    // swap, so no caller sees new entries with old answers.
    m_foundV4.clear();
    m_notFoundV4.clear();
    m_foundV6.clear();
    m_notFoundV6.clear();
    m_entries.swap(entries);
    // A source without a name leaves this list's name as it was.
    if (!name.empty())
        m_name = name;
}

std::string KivIPNetAddressList::name() const
{
    // The name is copied while locked, as fromString or replaceWith may change it from another
    // thread.
    KivScopedLock lock(&m_mutex);
    return m_name;
}

} // namespace kiv
