/*
 * Carries one client's control messages from the threads that queue them to its WebSocket.
 * addControlMessage queues an event while a socket is set, work takes the events one by one, and
 * send writes each of them. After a stop, work drains the queue and then clears the socket, so
 * later messages are refused.
 */
#include "ClientProxySender.h"

#include "ClientInternalEventLogged.h"
#include "ClientProxy.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivWebSocket.h"

#include <Poco/Exception.h>

namespace kiv {

ClientProxySender::ClientProxySender(ClientProxy* proxy) : m_proxy(proxy)
{
    m_id = proxy->id() + ": Sender";
}

ClientProxySender::~ClientProxySender()
{
    stopThread();
}

bool ClientProxySender::addCtrlSocket(KivWebSocket* socket)
{
    KivWebSocket* expected = nullptr;
    if (!m_socket.compare_exchange_strong(expected, socket))
        return false;
    m_socketAddress = socket->m_address;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT, id() + ": Added ctrl socket to " + m_socketAddress + ", (" + socket->id() + ")");
    return true;
}

bool ClientProxySender::addControlMessage(ClientInternalEventLogged* event)
{
    if (m_socket.load() == nullptr)
    {
        event->release();
        return false;
    }
    return addEvent(event);
}

// The event is released here in any case, also when it has another type, the socket is gone or the
// write fails; a failed message is not sent again.
void ClientProxySender::send(BaseEvent* raw)
{
    auto* message = dynamic_cast<ClientInternalEventLogged*>(raw);
    KivWebSocket* socket = m_socket.load();
    if (message != nullptr && socket != nullptr)
    {
        if (message->m_logMessage)
            KIV_DEBUG(m_proxy->id() + ": Sending " + message->m_messageName + ": " + message->m_messageText);
        try
        {
            if (socket->sendFrame(message->m_messageText.data(), static_cast<int>(message->m_messageText.size())) < 0)
                KIV_DEBUG(m_proxy->id() + ": Can't send " + message->m_messageName + ", socket closed");
        }
        catch (const Poco::Exception& error)
        {
            KIV_DEBUG(m_proxy->id() + ": Error sending " + message->m_messageName + ": " + error.displayText());
        }
    }
    raw->release();
}

void ClientProxySender::work()
{
    while (BaseEvent* raw = takeEvent())
        send(raw);
    // A stop must not swallow what was queued before it, such as the
    // disconnect message that told the client why it is being stopped.
    BaseEvent* raw = nullptr;
    std::size_t remaining = 0;
    // A null from takeEvent ends the loop above; here null entries are skipped, so messages queued
    // behind one still go out.
    while (m_eventQueue.takeFront(raw, remaining))
        if (raw != nullptr)
            send(raw);
    // Once stopped, nothing more is accepted.
    m_socket.store(nullptr);
}

} // namespace kiv
