#pragma once
// The thread that writes a client's control messages and pings to its
// control WebSocket.

#include "KivEventThread.h"

#include <atomic>
#include <string>

namespace kiv {

class ClientInternalEvent;
class ClientProxy;
class KivWebSocket;

/// Send thread of one client proxy ("<proxy> (CtrlSend)"). Producers on any
/// thread queue control messages and pings; only this thread writes them,
/// one text frame each, in queue order. The socket belongs to the proxy.
class ClientProxySender : public KivEventThread
{
public:
    explicit ClientProxySender(ClientProxy* proxy);
    ~ClientProxySender() override;

    /// Stores the control socket once; false when one is held already.
    bool addCtrlSocket(KivWebSocket* socket);
    /// Takes the event over: queued (true), or released when there is no
    /// socket or the queue is full (false).
    bool addControlMessage(ClientInternalEvent* event);
    void work() override;

    /// Waits until every message queued on any client's sender has been
    /// written (or given up on), at most timeoutMS; true when none is left.
    /// For a process about to end, so that a last message still goes out.
    static bool waitUntilAllSent(int timeoutMS);

    /// The largest text sent in one frame; longer messages are cut.
    static constexpr std::size_t kMaxMessageLength = 33554432;

private:
    /// Writes one queued event and releases it.
    void send(BaseEvent* raw);
    void sendPing();
    void sendFailed();

    ClientProxy* m_proxy;
    std::atomic<KivWebSocket*> m_ctrlSocket{nullptr};
    std::string m_socketAddress = "unconnected";
    /// Set by the first failed write; nothing is written after it.
    bool m_sendFailed = false;
    /// Messages queued on every sender and not yet handled by send().
    static std::atomic<int> s_unsent;
};

} // namespace kiv
