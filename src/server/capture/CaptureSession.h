#pragma once
// What the video sessions and the audio session of a client share: their
// identity, the client socket their sender writes to, and the short history
// of what the sender sent per statistics interval.

#include "ConfigIntValue.h"
#include "KivMutex.h"
#include "ValueContainer.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

class CaptureSessionProxy;
class CaptureSessionSender;
class KivWebSocket;

/// Seven rings of the sender's per-interval figures, newest first. Written
/// on the client proxy's thread once per interval; readers on other threads
/// take m_mutex.
class CaptureSessionQoSControl
{
public:
    explicit CaptureSessionQoSControl(int capacity);

    /// Newest entry of a ring, or 0 when it is empty.
    int32_t newestFramesPerInterval();
    int32_t newestBytesPerInterval();

    KivMutex m_mutex;
    ValueContainer<double> m_queAvgLen;
    ValueContainer<int32_t> m_fpInt;
    ValueContainer<int32_t> m_bpInt;
    ValueContainer<int32_t> m_queWaitCnt;
    ValueContainer<int32_t> m_queNoWaitCnt;
    ValueContainer<int32_t> m_queMoreFrameCnt;
    ValueContainer<int64_t> m_frameProcTimes;
};

/// Second base of every capture session thread. The sender it points to is
/// created, started, stopped and deleted by the subclass; storeSenderStats
/// runs on the client proxy's thread.
class CaptureSession
{
public:
    CaptureSession(CaptureSessionProxy* proxy, bool video, int number);
    virtual ~CaptureSession() = default;
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    virtual std::string id() = 0;
    /// Hands the socket to the sender (which keeps its first) and names it; always true.
    virtual bool addSocket(KivWebSocket* socket);
    /// The owning client's id.
    virtual std::string sessionId();
    std::string sessionType() const { return m_isVideo ? "video" : "audio"; }
    /// The peer address of the latest socket, or "unconnected".
    std::string socketName();

    /// Moves the sender's interval counters into the rings and the client's statistics.
    void storeSenderStats();

    /// Registers "Server.Debug.ReportInterval".
    static void configureInstance();
    static ConfigIntValue m_reportInterval;

    CaptureSessionProxy* m_proxy;
    CaptureSessionQoSControl m_sendQoS;
    CaptureSessionSender* m_sender = nullptr;
    std::string m_socketName = "unconnected";
    const bool m_isVideo;
    const std::string m_name;
    std::atomic<bool> m_sendQueueFull{false};
    std::atomic<int32_t> m_cleanIntervalCount{0};

protected:
    KivMutex m_socketNameMutex;
};

} // namespace kiv
