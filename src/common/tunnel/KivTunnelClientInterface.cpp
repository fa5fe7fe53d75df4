#include "KivTunnelClientInterface.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivTunnelClientListener.h"
#include "KivTunnelLog.h"
#include "KivWebSocket.h"

namespace kiv {

KivTunnelClientInterface::KivTunnelClientInterface(std::string clientId, std::string name, int port,
                                                   KivWebSocket* webSocket)
    : KivTunnelInterface(clientId, name, 0, port, webSocket)
{
    m_listener = new KivTunnelClientListener(clientId, name + " (Listen)", this, port);
    if (m_listener->listening())
    {
        startThread(-1);
        m_listener->startThread(-1);
        return;
    }
    vhLog(Poco::Message::PRIO_ERROR, id() + ": Couldn't start listener thread, port blocked ?");
    try
    {
        if (m_webSocket != nullptr)
            m_webSocket->close(false);
    }
    catch (...)
    {
        // The peer learns of the refusal by the close either way.
    }
    prepareStopThread();
}

KivTunnelClientInterface::~KivTunnelClientInterface()
{
    vhLog(Poco::Message::PRIO_DEBUG, "Deleting KivTunnelClientInterface " + id());
    // The relay thread still calls virtual members on its way out: it is
    // joined while this object is whole, before the base's destructor runs.
    delete m_listener;
    m_listener = nullptr;
    stopRelay();
}

void KivTunnelClientInterface::requestStop()
{
    if (m_listener != nullptr)
        m_listener->prepareStopThread();
    KivTunnelInterface::requestStop();
}

bool KivTunnelClientInterface::isConnected()
{
    return m_listener != nullptr && m_listener->listening();
}

} // namespace kiv
