#pragma once
// Networks given as text ("address" or "address/prefix", IPv4 or IPv6) and
// named lists of them, filled from the allow-list and deny-list settings, with
// a membership test that remembers its answer per client address.

#include "KivMutex.h"

#include <Poco/Net/IPAddress.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace kiv {

/// One network: the address as written (host bits stay), its prefix length and
/// the mask made from it. Immutable once constructed; safe to share.
class KivIPNetAddress
{
public:
    /// Parses "address[/prefix]". A missing or unparsable prefix, or 0, means
    /// the family's full width. Throws Poco::InvalidArgumentException when the
    /// address does not parse or the prefix is wider than the family allows.
    explicit KivIPNetAddress(const std::string& text);

    /// Same family and equal under the mask.
    bool matches(const Poco::Net::IPAddress& address) const;
    /// POCO's text of the address, "/" and the prefix.
    std::string toString() const;

    const Poco::Net::IPAddress& address() const { return m_address; }
    const Poco::Net::IPAddress& mask() const { return m_mask; }
    unsigned int prefix() const { return m_prefix; }

private:
    Poco::Net::IPAddress m_address;
    Poco::Net::IPAddress m_mask;
    unsigned int m_prefix;
};

/// A named list of networks; each IPv4 entry is followed by its IPv4-mapped
/// IPv6 twin. matches() may run on any thread at the same time as fromString
/// and clean: one lock guards the entries and the answer caches.
class KivIPNetAddressList
{
public:
    /// Most client addresses kept per answer cache; the oldest is dropped
    /// first, so a stream of fresh addresses cannot grow memory without limit.
    static constexpr std::size_t s_cacheLimit = 4096;

    KivIPNetAddressList() = default;
    KivIPNetAddressList(const KivIPNetAddressList&) = delete;
    KivIPNetAddressList& operator=(const KivIPNetAddressList&) = delete;

    /// Stores the name and appends the comma-separated networks of list. A
    /// token that fails to parse is logged, stands as 0.0.0.0/32 (with its
    /// twin) and makes the result false; the tokens after it are still read.
    /// Refilling a list takes a clean() first.
    bool fromString(const std::string& list, const std::string& name);
    /// Membership; the first answer per client address is logged and cached.
    bool matches(const Poco::Net::IPAddress& client);
    /// Every entry's toString, in list order, joined by ",".
    std::string toString() const;
    /// True when the list holds no entry (cheap: for every request).
    bool empty() const;
    /// Removes every entry and empties the four caches; the name stays.
    void clean();

    std::string name() const;
    /// Takes over another list's name and entries in one step under the lock,
    /// so that a reader never sees the list empty between a clean and a refill.
    void replaceWith(KivIPNetAddressList& other);

private:
    template <std::size_t N>
    struct AnswerCache
    {
        using Key = std::array<uint8_t, N>;
        std::set<Key> keys;
        std::deque<Key> order;

        bool contains(const Key& key) const { return keys.count(key) != 0; }
        void insert(const Key& key);
        void clear();
    };

    mutable KivMutex m_mutex;
    std::string m_name;
    std::vector<KivIPNetAddress> m_entries;
    AnswerCache<4> m_foundV4;
    AnswerCache<4> m_notFoundV4;
    AnswerCache<16> m_foundV6;
    AnswerCache<16> m_notFoundV6;
};

} // namespace kiv
