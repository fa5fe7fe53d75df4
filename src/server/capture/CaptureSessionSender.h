#pragma once
// The sender thread base of a capture session: a queue of frame events
// bounded in events and in bytes, the client WebSocket it writes to, and the
// counters of what it sent in the current statistics interval.

#include "KivEventThread.h"
#include "KivMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kiv {

class CaptureSession;
class KivWebSocket;

/// Event thread that writes one session's frames to its socket. Producers
/// (a source thread) call addFrame; only the sender's own thread writes the
/// socket. Counters are atomics: the sender raises them, the proxy's thread
/// reads and zeroes them in getSendingStats.
class CaptureSessionSender : public KivEventThread
{
public:
    /// Bytes a session may hold queued for a client that does not read.
    static constexpr std::size_t MAX_QUEUED_BYTES = 32u * 1024u * 1024u;
    /// This sender's byte bound (MAX_QUEUED_BYTES unless a kind needs less).
    virtual std::size_t maxQueuedBytes() const { return MAX_QUEUED_BYTES; }

    explicit CaptureSessionSender(CaptureSession* session);
    ~CaptureSessionSender() override;

    /// Keeps the first socket; false when one is already set.
    bool addSocket(KivWebSocket* socket);
    bool hasSocket() const { return m_socket.load() != nullptr; }
    /// Queues a frame event of the given payload size; see the class comment
    /// for the bounds. On false the event is deleted.
    bool addFrame(BaseEvent* event, unsigned long& queueLength, bool flush, std::size_t bytes = 0);
    /// Removes and deletes every queued event; the number removed.
    int flushQueue();
    /// Closes and forgets the socket under the client's socket lock; a write
    /// blocked on it is woken first.
    bool shutdownSocket();
    void getSendingStats(int32_t& frames, int32_t& bytes, int32_t& waited, int32_t& queued, int32_t& moreQueued,
                         double& avgQueueLength, int64_t& procTimeSum);

    std::size_t queuedBytes() const { return m_queuedBytes.load(); }
    /// Times the queue was emptied (flushQueue, or a frame queued with flush).
    int flushCount() const { return m_flushCount.load(); }
    std::size_t queueLength() const { return m_eventQueue.length(); }

protected:
    /// Payload size of a queued event, so the byte bound follows takes and flushes.
    virtual std::size_t eventBytes(BaseEvent* event) = 0;
    /// Takes the next event and releases its bytes from the bound.
    BaseEvent* takeFrameEvent();
    /// One final binary frame on the socket, serialised with shutdownSocket;
    /// -1 without a socket. Exceptions of the write pass to the caller.
    int writeBinaryFrame(const void* data, std::size_t size);
    /// Counts one frame sent in full, from the event's queue flags.
    void countSentFrame(const BaseEvent& event, std::size_t bytes);

public:
    std::atomic<KivWebSocket*> m_socket{nullptr};
    std::atomic<int32_t> m_frameCnt{0};
    std::atomic<int64_t> m_byteCnt{0};
    std::atomic<int32_t> m_noWaitCnt{0};
    std::atomic<int32_t> m_waitCnt{0};
    std::atomic<int64_t> m_queLenSum{0};
    std::atomic<int32_t> m_moreFrameCnt{0};
    std::atomic<int64_t> m_procTimeSum{0};
    CaptureSession* m_captureSession;
    int64_t m_lastReportCount = 0;

private:
    std::atomic<std::size_t> m_queuedBytes{0};
    std::atomic<int> m_flushCount{0};
    /// Held for each write and for the close, so the socket is never closed mid-write.
    KivMutex m_writeMutex;
};

} // namespace kiv
