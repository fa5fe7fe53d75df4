#pragma once
// The frame of a thread that reads one web socket.

#include "KivMutex.h"
#include "KivThread.h"

#include <atomic>

namespace kiv {

class KivWebSocket;

/// Receive frame: the subclass's work() reads m_socket until m_stopReceive is
/// set or the state loses its running bit. The socket is stored once, under
/// m_socketMutex; the thread does not own it.
class KivReceiveThread : public KivThread
{
public:
    KivReceiveThread();
    ~KivReceiveThread() override = default;

    using KivThread::stopThread;
    /// Requests the stop of the receive loop and joins without limit.
    virtual void stopThread();
    /// Stores the socket when none is stored yet; false keeps the first one.
    virtual bool addSocket(KivWebSocket* socket);

    KivWebSocket* socket();
    bool stopReceive() const { return m_stopReceive.load(std::memory_order_acquire); }

protected:
    KivWebSocket* m_socket;
    std::atomic<bool> m_stopReceive;
    KivMutex m_socketMutex;
};

} // namespace kiv
