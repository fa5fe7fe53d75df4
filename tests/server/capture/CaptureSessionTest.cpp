// The capture-session bases: frame queueing with flush and bounds, the
// sender's socket hand-over, and the per-interval statistics.

#include "CaptureSession.h"
#include "CaptureSessionSender.h"
#include "KivConversions.h"
#include "KivWebSocket.h"
#include "RecordingSessionProxy.h"
#include "TestSupport.h"
#include "WebSocketPair.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

using capture_test::RecordingSessionProxy;

namespace {

/// A frame event of a given payload size.
class SizedEvent : public kiv::ClientInternalEvent
{
public:
    // Only the number is stored and no payload is allocated, so a test can queue a frame over the
    // byte budget without using that memory.
    explicit SizedEvent(std::size_t size) : ClientInternalEvent(kiv::KivEvent::AudioStreamFrame, 0), m_size(size) {}
    std::size_t m_size;
};

/// A sender that never runs its loop: the tests look at its queue.
class IdleSender : public kiv::CaptureSessionSender
{
public:
    using CaptureSessionSender::CaptureSessionSender;
    // Stops the thread while this class's overrides are still in place; once this body has ended,
    // virtual calls resolve to the base class.
    ~IdleSender() override { stopThread(); }
    void work() override {}

protected:
    std::size_t eventBytes(kiv::BaseEvent* event) override
    {
        // An event of another type, or a null pointer, counts as 0 bytes.
        auto* sized = dynamic_cast<SizedEvent*>(event);
        return sized != nullptr ? sized->m_size : 0;
    }
};

// A session that builds its own idle sender and deletes it again, so a test can drive queue,
// socket and counters from a single thread.
class TestSession : public kiv::CaptureSession
{
public:
    TestSession(RecordingSessionProxy* proxy, bool video) : CaptureSession(proxy, video, 3)
    {
        m_sender = new IdleSender(this);
    }
    // Also runs after a test has deleted the sender itself and set m_sender to null; deleting null
    // does nothing.
    ~TestSession() override { delete m_sender; }
    std::string id() override { return "Client_7 (Test, CS 3)"; }
    // The cast is unchecked: it holds as long as m_sender is the IdleSender made in the
    // constructor, so not after a test has cleared it.
    IdleSender& sender() { return *static_cast<IdleSender*>(m_sender); }
};

struct Sockets
{
    tessel_test::WebSocketServer server;
    std::vector<tessel_test::WebSocketPair> pairs;
    std::vector<std::unique_ptr<kiv::KivWebSocket>> wrapped;

    kiv::KivWebSocket* make()
    {
        pairs.push_back(tessel_test::connectPair(server));
        // release() passes the server end to the wrapper, while the pair keeps the client end, so
        // the connection stays open for as long as this struct lives.
        wrapped.push_back(std::make_unique<kiv::KivWebSocket>(pairs.back().server.release(), true, false, "Client_7"));
        // The raw pointer stays valid when later calls grow the vector, because only the
        // unique_ptrs move, not the sockets they own.
        return wrapped.back().get();
    }
};

} // namespace

TEST(CaptureSessionSender, DropsFramesUntilASocketIsAdded)
{
    // Declared before the session, which is given its address, so that it is destroyed after it.
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    // Starts at a value the call would not produce, so the check for 0 shows that a refused frame
    // still writes the length.
    unsigned long length = 99;
    EXPECT_FALSE(session.sender().addFrame(new SizedEvent(10), length, false, 10));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(session.sender().queuedBytes(), 0u);
}

TEST(CaptureSessionSender, FlushLeavesTheNewFrameAloneInTheQueue)
{
    tessel_test::LogCapture log("trace");
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    Sockets sockets;
    ASSERT_TRUE(session.addSocket(sockets.make()));
    IdleSender& sender = session.sender();
    unsigned long length = 0;

    // An empty queue flushes silently.
    ASSERT_TRUE(sender.addFrame(new SizedEvent(5), length, true, 5));
    // The reported length includes the frame just added.
    EXPECT_EQ(length, 1u);
    EXPECT_FALSE(log.channel().contains("Flushing frame queue"));

    ASSERT_TRUE(sender.addFrame(new SizedEvent(5), length, false, 5));
    ASSERT_TRUE(sender.addFrame(new SizedEvent(5), length, false, 5));
    EXPECT_EQ(length, 3u);
    // Three frames of 5 bytes are waiting here. The flush drops these 15 bytes before the new
    // frame goes in, which leaves one frame of 7 bytes.
    ASSERT_TRUE(sender.addFrame(new SizedEvent(7), length, true, 7));
    EXPECT_EQ(length, 1u);
    EXPECT_TRUE(log.channel().contains("Flushing frame queue, 3 frames removed"));
    EXPECT_EQ(sender.queuedBytes(), 7u);
}

TEST(CaptureSessionSender, FullQueueRefusesTheFrame)
{
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    Sockets sockets;
    session.addSocket(sockets.make());
    unsigned long length = 0;
    // The queue takes 728 frames and refuses the 729th.
    for (int i = 0; i < 728; ++i)
        ASSERT_TRUE(session.sender().addFrame(new SizedEvent(1), length, false, 1));
    EXPECT_FALSE(session.sender().addFrame(new SizedEvent(1), length, false, 1));
    // The refused call still reports the current length, and its byte is not added to the total.
    EXPECT_EQ(length, 728u);
    EXPECT_EQ(session.sender().queuedBytes(), 728u);
}

TEST(CaptureSessionSender, QueueIsBoundedInBytes)
{
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    Sockets sockets;
    session.addSocket(sockets.make());
    IdleSender& sender = session.sender();
    // Integer division rounds down, so four of these frames cannot exceed the limit, while a fifth
    // would take the total to about five quarters of it.
    const std::size_t frame = kiv::CaptureSessionSender::MAX_QUEUED_BYTES / 4;
    unsigned long length = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(sender.addFrame(new SizedEvent(frame), length, false, frame));
    EXPECT_FALSE(sender.addFrame(new SizedEvent(frame), length, false, frame));
    EXPECT_EQ(length, 4u);
    EXPECT_LE(sender.queuedBytes(), kiv::CaptureSessionSender::MAX_QUEUED_BYTES);
    // A start frame's flush makes room again.
    EXPECT_TRUE(sender.addFrame(new SizedEvent(frame), length, true, frame));
    EXPECT_EQ(sender.queuedBytes(), frame);
    // A single frame larger than the budget still goes into an empty queue.
    const std::size_t huge = kiv::CaptureSessionSender::MAX_QUEUED_BYTES + 1;
    // Flush is set here, so the frame left from the step above is dropped first and the huge one
    // meets an empty queue.
    EXPECT_TRUE(sender.addFrame(new SizedEvent(huge), length, true, huge));
}

TEST(CaptureSessionSender, KeepsTheFirstSocketWhileTheSessionNamesTheLatest)
{
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    Sockets sockets;
    kiv::KivWebSocket* first = sockets.make();
    kiv::KivWebSocket* second = sockets.make();
    EXPECT_EQ(session.socketName(), "unconnected");
    EXPECT_TRUE(session.addSocket(first));
    EXPECT_TRUE(session.addSocket(second));
    // Session and sender differ on purpose: the session accepts the second socket and reports its
    // address, while the sender goes on with the first and answers false when offered another.
    EXPECT_EQ(session.sender().m_socket.load(), first);
    EXPECT_EQ(session.socketName(), second->m_address);
    EXPECT_FALSE(session.sender().addSocket(second));
}

TEST(CaptureSessionSender, ShutdownClosesTheSocketOnce)
{
    tessel_test::LogCapture log("notice");
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    Sockets sockets;
    kiv::KivWebSocket* socket = sockets.make();
    session.addSocket(socket);
    EXPECT_TRUE(session.sender().shutdownSocket());
    EXPECT_TRUE(socket->m_closed);
    EXPECT_TRUE(log.channel().contains("Client_7: Closed video socket to '" + socket->m_address + "'"));
    // The first call has used up the socket, so the second has nothing to close, and the sender
    // then refuses frames as it did before a socket was added.
    EXPECT_FALSE(session.sender().shutdownSocket());
    unsigned long length = 5;
    EXPECT_FALSE(session.sender().addFrame(new SizedEvent(1), length, false, 1));
    EXPECT_EQ(length, 0u);
}

TEST(CaptureSession, StoreSenderStatsFillsTheRingsAndTheClientStatistics)
{
    tessel_test::LogCapture log("debug");
    RecordingSessionProxy proxy;
    TestSession session(&proxy, true);
    IdleSender& sender = session.sender();

    // The idle sender never counts anything, so the test sets the counters by hand. In this first
    // interval all 10 frames are counted as waited for, which makes it a clean one.
    sender.m_frameCnt = 10;
    sender.m_byteCnt = 1000;
    sender.m_waitCnt = 10;
    session.storeSenderStats();
    EXPECT_FALSE(session.m_sendQueueFull);
    EXPECT_EQ(session.m_cleanIntervalCount, 1);

    sender.m_frameCnt = 10;
    sender.m_byteCnt = 3000;
    // In the second interval the 10 counts are for not waiting, which marks the queue as full and
    // puts the clean-interval count back to 0.
    sender.m_noWaitCnt = 10;
    sender.m_moreFrameCnt = 4;
    sender.m_queLenSum = 6;
    session.storeSenderStats();
    EXPECT_TRUE(session.m_sendQueueFull);
    EXPECT_EQ(session.m_cleanIntervalCount, 0);
    // Storing also resets the sender's counters, so the next interval starts from zero.
    EXPECT_EQ(sender.m_frameCnt, 0);
    EXPECT_EQ(sender.m_byteCnt, 0);

    kiv::CaptureSessionQoSControl& rings = session.m_sendQoS;
    // Two stored intervals give three entries because the ring starts with one zero entry. Index 0
    // is the newest, so that zero is now at index 2.
    ASSERT_EQ(rings.m_bpInt.getCount(), 3);
    EXPECT_EQ(rings.m_bpInt.getValue(0), 3000);
    EXPECT_EQ(rings.m_bpInt.getValue(1), 1000);
    EXPECT_EQ(rings.m_bpInt.getValue(2), 0);
    // The queue length sum of 6 over 10 frames.
    EXPECT_DOUBLE_EQ(rings.m_queAvgLen.getValue(0), 0.6);
    // The client's total adds up both intervals: 1000 + 3000.
    EXPECT_EQ(proxy.m_videoBytes, 4000);
    // 24000 is the last interval's 3000 times 8. The average covers all three ring entries, the
    // initial zero included: (3000 + 1000 + 0) / 3 = 1333 in whole numbers.
    EXPECT_TRUE(log.channel().contains(
        "Send-Queue full = overloaded (0), bandwidth: " + kiv::bitrateToString(24000, false) + ", avg " +
        kiv::bitrateToString(1333, false) + ", max " + kiv::bitrateToString(3000, false)));
}

TEST(CaptureSession, StoreSenderStatsWithoutSenderDoesNothing)
{
    RecordingSessionProxy proxy;
    TestSession session(&proxy, false);
    delete session.m_sender;
    // Without this the session's destructor would delete the sender a second time.
    session.m_sender = nullptr;
    session.storeSenderStats();
    // The one entry is the ring's initial zero, so nothing was stored.
    EXPECT_EQ(session.m_sendQoS.m_bpInt.getCount(), 1);
}
