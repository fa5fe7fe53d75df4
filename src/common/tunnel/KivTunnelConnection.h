#pragma once
// One local TCP connection carried by a tunnel.

#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <string>

namespace kiv {

/// A local connection of a tunnel with its id on the wire and its counters.
/// Owned by one tunnel; only that tunnel's relay thread uses it once it is in
/// the connection table. Destroying it logs the counters and closes the socket.
struct KivTunnelConnection
{
    KivTunnelConnection(const Poco::Net::StreamSocket& socket, uint32_t id, const std::string& name);
    ~KivTunnelConnection();
    KivTunnelConnection(const KivTunnelConnection&) = delete;
    KivTunnelConnection& operator=(const KivTunnelConnection&) = delete;

    Poco::Net::StreamSocket m_socket;
    uint32_t m_id;
    std::string m_name;
    uint64_t m_packetsSent = 0;
    uint64_t m_bytesSent = 0;
    uint64_t m_packetsReceived = 0;
    uint64_t m_bytesReceived = 0;
};

} // namespace kiv
