#pragma once
// The listener of a client tunnel end: accepts connections on 127.0.0.1 at
// the end's port, numbers them process-wide and hands them to the end.

#include "KivThread.h"

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

class KivTunnelClientInterface;

/// Accept loop of one client end, on a thread named after the tunnel with
/// " (Listen)". Binds and listens in its constructor (the owner's thread);
/// only its own thread accepts; the destructor stops, joins and closes.
class KivTunnelClientListener : public KivThread
{
public:
    KivTunnelClientListener(std::string clientId, std::string name, KivTunnelClientInterface* tunnel, int port);
    ~KivTunnelClientListener() override;

    void work() override;
    /// True while the listening socket exists.
    bool listening() const { return m_listening.load(); }

    /// Next connection id of every client end of the process.
    static std::atomic<int32_t> s_tunnelIDCount;

private:
    int m_port;
    Poco::Net::ServerSocket* m_serverSocket = nullptr;
    std::string m_name;
    std::string m_clientId;
    KivTunnelClientInterface* m_tunnel;
    std::atomic<bool> m_listening{false};
};

} // namespace kiv
