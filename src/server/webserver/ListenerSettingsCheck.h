#pragma once
// The checks a change of the listener's settings passes before it is made:
// the settings that decide what the next start binds (address, port, TLS on
// or off, IPv4, IPv6) are tried with a throwaway socket bound as the start
// binds, the TLS settings the start loads are tried by making a context from
// them, and a change that would shut out the connection making it (the
// address lists, or an address or IP version that connection does not use)
// is refused.

#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

/// "Server.Address" as the start reads it: value + ":" + port, else the value
/// as an IPv6 literal in brackets. Null when neither parses; bracketed tells
/// which form parsed.
std::unique_ptr<Poco::Net::SocketAddress> parseServerAddress(const std::string& value, uint16_t port, bool& bracketed);

/// Why the change of key to value would keep the next start from listening,
/// or would shut out the connection making it (client and local are that
/// connection's ends); empty when the change may go ahead or concerns none of these
/// settings. A value the setting itself would refuse (a port that is no
/// number, a switch that is no boolean) is left to the setting.
std::string listenerChangeRefusal(const std::string& key, const std::string& value,
                                  const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& local);

} // namespace kiv
