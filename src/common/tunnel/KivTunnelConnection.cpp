/*
 * Keeps a tunnel's local socket together with its counters, which are logged when the connection
 * is destroyed.
 */
#include "KivTunnelConnection.h"

#include "KivLogger.h"

namespace kiv {

KivTunnelConnection::KivTunnelConnection(const Poco::Net::StreamSocket& socket, uint32_t id, const std::string& name)
    : m_socket(socket), m_id(id), m_name(name)
{
}

KivTunnelConnection::~KivTunnelConnection()
{
    const std::string tag = m_name + "-con-" + std::to_string(m_id);
    KIV_DEBUG(tag + ": Packet/Bytes received " + std::to_string(m_packetsReceived) + "/" +
              std::to_string(m_bytesReceived));
    KIV_DEBUG(tag + ": Packet/Bytes sent " + std::to_string(m_packetsSent) + "/" + std::to_string(m_bytesSent));
    try
    {
        // Copies of a Poco socket share one descriptor, so this closes it for any copy still held
        // elsewhere.
        m_socket.close();
    }
    catch (...)
    {
        // Closing a socket that already failed has nothing left to report.
    }
}

} // namespace kiv
