/*
 * Queues a client's outgoing control messages and writes them from one thread. addControlMessage()
 * counts an event in the shared s_unsent and queues it, work() takes it out, and send() writes it,
 * releases it and counts it down again. The first failed write goes through sendFailed(), which
 * tells the proxy and asks this thread to stop; later events are then released unwritten. A socket
 * has to be added before messages are, since without one they are refused.
 */
#include "ClientProxySender.h"

#include "ClientInternalEventLogged.h"
#include "ClientPingEvent.h"
#include "ClientProxy.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "KivWebSocket.h"
#include "KvlCSCom.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#define KIV_CP_FILE 113

namespace kiv {

std::atomic<int> ClientProxySender::s_unsent{0};

ClientProxySender::ClientProxySender(ClientProxy* proxy) : m_proxy(proxy)
{
    m_id = proxy->id() + " (CtrlSend)";
}

ClientProxySender::~ClientProxySender()
{
    // Stopped here and not left to a base class: once this destructor is done, the members that
    // work() and send() use are gone.
    stopThread();
}

bool ClientProxySender::addCtrlSocket(KivWebSocket* socket)
{
    // The exchange succeeds only while the pointer is still null, so of two callers racing to add
    // a socket one wins and the other gets false, with the first socket kept. The socket must not
    // be null, as its address is read next.
    KivWebSocket* expected = nullptr;
    if (!m_ctrlSocket.compare_exchange_strong(expected, socket))
        return false;
    m_socketAddress = socket->m_address;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT, id() + ": Added ctrl socket to " + m_socketAddress + ", (" + socket->id() + ")");
    return true;
}

bool ClientProxySender::addControlMessage(ClientInternalEvent* event)
{
    if (m_ctrlSocket.load() == nullptr)
    {
        // The caller has handed the event over, so it is released on this path as well.
        event->release();
        return false;
    }
    // Counted before it is queued: the sender may take it at once.
    s_unsent.fetch_add(1, std::memory_order_acq_rel);
    if (addEvent(event))
        return true;
    s_unsent.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

bool ClientProxySender::waitUntilAllSent(int timeoutMS)
{
    // A zero or negative time-out becomes a deadline of now: the count is looked at once and the
    // call returns without sleeping. Otherwise the wait can overrun by about one 10 ms sleep, so
    // 25 may take some 30 ms.
    const uint64_t deadline = getTickCount() + static_cast<uint64_t>(timeoutMS > 0 ? timeoutMS : 0);
    while (s_unsent.load(std::memory_order_acquire) > 0)
    {
        if (getTickCount() >= deadline)
            return false;
        sleepMS(10);
    }
    return true;
}

void ClientProxySender::sendFailed()
{
    // A plain bool is enough because send() and sendPing() run on the sender thread only, and they
    // are the only callers.
    m_sendFailed = true;
    // A write that fails on a connection the client had not closed means
    // the connection is gone.
    KivWebSocket* socket = m_ctrlSocket.load();
    if (socket == nullptr || !socket->m_shutDown.load())
        m_proxy->m_connectionLost.store(true);
    m_proxy->addEvent(new ClientInternalEvent(KivEvent::CP_SocketError, -1));
    requestStopIfActive();
}

void ClientProxySender::sendPing()
{
    char text[60];
    // Only the low 32 bits of the tick are sent, so the value wraps: 4294967296 goes out as 0.
    // Whoever compares it with a later tick has to allow for that.
    const unsigned long long tick = static_cast<uint32_t>(getTickCount());
    std::snprintf(text, sizeof(text), "{\"type\":%d,\"%s\":%lld}", static_cast<int>(KvlCSCom::SVR_CLNT_PING),
                  KvlCSCom::KIV_SVR_CLNT_PING_TS.c_str(), static_cast<long long>(tick));
    try
    {
        m_ctrlSocket.load()->sendFrame(text, static_cast<int>(std::strlen(text)));
    }
    catch (const std::exception& error)
    {
        // A ping that cannot be written means the connection is gone.
        KIV_DEBUG(id() + ": Caught: " + error.what() + " on ctrl socket while sending ping");
        sendFailed();
    }
}

void ClientProxySender::send(BaseEvent* raw)
{
    auto* event = dynamic_cast<ClientInternalEvent*>(raw);
    KivWebSocket* socket = m_ctrlSocket.load();
    // An event of another kind, a missing socket or an earlier failure skips the write but still
    // reaches the release and the count below.
    if (event != nullptr && socket != nullptr && !m_sendFailed)
    {
        if (event->m_type == KivEvent::PingFrame)
            sendPing();
        else if (auto* message = dynamic_cast<ClientInternalEventLogged*>(event))
        {
            if (message->m_logMessage)
                KIV_DEBUG(id() + ": Sending " + message->m_messageText);
            std::size_t length = message->m_messageText.size();
            // The cut length is also what the result is compared with, so a text of 33554440 bytes
            // loses its last 8 and still counts as sent in full. The limit also keeps the cast to
            // int in range.
            if (length > kMaxMessageLength)
            {
                KivLogger::critical("Message too long: " + std::to_string(length) +
                                    " chars, message : " + message->m_messageText);
                length = kMaxMessageLength;
            }
            // Cleared first, so that a nonzero value after the call comes from this write and not
            // from an earlier one.
            errno = 0;
            int sent = 0;
            // Poco::TimeoutException derives from Poco::Exception, so its handler has to stand
            // first. The last handler keeps other exceptions from leaving the thread and skipping
            // the release.
            try
            {
                sent = socket->sendFrame(message->m_messageText.data(), static_cast<int>(length));
            }
            catch (const Poco::TimeoutException& error)
            {
                KivLogger::warning(id() + ": Sending timeout " + error.displayText() + " on ctrl socket");
                sendFailed();
            }
            catch (const Poco::Exception& error)
            {
                KIV_DEBUG(id() + ": Caught: " + error.displayText() + " on ctrl socket");
                sendFailed();
            }
            catch (...)
            {
                KIV_DEBUG(id() + ": Caught exception on ctrl socket");
                sendFailed();
            }
            if (sent != static_cast<int>(length))
            {
                const int error = errno;
                if (error == 0 && sent < 0)
                    KIV_DEBUG(id() + ": Failed to send '" + message->m_messageName + "'");
                else if (error == 0)
                    KIV_DEBUG(id() + ": Failed to send '" + message->m_messageName + "', sent " + std::to_string(sent) +
                              " bytes of " + std::to_string(length));
                else
                    KIV_DEBUG(id() + ": Failed to send '" + message->m_messageName + "', '" + std::strerror(error) +
                              "'");
                sendFailed();
            }
            else
                KIV_TRACE(id() + ": Sent '" + message->m_messageName + "' successfully");
        }
        else
            KivLogger::error(id() + ": Unhandled event " + std::to_string(event->m_type) + ", " +
                             KivEvent::toString(event->m_type) + " at 195");
    }
    raw->release();
    // Counted down only after the write, so waitUntilAllSent() cannot see zero while a frame is
    // still being written.
    s_unsent.fetch_sub(1, std::memory_order_acq_rel);
}

void ClientProxySender::work()
{
    while (BaseEvent* raw = takeEvent())
    {
        KIV_CHECKPOINT(this);
        send(raw);
    }
    // What was queued before the stop, such as the message that tells the
    // client why it is disconnected, still goes out while the socket is open.
    BaseEvent* raw = nullptr;
    std::size_t remaining = 0;
    // After a failed write they are only released (send writes nothing then).
    while (m_eventQueue.takeFront(raw, remaining))
        if (raw != nullptr)
            send(raw);
    KIV_TRACE(id() + ": Exiting");
}

} // namespace kiv
