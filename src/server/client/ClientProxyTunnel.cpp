// The client proxy's tunnel: taking the client's tunnel WebSocket over as a
// tunnel end, and dropping it again.
#include "ClientProxy.h"

#include "ClientHub.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivTunnelClientInterface.h"
#include "KivTunnelConfig.h"
#include "KivTunnelInterface.h"
#include "KivWebSocket.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"

#include <Poco/Message.h>

namespace kiv {

namespace {

bool validPort(int port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

bool ClientProxy::addTunnelSocket(KivWebSocket* socket, std::string uri)
{
    if (socket == nullptr)
    {
        compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_ERROR, id() + ": Attempted to add 'NULL' Socket to ClientProxy");
        return false;
    }
    std::string clientId;
    std::string tunnelId;
    int type = -1;
    int serverPort = 0;
    int clientPort = 0;
    if (!parseTunnelWebSocketURI(uri, clientId, type, tunnelId, serverPort, clientPort))
        return false;
    // A tunnel joins only the client named in its path.
    if (clientId != id())
    {
        KivLogger::error(id() + ": Tunnel request for client '" + clientId + "' refused");
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Received tunnel request " + uri);
    if (hasTunnel())
    {
        compLog(KIV_COMP_VH, Poco::Message::PRIO_ERROR, id() + ": Tunnel interface already connected to ClientProxy");
        return false;
    }
    // The tunnel exists for USB forwarding only: with it off, nobody may
    // reach this machine's loopback through a client's WebSocket.
    if (!s_bTunnelEnabled.get() || !g_bVirtualHereCurrentlyEnabled.load())
    {
        compLog(KIV_COMP_VH, Poco::Message::PRIO_ERROR, id() + ": Tunnel connections are disabled, ignoring");
        return false;
    }
    if (!m_guestInvite.isNull() && !s_bTunnelAllowGuestConnection.get())
    {
        compLog(KIV_COMP_VH, Poco::Message::PRIO_ERROR, id() + ": Guest tunnel connections are not allowed");
        return false;
    }
    // Only the client end is served: the server end would let a client open
    // connections to any local port, and the USB server mode it belongs to
    // never runs in this server.
    if (type != 0)
    {
        compLog(KIV_COMP_VH, Poco::Message::PRIO_ERROR, id() + ": Unsupported tunnel type, ignoring");
        return false;
    }
    // The listener may take only the port the USB forwarding client program
    // is pointed at, never one a client picks.
    if (!validPort(clientPort) || clientPort != s_iVirtualHereClientPortNumber.get() ||
        serverPort != s_iVirtualHereServerPortNumber.get())
    {
        compLog(KIV_COMP_VH, Poco::Message::PRIO_ERROR,
                id() + ": Tunnel ports " + std::to_string(serverPort) + "/" + std::to_string(clientPort) +
                    " are not the configured ones, ignoring");
        return false;
    }
    KivTunnelInterface* tunnel = new KivTunnelClientInterface(clientId, tunnelId, clientPort, socket);
    {
        KivScopedLock lock(&m_tunnelMutex);
        m_tunnel = tunnel;
    }
    if (g_bVirtualHereCurrentlyEnabled.load())
        VHSupport::startVHClient();
    return true;
}

bool ClientProxy::hasTunnel()
{
    KivScopedLock lock(&m_tunnelMutex);
    return m_tunnel != nullptr;
}

void ClientProxy::disconnectTunnel()
{
    // Called by the hub, often under its client list: the tunnel is only
    // asked to stop here, and joined by the proxy's own thread.
    KivScopedLock lock(&m_tunnelMutex);
    KivTunnelInterface* tunnel = m_tunnel;
    if (tunnel == nullptr)
        return;
    m_tunnel = nullptr;
    KIV_DEBUG(id() + ": Disconnecting tunnel interface " + tunnel->id());
    tunnel->requestStop();
    m_retiredTunnels.push_back(tunnel);
}

void ClientProxy::reapRetiredTunnels()
{
    std::list<KivTunnelInterface*> retired;
    {
        KivScopedLock lock(&m_tunnelMutex);
        retired.swap(m_retiredTunnels);
    }
    for (KivTunnelInterface* tunnel : retired)
    {
        KIV_DEBUG(id() + ": Deleting tunnel interface " + tunnel->id());
        delete tunnel;
    }
}

void ClientProxy::releaseTunnel()
{
    disconnectTunnel();
    reapRetiredTunnels();
}

bool ClientProxy::usbForwardingInUse(const ClientProxy* leaving)
{
    return ClientHub::get().anyClient([leaving](ClientProxy* proxy) {
        return proxy != leaving && (proxy->m_hasKBMAccess.load() || proxy->hasTunnel());
    });
}

void ClientProxy::releaseUsbForwarding()
{
    // The hub drops a leaving controller's tunnel (with its keyboard and
    // mouse) before the proxy ends, so the program's use is judged by the
    // clients that remain: none holding keyboard and mouse, none holding a
    // tunnel.
    if (!g_bVirtualHereCurrentlyEnabled.load() || usbForwardingInUse(this))
        return;
    const int state = VHSupport::integrationState();
    if (state == 1 || state == 2 || !VHSupport::checkVHClientRunning())
        return;
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": No client holds keyboard and mouse, stopping the USB forwarding client");
    VHSupport::stopVHClient();
}

} // namespace kiv
