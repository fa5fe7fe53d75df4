// The audio source thread with a scripted source: identifiers, attaching,
// the start-up frames, paused clients, error frames, restart, and the
// sessions and senders that carry its frames to real WebSocket clients.

#include "AudioCaptureSessionSender.h"
#include "AudioSourceFactory.h"
#include "AudioTestSupport.h"
#include "CSAudioStreamFrameEvent.h"
#include "KivSystemHelpers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

using namespace kiv;
using namespace std::chrono_literals;
using audio_test::AudioClient;
using audio_test::AudioRig;

namespace {

/// A source whose frames the test feeds: each push is one frame, an empty
/// text an error frame.
class ScriptedAudioSource : public AudioSource
{
public:
    ScriptedAudioSource() : AudioSource("Scripted") {}
    ~ScriptedAudioSource() override
    {
        // The thread runs this class's overrides and uses its mutex, queue and condition, which
        // are destroyed as soon as this body ends. It therefore has to be stopped here; leaving
        // that to the base class destructor would be too late.
        if (isActive())
            teardown();
        KivThread::stopThread(true, false);
    }

    void push(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(bytes);
        m_cond.notify_all();
    }
    int takenFrames() const { return m_taken.load(); }
    bool m_failSetup = false;
    std::atomic<int> m_restarts{0};

    bool doSetup() override { return !m_failSetup; }
    void doCleanup() override {}
    bool doTeardown() override
    {
        // Taking the mutex keeps the wake-up from falling between the waiter's check and its
        // sleep, where it would be lost. The waiter then looks at the stopping bits in state()
        // again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cond.notify_all();
        return true;
    }
    bool doRestart() override
    {
        ++m_restarts;
        return true;
    }
    Poco::AutoPtr<AudioFrame> getNextAudioFrame() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Wakes for a queued frame or for a stop. Frames still queued at a stop are handed out
        // first, because the null frame is returned only when the queue is empty.
        m_cond.wait(lock, [this] { return !m_frames.empty() || (state() & THREAD_STOPPING_MASK) != 0; });
        if (m_frames.empty())
            return Poco::AutoPtr<AudioFrame>();
        const std::string bytes = m_frames.front();
        m_frames.pop_front();
        ++m_taken;
        // An error frame counts in m_taken but leaves m_frameNumber as it was, so data frames keep
        // consecutive numbers around it.
        if (bytes.empty())
            return Poco::AutoPtr<AudioFrame>(new ErrorAudioFrame());
        // The frame gets its own heap array because the local string is gone once this method
        // returns.
        auto* data = new unsigned char[bytes.size()];
        std::memcpy(data, bytes.data(), bytes.size());
        return Poco::AutoPtr<AudioFrame>(
            new AudioDataFrame(++m_frameNumber, getTickCount(), data, static_cast<int32_t>(bytes.size())));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::string> m_frames;
    std::atomic<int> m_taken{0};
};

// Adds n % 7 marks so that neighbouring frames differ in length as well as in number: 1 gives
// "frame-1#", 7 gives "frame-7" and 100 gives "frame-100##". A cut or merged frame then fails the
// comparison.
std::string frameBytes(int n)
{
    return "frame-" + std::to_string(n) + std::string(static_cast<std::size_t>(n % 7), '#');
}

} // namespace

TEST(AudioSource, IdentifierCountsSourcesAndAttachedSessions)
{
    // Declared before the source so that it is destroyed after it: the rig deletes the sessions,
    // and the source must be gone by then. The other tests with a source keep the same order.
    AudioRig rig;
    AudioClient& client = rig.addClient(false);
    ScriptedAudioSource first;
    // Cuts out the digits between "AS:" and the slash: in "AS:12/0" the slash is at 5, so 5 - 3 =
    // 2 characters are taken, "12". Reading the number keeps the test independent of how many
    // sources were made earlier in the process.
    const std::string number = first.id().substr(3, first.id().find('/') - 3);
    EXPECT_EQ(first.id(), "AS:" + number + "/0");
    EXPECT_EQ(first.addAudioCaptureSession(client.session), 1);
    EXPECT_EQ(first.id(), "AS:" + number + "/1");
    EXPECT_EQ(first.asIdAndState(), "AS:" + number + "/1 Scripted, 1 active sessions");
    // Attaching twice changes nothing.
    EXPECT_EQ(first.addAudioCaptureSession(client.session), -1);
    EXPECT_EQ(first.sessionCount(), 1);
    EXPECT_TRUE(first.removeAudioCaptureSession(client.session));
    EXPECT_EQ(first.id(), "AS:" + number + "/0");

    // Capture starts before the second removal, which has to return false and log the unknown
    // client.
    tessel_test::LogCapture log("debug");
    EXPECT_FALSE(first.removeAudioCaptureSession(client.session));
    EXPECT_TRUE(log.channel().contains("': Client '" + client.session->id() + "' not connected") ||
                log.channel().contains(": Client '" + client.session->id() + "' not connected"));
    ScriptedAudioSource second;
    // If the first source was 12, this one must be 13. That holds only while no other source is
    // constructed between the two.
    EXPECT_EQ(second.id(), "AS:" + std::to_string(std::stoi(number) + 1) + "/0");
}

TEST(AudioSource, FirstNineteenFramesReachNobodyThenEveryFrameByteExact)
{
    AudioRig rig;
    AudioClient& client = rig.addClient();
    ScriptedAudioSource source;
    source.addAudioCaptureSession(client.session);
    ASSERT_TRUE(source.play());
    for (int n = 1; n <= 25; ++n)
        source.push(frameBytes(n));
    const std::vector<std::string> frames = client.readFrames(6, 5s);
    ASSERT_EQ(frames.size(), 6u);
    // Of the 25 frames pushed, 19 are withheld, which leaves 20 to 25: index 0 is frame 20 and
    // index 5 is frame 25.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(frames[static_cast<std::size_t>(i)], frameBytes(20 + i));
    EXPECT_TRUE(client.readFrames(1, 200ms).empty());

    // After a restart that passed the start-up frames, delivery begins at once.
    ASSERT_TRUE(source.Restart(true));
    // A single frame is enough to tell. If the restart had begun the count again, this frame would
    // be withheld and the read below would time out empty.
    source.push(frameBytes(100));
    const std::vector<std::string> after = client.readFrames(1, 5s);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], frameBytes(100));
    source.removeAudioCaptureSession(client.session);
    source.teardown();
}

TEST(AudioSource, PausedClientIsSkippedUntilItResumes)
{
    AudioRig rig;
    AudioClient& playing = rig.addClient();
    AudioClient& paused = rig.addClient();
    // Set before the session is attached, so that frames 1 and 2 both meet a paused client.
    paused.paused = true;
    ScriptedAudioSource source;
    // Without this the three frames of this test would all fall among the withheld start-up
    // frames.
    source.m_skipStartFrames = false;
    source.addAudioCaptureSession(playing.session);
    source.addAudioCaptureSession(paused.session);
    ASSERT_TRUE(source.play());
    source.push(frameBytes(1));
    source.push(frameBytes(2));
    // Reading both frames here first shows that they have gone through the source, so the empty
    // read on the paused client means skipped and not merely late.
    ASSERT_EQ(playing.readFrames(2, 5s).size(), 2u);
    EXPECT_TRUE(paused.readFrames(1, 200ms).empty());
    paused.paused = false;
    source.push(frameBytes(3));
    const std::vector<std::string> resumed = paused.readFrames(1, 5s);
    ASSERT_EQ(resumed.size(), 1u);
    // Frames 1 and 2 are not kept for the paused client: the first one it gets is the one pushed
    // after it resumed.
    EXPECT_EQ(resumed[0], frameBytes(3));
    source.removeAudioCaptureSession(playing.session);
    source.removeAudioCaptureSession(paused.session);
    source.teardown();
}

TEST(AudioSource, ErrorFrameStopsTheSourceAndTellsEveryClient)
{
    AudioRig rig;
    AudioClient& client = rig.addClient();
    ScriptedAudioSource source;
    source.addAudioCaptureSession(client.session);
    ASSERT_TRUE(source.play());
    // The empty text becomes an error frame. It is the very first frame and start-up skipping is
    // left on, so this also shows that an error is not withheld as data would be.
    source.push(std::string());
    ASSERT_TRUE(rig.proxy.waitForEvent(KivEvent::AS_ErrorCrashed, 5s));
    // The event can arrive before the source has finished stopping, so the state is waited for
    // separately.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return !source.isActive(); }, 5s));
    EXPECT_EQ(rig.proxy.eventCount(KivEvent::AS_ErrorCrashed), 1);
    source.removeAudioCaptureSession(client.session);
    source.teardown();
}

TEST(AudioSource, FailedSetupReportsToSessionsAndPlayFails)
{
    AudioRig rig;
    AudioClient& client = rig.addClient(false);
    ScriptedAudioSource source;
    source.m_failSetup = true;
    // The session is attached before play() because the failure is reported during set-up, and an
    // attached session is what passes it on to the proxy.
    source.addAudioCaptureSession(client.session);
    EXPECT_FALSE(source.play());
    EXPECT_TRUE(rig.proxy.waitForEvent(KivEvent::AS_ErrorCrashed, 5s));
    source.removeAudioCaptureSession(client.session);
}

TEST(AudioSender, SlowClientsQueueKeepsTheNewestFramesWithinItsBound)
{
    AudioRig rig;
    AudioClient& client = rig.addClient();
    // A sender that is not running yet: nothing leaves its queue.
    AudioCaptureSessionSenderThread sender(client.session);
    tessel_test::WebSocketPair pair = tessel_test::connectPair(rig.server);
    KivWebSocket socket(pair.server.release(), false, true, rig.proxy.id());
    sender.addSocket(&socket);
    for (int n = 1; n <= 40; ++n)
    {
        // Pads every frame to exactly 100 bytes: for 7 it is 1 + 1 + 98, for 40 it is 1 + 2 + 97.
        // The byte counts below depend on that.
        const std::string bytes = "f" + std::to_string(n) + std::string(100 - std::to_string(n).size() - 1, '.');
        auto* data = new unsigned char[bytes.size()];
        std::memcpy(data, bytes.data(), bytes.size());
        Poco::AutoPtr<AudioFrame> frame(new AudioDataFrame(n, getTickCount(), data, 100));
        sender.queueAudioFrame(new CSAudioStreamFrameEvent(frame), 1000);
    }
    // 40 frames make 4000 bytes against a bound of 1000, so 10 frames stay and 30 are dropped. The
    // oldest go first, which leaves 31 to 40.
    EXPECT_EQ(sender.audioQueuedBytes(), 1000);
    EXPECT_EQ(sender.droppedFrames(), 30);
    sender.startThread(-1);
    std::vector<std::string> received;
    int flags = 0;
    std::vector<char> buffer(4096);
    // Limits each receive to five seconds, so a missing frame ends the test with an exception
    // instead of blocking it.
    pair.client->setReceiveTimeout(Poco::Timespan(5, 0));
    for (int i = 0; i < 10; ++i)
    {
        const int n = pair.client->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        received.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.front().substr(0, 3), "f31");
    EXPECT_EQ(received.back().substr(0, 3), "f40");
    // The socket was declared after the sender and is destroyed before it, so the thread must be
    // stopped while the socket still exists.
    sender.stopThread();
}

TEST(AudioSender, FailedSendEndsOnlyThatClientsAudio)
{
    AudioRig rig;
    AudioClient& staying = rig.addClient();
    AudioClient& leaving = rig.addClient();
    ScriptedAudioSource source;
    source.m_skipStartFrames = false;
    source.addAudioCaptureSession(staying.session);
    source.addAudioCaptureSession(leaving.session);
    ASSERT_TRUE(source.play());
    leaving.socket->shutdown();
    leaving.socket->close();
    const std::string big(64 * 1024, 'x');
    int pushed = 0;
    // The first writes to a closed peer can still be accepted by the system, so large frames are
    // pushed until a send fails and the event is counted. Reading on the other client meanwhile
    // keeps its queue from filling up.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            source.push(big);
            ++pushed;
            staying.readFrames(1, 50ms);
            return rig.proxy.eventCount(KivEvent::CS_ConnectionClosed) > 0;
        },
        10s));
    source.push(frameBytes(9));
    bool found = false;
    // At most pushed + 1 frames can be waiting, so a limit of pushed + 2 cannot cut off the small
    // one behind the large ones.
    for (const std::string& frame : staying.readFrames(static_cast<std::size_t>(pushed) + 2, 3s))
        found = found || frame == frameBytes(9);
    EXPECT_TRUE(found);
    EXPECT_EQ(rig.proxy.eventCount(KivEvent::CS_ConnectionClosed), 1);
    source.removeAudioCaptureSession(staying.session);
    source.removeAudioCaptureSession(leaving.session);
    source.teardown();
}

TEST(AudioCaptureSession, ParametersComeFromTheAudioSettings)
{
    AudioRig rig;
    AudioClient& client = rig.addClient(false);
    EXPECT_EQ(client.session->id(), "Client_3 (Audio)");
    // The test changes no setting itself, so a setting left altered by another test in the same
    // process could make these checks fail.
    EXPECT_EQ(client.session->getOutputFormat(), "s16le");
    EXPECT_EQ(client.session->getSampleRate(), 44100);
    EXPECT_EQ(client.session->getChannels(), 2);
    EXPECT_EQ(client.session->getBitsPerSamplePerChannel(), 16);
    EXPECT_EQ(client.session->getSamplesPerFrame(), 4096);
    EXPECT_DOUBLE_EQ(client.session->getStartDelay(), 0.05);
    EXPECT_DOUBLE_EQ(client.session->getBufferTime(), 0.02);
    EXPECT_DOUBLE_EQ(client.session->getSampleRateAdjust(), 1.01);
    EXPECT_DOUBLE_EQ(client.session->getThreshold(), 0.15);
}

// Clients that stop together: each session detaches from the shared source
// and the last one deletes it, with no session reading the source after
// another has deleted it (ASan sees such a read).
TEST(AudioCaptureSession, SessionsStoppingTogetherReleaseTheSharedSourceOnce)
{
    AudioRig rig;
    std::vector<AudioClient*> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(&rig.addClient(false));
    // Whether the stops overlap depends on thread timing, so the round is repeated to give a bad
    // interleaving many chances.
    for (int round = 0; round < 100; ++round)
    {
        for (AudioClient* client : clients)
            rig.post(*client, KivEvent::RC_CS_AS_Play);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                for (AudioClient* client : clients)
                    if (client->session->audioSource() == nullptr)
                        return false;
                return true;
            },
            10s))
            << "round " << round;
        // All four sessions hold a source by now, yet the factory counts one: they share it.
        EXPECT_EQ(AudioSourceFactory::activeSourceCount(), 1);
        for (AudioClient* client : clients)
            rig.post(*client, KivEvent::RC_CS_AS_Stop);
        // The stops are only queued, so the result has to be polled. Waiting for a count of 0 as
        // well as for the empty pointers makes the next round begin without a leftover source.
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                for (AudioClient* client : clients)
                    if (client->session->audioSource() != nullptr)
                        return false;
                return AudioSourceFactory::activeSourceCount() == 0;
            },
            10s))
            << "round " << round;
    }
}
