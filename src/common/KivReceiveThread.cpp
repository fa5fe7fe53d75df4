/*
 * Keeps the one web socket that a receive thread reads and stops that thread; the stop state and
 * the flag are both set before the join, so whichever the loop tests first ends it.
 */
#include "KivReceiveThread.h"

#define KIV_CP_FILE 5

namespace kiv {

KivReceiveThread::KivReceiveThread() : KivThread(false), m_socket(nullptr), m_stopReceive(false) {}

void KivReceiveThread::stopThread()
{
    m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
    m_stopReceive.store(true, std::memory_order_release);
    KivThread::stopThread(true, false);
}

bool KivReceiveThread::addSocket(KivWebSocket* socket)
{
    KivScopedLock lock(&m_socketMutex);
    if (m_socket != nullptr)
        return false;
    m_socket = socket;
    return true;
}

KivWebSocket* KivReceiveThread::socket()
{
    KivScopedLock lock(&m_socketMutex);
    return m_socket;
}

} // namespace kiv
