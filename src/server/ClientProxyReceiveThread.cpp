/*
 * Reads frames from a client's control socket and hands the multi-user requests among them to the
 * hub. The loop in work gives each non-empty frame to processMessage, which parses it, maps its
 * type through muEventType and queues a ServerClientProxyMessageEvent. The loop ends on a stop, a
 * negative length or a Poco error, and work then posts CP_SocketError to the proxy. The web socket
 * must be set before work starts, since work loads the pointer once.
 */
#include "ClientProxyReceiveThread.h"

#include "ClientProxy.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivWebSocket.h"
#include "Server.h"
#include "ServerClientProxyMessageEvent.h"

#include <Poco/Exception.h>
#include <Poco/Net/WebSocket.h>

#include <vector>

namespace kiv {

namespace {

/// The hub event of each multi-user request of a client.
KivEvent::KivEventType muEventType(int messageType, bool& known)
{
    // known tells a mapped type from the rest. CP_Timeout in the default branch is a filler that
    // the caller must not use when known is false.
    known = true;
    switch (messageType)
    {
    case KvlCSCom::MU_CLNT_CREATE_INVITE:
        return KivEvent::CP_CreateInvite;
    case KvlCSCom::MU_CLNT_REMOVE_INVITE:
        return KivEvent::CP_RemoveInvite;
    case KvlCSCom::MU_CLNT_REMOVE_ALL_INVITES:
        return KivEvent::CP_RemoveAllInvites;
    case KvlCSCom::MU_CLNT_CONFIRM_INVITE:
        return KivEvent::CP_ConfirmInvite;
    case KvlCSCom::MU_CLNT_KBM_CTRL:
        return KivEvent::CP_Control;
    case KvlCSCom::MU_CLNT_DISCONNECT_CLIENT:
        return KivEvent::CP_Disconnect;
    case KvlCSCom::MU_CLNT_DISCONNECT_GUESTS:
        return KivEvent::CP_DisconnectGuests;
    case KvlCSCom::MU_CLNT_PAUSE_GUESTS:
        return KivEvent::CP_PauseGuests;
    case KvlCSCom::MU_CLNT_START_GUESTS:
        return KivEvent::CP_StartGuests;
    default:
        known = false;
        return KivEvent::CP_Timeout;
    }
}

} // namespace

ClientProxyReceiveThread::ClientProxyReceiveThread(ClientProxy* proxy) : KivThread(false), m_proxy(proxy)
{
    m_id = proxy->id() + ": Receiver";
}

ClientProxyReceiveThread::~ClientProxyReceiveThread()
{
    // Shut down first, so that a read in progress returns and the loop can see the stop.
    shutdownSockets();
    stopThread(true, false);
}

bool ClientProxyReceiveThread::addWebClientCtrlSocket(KivWebSocket* socket)
{
    // The exchange succeeds while the pointer is still null, so the first socket stays and a
    // second call returns false.
    KivWebSocket* expected = nullptr;
    if (!m_socket.compare_exchange_strong(expected, socket))
        return false;
    m_socketAddress = socket->m_address;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT, id() + ": Added ctrl socket to " + m_socketAddress + " (" + socket->id() + ")");
    return true;
}

bool ClientProxyReceiveThread::addNativeClientCtrlSocket(KivWebSocket* socket)
{
    KivWebSocket* expected = nullptr;
    return m_nativeSocket.compare_exchange_strong(expected, socket);
}

void ClientProxyReceiveThread::shutdownSockets()
{
    KivWebSocket* socket = m_socket.load();
    if (socket == nullptr || socket->m_closed.load())
        return;
    try
    {
        // Ends a read that is blocked in the kernel, without freeing the
        // socket, which belongs to the proxy.
        socket->m_socket->shutdownReceive();
    }
    catch (const Poco::Exception&)
    {
    }
}

void ClientProxyReceiveThread::processMessage(const std::string& text)
{
    // A message that can't be parsed is logged and dropped; the connection goes on.
    try
    {
        KivMessage message(text);
        bool known = false;
        const KivEvent::KivEventType type = muEventType(message.getMsgType(), known);
        if (!known)
        {
            KIV_TRACE(m_proxy->id() + ": Ignoring message type " + std::to_string(message.getMsgType()));
            return;
        }
        Server::getServer()->addEvent(new ServerClientProxyMessageEvent(type, m_proxy->id(), m_proxy, message));
    }
    catch (const Poco::Exception& error)
    {
        KIV_DEBUG(m_proxy->id() + ": Unreadable client message: " + error.displayText());
    }
}

void ClientProxyReceiveThread::work()
{
    std::vector<char> buffer(64 * 1024);
    KivWebSocket* socket = m_socket.load();
    while (socket != nullptr && (m_state.load() & THREAD_RUNNING) != 0)
    {
        bool timedOut = false;
        int length = -1;
        try
        {
            length = receiveFrameOrTimeout(*socket, buffer.data(), static_cast<int>(buffer.size()), timedOut);
        }
        catch (const Poco::Exception& error)
        {
            KIV_DEBUG(id() + ": " + error.displayText());
            length = -1;
        }
        // A timeout is no error: the loop goes round to look at THREAD_RUNNING again.
        if (timedOut)
            continue;
        if (length < 0)
            break;
        if (length > 0)
            processMessage(std::string(buffer.data(), static_cast<std::size_t>(length)));
    }
    // Posted on each normal way out of the loop, also after a stop or when no socket was set.
    m_proxy->addEvent(new ClientInternalEvent(KivEvent::CP_SocketError, -1));
}

} // namespace kiv
