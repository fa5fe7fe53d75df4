// The video source thread's failure paths on a source whose setup result and
// frames come from the test: a failed start, a locked source that ends
// instead of restarting, a requested restart, an invalid frame, and which
// events need a full restart.

#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "RecordingVideoSourceClient.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "StreamVideoSourceH264.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "VideoSourceInterface.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

using kiv::KivEvent;
using kiv::KivVideoStreamSpec;
using kiv::VideoFrame;
using kiv::VideoQualitySpec;

namespace {

// The loop's thread takes frames that the test queues; while none is queued
// it waits, so every turn of the loop happens when the test says.
class ScriptedSource : public kiv::VideoSource
{
public:
    ScriptedSource(VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display, bool setupSucceeds,
                   kiv::VideoSourceTypes::VSType type = kiv::VideoSourceTypes::StreamVideoSource)
        : VideoSource(type, spec, spec.m_streamSpec, display), m_setupSucceeds(setupSucceeds)
    {
    }
    ~ScriptedSource() override
    {
        letGo();
        teardown();
    }

    bool heProcessEvent(kiv::VideoSourceEvent) override { return true; }
    bool doSetup() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_setups;
        m_changed.notify_all();
        return m_setupSucceeds;
    }
    void doCleanup() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_cleanups;
        m_changed.notify_all();
    }
    bool doTeardown() override { return true; }
    Poco::AutoPtr<VideoFrame> getNextVideoFrame() override
    {
        const uint64_t entered = kiv::getTickCount();
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_queue.empty() || m_released; });
        // A slow capture: the frame is handed out only when at least the
        // given time has passed since the loop asked for it.
        while (m_slowMS > 0 && !m_released && kiv::getTickCount() <= entered + m_slowMS)
            m_changed.wait_for(lock, std::chrono::milliseconds(1));
        if (m_queue.empty())
            return new VideoFrame(VideoFrame::FS_ERROR);
        Poco::AutoPtr<VideoFrame> frame = m_queue.front();
        m_queue.pop_front();
        m_changed.notify_all();
        return frame;
    }
    bool isAvailable() override { return true; }
    bool doRestart() override { return true; }
    bool applyVQSToVS() override { return true; }
    bool vsSupportsEncoding(KivVideoStreamSpec) override { return true; }

    /// Queues a frame with picture data (captured at captureTick unless 0:
    /// now), or a marker frame of that status.
    void queue(VideoFrame::FrameStatus status = VideoFrame::FS_OK, uint64_t captureTick = 0)
    {
        static unsigned char byte = 0x42;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (status == VideoFrame::FS_OK)
        {
            m_queue.push_back(new VideoFrame(1280, 720, ++m_sequence, &byte, 1));
            if (captureTick != 0)
                m_queue.back()->m_captureTick = static_cast<int64_t>(captureTick);
        }
        else
            m_queue.push_back(new VideoFrame(status));
        m_changed.notify_all();
    }
    /// Lets a waiting getNextVideoFrame return, so that the thread can end.
    void letGo()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, tessel_test::scaled(std::chrono::seconds(20)), condition);
    }
    bool waitForQueueTaken()
    {
        return waitFor([&] { return m_queue.empty(); });
    }

    void lock() { m_locked = true; }
    void setFrameRate(unsigned int rate)
    {
        kiv::KivScopedLock lock(&m_captureSessionsMutex);
        m_vqs.m_frameRate = rate;
    }
    unsigned int getMaxSvrFrameRate(bool fallback) override
    {
        return m_serverRate != 0 ? m_serverRate : VideoSource::getMaxSvrFrameRate(fallback);
    }
    unsigned int getImplementedMaxFrameRate() override
    {
        return m_implementedRate != 0 ? m_implementedRate : VideoSource::getImplementedMaxFrameRate();
    }
    bool ended() { return started() && (state() & kiv::KivThread::THREAD_ACTIVE_MASK) == 0; }

    const bool m_setupSucceeds;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Poco::AutoPtr<VideoFrame>> m_queue;
    bool m_released = false;
    int m_sequence = 0;
    int m_setups = 0;
    int m_calls = 0;
    uint64_t m_slowMS = 0;
    unsigned int m_serverRate = 0;
    unsigned int m_implementedRate = 0;
    int m_cleanups = 0;
};

class VideoSourceFailure : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tessel_test::videoConfiguration();
        m_spec.m_streamSpec = KivVideoStreamSpec();
        m_spec.m_frameRate = 30;
        m_spec.m_serverWidth = m_spec.m_outputWidth = 1280;
        m_spec.m_serverHeight = m_spec.m_outputHeight = 720;
    }

    /// Binds the session, starts the source and waits for its first frame.
    void startWithOneFrame(ScriptedSource& source)
    {
        source.addCaptureSession(&m_client);
        ASSERT_TRUE(source.play());
        source.queue();
        ASSERT_TRUE(m_client.waitForFrames(1, tessel_test::scaled(std::chrono::seconds(20))));
    }

    tessel_test::TestDisplay m_display{0, 1280, 720};
    VideoQualitySpec m_spec{KivVideoStreamSpec()};
    tessel_test::RecordingVideoSourceClient m_client{"session"};
};

TEST_F(VideoSourceFailure, AFailedSetupEndsTheThreadAndTellsTheSessions)
{
    ScriptedSource source(m_spec, m_display.get(), false);
    source.addCaptureSession(&m_client);
    EXPECT_FALSE(source.play());
    EXPECT_EQ(m_client.events(), std::vector<KivEvent::KivEventType>{KivEvent::VS_ErrorNotStarting});
    EXPECT_EQ(source.startCount(), 0);
    EXPECT_TRUE(source.waitFor([&] { return source.m_cleanups >= 1; }));
    source.removeCaptureSession(&m_client);
}

TEST_F(VideoSourceFailure, ARequestedRestartSetsUpAgainInTheSameThread)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    ASSERT_NO_FATAL_FAILURE(startWithOneFrame(source));

    source.sendRestartRequest();
    // The loop sees the request at the head of its next turn.
    source.queue();
    EXPECT_TRUE(source.waitFor([&] { return source.m_setups == 2; }));
    EXPECT_EQ(source.m_cleanups, 1);
    source.queue();
    EXPECT_TRUE(m_client.waitForFrames(2, tessel_test::scaled(std::chrono::seconds(20))));
    EXPECT_TRUE(m_client.events().empty());
    source.removeCaptureSession(&m_client);
}

TEST_F(VideoSourceFailure, ALockedSourceEndsInsteadOfRestarting)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    ASSERT_NO_FATAL_FAILURE(startWithOneFrame(source));

    source.lock();
    source.sendRestartRequest();
    source.queue();
    EXPECT_TRUE(source.waitFor([&] { return source.m_cleanups >= 1; }));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return source.ended(); }, std::chrono::seconds(20)));
    EXPECT_EQ(source.m_setups, 1);
    // The sessions' queues are flushed and, as nothing failed, no error is posted.
    EXPECT_GE(m_client.m_flushes.load(), 1);
    EXPECT_TRUE(m_client.events().empty());
    source.removeCaptureSession(&m_client);
}

TEST_F(VideoSourceFailure, AnInvalidFrameEndsTheSourceWithACrashEvent)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    source.addCaptureSession(&m_client);
    ASSERT_TRUE(source.play());
    source.queue(VideoFrame::FS_ERROR);
    EXPECT_TRUE(m_client.waitForEvent(KivEvent::VS_ErrorCrashed, tessel_test::scaled(std::chrono::seconds(20))));
    EXPECT_TRUE(source.waitFor([&] { return source.m_cleanups >= 1; }));
    EXPECT_EQ(source.m_setups, 1);
    source.removeCaptureSession(&m_client);
}

TEST_F(VideoSourceFailure, ASizeChangeFrameEndsTheSourceWithoutAnError)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    source.addCaptureSession(&m_client);
    ASSERT_TRUE(source.play());
    source.queue(VideoFrame::FS_SIZE_CHANGED);
    EXPECT_TRUE(source.waitFor([&] { return source.m_cleanups >= 1; }));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return source.ended(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(m_client.events().empty());
    source.removeCaptureSession(&m_client);
}

struct SlowCase
{
    const char* name;
    kiv::VideoSourceTypes::VSType type;
    bool warns;
};

void PrintTo(const SlowCase& c, std::ostream* os)
{
    *os << c.name;
}

class SlowCapture : public VideoSourceFailure, public ::testing::WithParamInterface<SlowCase>
{
};

// At 90 frames per second a capture turn slower than 4 x 11 ms counts as slow;
// the first frame after setup has no interval, so the eleventh slow interval
// after it is the first that warns.
TEST_P(SlowCapture, WarnsOnceAfterElevenSlowFramesInARow)
{
    m_spec.m_frameRate = 90;
    tessel_test::LogCapture log("debug");
    ScriptedSource source(m_spec, m_display.get(), true, GetParam().type);
    source.m_slowMS = 45;
    source.addCaptureSession(&m_client);
    ASSERT_TRUE(source.play());
    auto handOut = [&](int frame) {
        source.queue();
        // The loop asking for the next frame has finished this one's checks.
        return source.waitFor([&] { return source.m_calls >= frame + 1; });
    };
    for (int frame = 1; frame <= 11; ++frame)
        ASSERT_TRUE(handOut(frame));
    EXPECT_TRUE(m_client.warnings().empty());
    for (int frame = 12; frame <= 24; ++frame)
        ASSERT_TRUE(handOut(frame));
    const std::vector<int> expected = GetParam().warns ? std::vector<int>{19} : std::vector<int>{};
    EXPECT_EQ(m_client.warnings(), expected);
    int warningLines = 0;
    for (const std::string& line : log.channel().texts())
        if (line.find(": Capture is taking very long, please check setup") != std::string::npos)
            ++warningLines;
    EXPECT_EQ(warningLines, GetParam().warns ? 1 : 0);
    source.removeCaptureSession(&m_client);
    source.letGo();
    source.teardown();
}

INSTANTIATE_TEST_SUITE_P(VideoSourceFailure, SlowCapture,
                         ::testing::Values(SlowCase{"StreamSource", kiv::VideoSourceTypes::StreamVideoSource, true},
                                           SlowCase{"NativeSourceNeverWarns",
                                                    kiv::VideoSourceTypes::OSXQuartzVideoSource, false}),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

struct SilenceCase
{
    const char* name;
    kiv::VideoSourceTypes::VSType type;
    /// Frames the encoder delivered before it fell silent.
    int framesBefore;
    /// How long after the last frame the monitor looks.
    uint64_t silentMS;
    bool warns;
};

void PrintTo(const SilenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncoderSilence : public VideoSourceFailure, public ::testing::WithParamInterface<SilenceCase>
{
};

// The monitor looks at a source whose encoder has been silent for a while,
// reckoned from the capture tick of its newest frame: a stream source silent
// for more than 2 s warns its viewers (22) once per silence, the next frame
// clears the warning, and a second silence is told again; a viewer that
// joins during a silence is told too. The in-process source, which sends
// nothing while the screen stays still, is never judged so, and neither is
// an encoder that has not delivered since its set-up.
TEST_P(EncoderSilence, AStreamSourceSilentForMoreThanTwoSecondsIsStalledUntilFramesComeAgain)
{
    const SilenceCase& c = GetParam();
    ScriptedSource source(m_spec, m_display.get(), true, c.type);
    source.addCaptureSession(&m_client);
    ASSERT_TRUE(source.play());
    // Frames captured well before the test looks: the judgement follows
    // their capture ticks, not when the loop took them.
    const uint64_t last = kiv::getTickCount() - 5000;
    for (int frame = 1; frame <= c.framesBefore; ++frame)
    {
        source.queue(VideoFrame::FS_OK, last - static_cast<uint64_t>(c.framesBefore - frame) * 33);
        ASSERT_TRUE(m_client.waitForFrames(static_cast<size_t>(frame), tessel_test::scaled(std::chrono::seconds(20))));
    }
    // The loop waits for the next frame now.
    ASSERT_TRUE(source.waitFor([&] { return source.m_calls >= c.framesBefore + 1; }));
    EXPECT_EQ(source.warnIfEncoderSilent(last + c.silentMS), c.warns);
    if (c.warns)
    {
        EXPECT_FALSE(source.warnIfEncoderSilent(last + c.silentMS + 1000)) << "told once per silence";
    }
    using Marks = std::vector<std::pair<int, bool>>;
    const int code = kiv::VideoSource::kEncoderSilentMessage;
    EXPECT_EQ(m_client.warningMarks(), (c.warns ? Marks{{code, true}} : Marks{}));
    tessel_test::RecordingVideoSourceClient late("late session");
    source.addCaptureSession(&late);
    EXPECT_EQ(late.warningMarks(), (c.warns ? Marks{{code, true}} : Marks{})) << "a viewer joining the silence";

    const uint64_t resumed = last + c.silentMS + 1500;
    source.queue(VideoFrame::FS_OK, resumed);
    ASSERT_TRUE(m_client.waitForFrames(static_cast<size_t>(c.framesBefore + 1),
                                       tessel_test::scaled(std::chrono::seconds(20))));
    ASSERT_TRUE(source.waitFor([&] { return source.m_calls >= c.framesBefore + 2; }));
    if (c.warns)
    {
        EXPECT_TRUE(m_client.waitForWarningMarks(2, tessel_test::scaled(std::chrono::seconds(20))));
        EXPECT_EQ(m_client.warningMarks(), (Marks{{code, true}, {code, false}})) << "cleared by the frame";
        EXPECT_EQ(late.warningMarks(), (Marks{{code, true}, {code, false}})) << "cleared by the frame";
        // A second silence of the same encoder is told again.
        EXPECT_FALSE(source.warnIfEncoderSilent(resumed + kiv::VideoSource::kEncoderSilentMS));
        EXPECT_TRUE(source.warnIfEncoderSilent(resumed + kiv::VideoSource::kEncoderSilentMS + 1));
        EXPECT_EQ(m_client.warningMarks(), (Marks{{code, true}, {code, false}, {code, true}})) << "the second silence";
    }
    else
    {
        EXPECT_EQ(m_client.warningMarks(), Marks{});
        EXPECT_EQ(late.warningMarks(), Marks{});
    }
    source.removeCaptureSession(&late);
    source.removeCaptureSession(&m_client);
    source.letGo();
    source.teardown();
}

INSTANTIATE_TEST_SUITE_P(
    VideoSourceFailure, EncoderSilence,
    ::testing::Values(
        SilenceCase{"StreamSourceSilentForLongerThanTwoSeconds", kiv::VideoSourceTypes::StreamVideoSource, 3, 2001,
                    true},
        SilenceCase{"StreamSourceSilentForTwoSeconds", kiv::VideoSourceTypes::StreamVideoSource, 3, 2000, false},
        SilenceCase{"StreamSourceBeforeItsFirstFrame", kiv::VideoSourceTypes::StreamVideoSource, 0, 60000, false},
        SilenceCase{"NativeSourceOnAStillScreen", kiv::VideoSourceTypes::OSXQuartzVideoSource, 3, 60000, false}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

TEST_F(VideoSourceFailure, OnlyASizeChangeOrAnUnknownEventNeedsAFullRestartByDefault)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    struct Case
    {
        int event;
        bool restart;
    } cases[] = {{kiv::VSE_CAPTURE_CURSOR_CHANGE, false}, {kiv::VSE_SCREEN_SIZE_CHANGE, true},
                 {kiv::VSE_SCREEN_POSITION_CHANGE, false}, {kiv::VSE_GENERATE_IDFRAME, false},
                 {kiv::VSE_RESET_STREAM, false},           {7, true}};
    for (const Case& c : cases)
        EXPECT_EQ(source.heRequiresExternalRestart(static_cast<kiv::VideoSourceEvent>(c.event)), c.restart)
            << "event " << c.event;
}

TEST_F(VideoSourceFailure, EventsAreActiveWhenTheDisplayOrStartDiffers)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    EXPECT_FALSE(source.heEventActive(kiv::VSE_SCREEN_SIZE_CHANGE, 0));
    EXPECT_FALSE(source.heEventActive(kiv::VSE_SCREEN_POSITION_CHANGE, 0));
    source.m_startTick = 1000;
    EXPECT_TRUE(source.heEventActive(kiv::VSE_GENERATE_IDFRAME, 999));
    EXPECT_FALSE(source.heEventActive(kiv::VSE_GENERATE_IDFRAME, 1000));
    EXPECT_TRUE(source.heEventActive(kiv::VSE_RESET_STREAM, 0));
    EXPECT_TRUE(source.heEventActive(kiv::VSE_CAPTURE_CURSOR_CHANGE, 0));

    m_display.resize(1920, 1080);
    EXPECT_TRUE(source.heEventActive(kiv::VSE_SCREEN_SIZE_CHANGE, 0));
    m_display.get()->m_screenX = 1280;
    EXPECT_TRUE(source.heEventActive(kiv::VSE_SCREEN_POSITION_CHANGE, 0));
}

struct FrameRateRestartCase
{
    const char* name;
    KivVideoStreamSpec streamSpec;
    unsigned int implemented;
    const char* restartLine; // nullptr: no restart
};

void PrintTo(const FrameRateRestartCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameRateRestart : public VideoSourceFailure, public ::testing::WithParamInterface<FrameRateRestartCase>
{
};

// The source measures the rate it really captures at; when that is at most
// the recorded server maximum (30), the encoder's rate is brought near that
// maximum by a restart. Every capture turn here takes at least 41 ms, so the
// measured rate is at most 24 however loaded the machine is.
TEST_P(FrameRateRestart, RestartsWhenTheEncoderRateIsOffTheServerMaximum)
{
    const FrameRateRestartCase& c = GetParam();
    tessel_test::LogCapture log("debug");
    m_spec.m_streamSpec = c.streamSpec;
    m_spec.m_frameRate = 30;
    ScriptedSource source(m_spec, m_display.get(), true);
    source.m_slowMS = 41;
    source.m_serverRate = 30;
    source.m_implementedRate = c.implemented;
    source.addCaptureSession(&m_client);
    ASSERT_TRUE(source.play());
    // The ring was sized for 30 frames per second (60 values); the check needs
    // 3 x the current rate of values, so the rate has fallen to 20.
    source.setFrameRate(20);
    // Well past the hold-down after any raise of the server maximum.
    kiv::VideoSource::m_maxServerFrameRateSet = 0;
    for (int i = 0; i < 10; ++i)
        kiv::incrGlobalIntervalCount();
    int frame = 0;
    auto handOut = [&] {
        ++frame;
        source.queue();
        // The loop asking for the next frame has finished with this one,
        // a restart included.
        return source.waitFor([&] { return source.m_calls >= frame + 1; });
    };
    // The first frame of the new interval empties the ring; 61 more fill it.
    for (int i = 0; i < 62; ++i)
        ASSERT_TRUE(handOut());
    EXPECT_EQ(source.m_setups, 1);
    kiv::incrGlobalIntervalCount();
    ASSERT_TRUE(handOut());
    EXPECT_EQ(source.m_setups, c.restartLine != nullptr ? 2 : 1);
    bool logged = false;
    for (const std::string& line : log.channel().texts())
        if (line.find("(SVR_FR)") != std::string::npos)
        {
            EXPECT_NE(c.restartLine, nullptr) << line;
            if (c.restartLine != nullptr)
            {
                EXPECT_NE(line.find(c.restartLine), std::string::npos) << line;
            }
            logged = true;
        }
    EXPECT_EQ(logged, c.restartLine != nullptr);
    source.removeCaptureSession(&m_client);
    source.letGo();
    source.teardown();
}

INSTANTIATE_TEST_SUITE_P(
    VideoSourceFailure, FrameRateRestart,
    ::testing::Values(
        FrameRateRestartCase{"EncoderAboveTheMaximumIsReduced", KivVideoStreamSpec(), 40,
                             ": (SVR_FR) Restarting to reduce encoder FR, current encoder FR=40, max server FR=30"},
        FrameRateRestartCase{"EncoderBelowTheStreamRateIsIncreased", KivVideoStreamSpec(), 10,
                             ": (SVR_FR) Restarting to increase encoder FR, current encoder FR=10, max server FR=30"},
        FrameRateRestartCase{"EncoderNearTheMaximumStays", KivVideoStreamSpec(), 25, nullptr},
        FrameRateRestartCase{"LosslessStreamsAreLeftAlone", KivVideoStreamSpec(9, 0, 8), 40, nullptr}),
    [](const ::testing::TestParamInfo<FrameRateRestartCase>& info) { return std::string(info.param.name); });

// The stream source never changes a running encoder: a cursor or position
// change restarts it through the loop, unless the sources are locked; a size
// change is not its to handle, nor are key-frame or reset requests.
TEST_F(VideoSourceFailure, StreamSourceRestartsForCursorAndPositionChanges)
{
    tessel_test::RecordingVideoHub hub;
    kiv::StreamVideoSourceH264 source(m_spec, m_spec.m_streamSpec, m_display.get());
    source.m_capturingCursor = true;
    hub.m_cursor = true;
    EXPECT_FALSE(source.heEventActive(kiv::VSE_CAPTURE_CURSOR_CHANGE, 0));
    hub.m_cursor = false;
    EXPECT_TRUE(source.heEventActive(kiv::VSE_CAPTURE_CURSOR_CHANGE, 0));
    EXPECT_FALSE(source.heRequiresExternalRestart(kiv::VSE_CAPTURE_CURSOR_CHANGE));

    struct Case
    {
        kiv::VideoSourceEvent event;
        bool locked;
        bool handled;
        bool restart;
    } cases[] = {
        {kiv::VSE_CAPTURE_CURSOR_CHANGE, false, true, true}, {kiv::VSE_SCREEN_POSITION_CHANGE, false, true, true},
        {kiv::VSE_SCREEN_SIZE_CHANGE, false, false, false},  {kiv::VSE_GENERATE_IDFRAME, false, false, false},
        {kiv::VSE_RESET_STREAM, false, false, false},        {kiv::VSE_CAPTURE_CURSOR_CHANGE, true, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.event)) + (c.locked ? " locked" : ""));
        source.m_restartRequested = false;
        source.m_locked = c.locked;
        EXPECT_EQ(source.heProcessEvent(c.event), c.handled);
        EXPECT_EQ(source.m_restartRequested.load(), c.restart);
    }
}

// The factory's stalled-source pass, run directly from the test on a listed
// source whose thread never runs, so its checkpoint counter stands still
// unless the test advances it.
class StalledSourcePass : public VideoSourceFailure
{
protected:
    void SetUp() override
    {
        VideoSourceFailure::SetUp();
        m_source = new ScriptedSource(m_spec, m_display.get(), true);
        m_handle = new kiv::VideoSourceInterface();
        m_handle->m_videoSource = m_source;
        m_source->addCaptureSession(&m_client);
        kiv::VideoSourceFactory::addVSToList(m_handle);
        m_factory = new kiv::VideoSourceFactory();
    }
    void TearDown() override
    {
        m_factory->stopThread();
        delete m_factory;
        m_source->removeCaptureSession(&m_client);
        kiv::VideoSourceFactory::removeVSFromList(m_handle, true);
        m_handle = nullptr;
        EXPECT_TRUE(tessel_test::waitUntil(
            [] {
                kiv::VideoSourceFactory::cleanVSDeleteVSJob();
                return kiv::VideoSourceFactory::pendingDeleteJobCount() == 0;
            },
            std::chrono::seconds(30)));
    }

    /// Passes are at least a second apart; the tests skip the wait.
    void passes(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            kiv::VideoSourceFactory::m_lastTimeVSMonitored = 0;
            m_factory->monitorVideoSources();
        }
    }

    tessel_test::RecordingVideoHub m_hub;
    ScriptedSource* m_source = nullptr;
    Poco::AutoPtr<kiv::VideoSourceInterface> m_handle;
    kiv::VideoSourceFactory* m_factory = nullptr;
};

using Report = std::pair<KivEvent::KivEventType, int>;

TEST_F(StalledSourcePass, AStillSourceIsReportedOnTheSeventhPassAndEverySeventhAfter)
{
    passes(6);
    EXPECT_TRUE(m_hub.reports().empty());
    passes(1);
    // It never handed out two frames: it did not start.
    EXPECT_EQ(m_hub.reports(), std::vector<Report>{Report(KivEvent::VS_ErrorNotStarting, 0)});
    passes(6);
    EXPECT_EQ(m_hub.reports().size(), 1u);
    passes(1);
    EXPECT_EQ(m_hub.reports().size(), 2u);
}

TEST_F(StalledSourcePass, ASourceThatHandedOutFramesIsReportedBlocked)
{
    m_source->m_framesDistributed = 2;
    passes(7);
    EXPECT_EQ(m_hub.reports(), std::vector<Report>{Report(KivEvent::VS_ErrorBlocked, 0)});
}

TEST_F(StalledSourcePass, ProgressStartsTheCountAfresh)
{
    passes(5);
    m_source->checkpoint(__LINE__, 0);
    // The pass that sees the progress, then six still ones.
    passes(7);
    EXPECT_TRUE(m_hub.reports().empty());
    passes(1);
    EXPECT_EQ(m_hub.reports().size(), 1u);
}

TEST_F(StalledSourcePass, APendingQualityChangeIsNotCounted)
{
    m_source->m_vqsChangePending = true;
    passes(14);
    EXPECT_TRUE(m_hub.reports().empty());
    m_source->m_vqsChangePending = false;
    passes(6);
    EXPECT_TRUE(m_hub.reports().empty());
    passes(1);
    EXPECT_EQ(m_hub.reports().size(), 1u);
}

} // namespace

// Sessions join and leave a shared source from their own threads while others
// acquire and release it: its count of users and its name (which shows the
// count) are kept in step under the sessions' lock.
using VideoSourceSharing = VideoSourceFailure;

TEST_F(VideoSourceSharing, AcquiredAndReleasedWhileSessionsJoinAndLeaveOnOtherThreads)
{
    ScriptedSource source(m_spec, m_display.get(), true);
    // Both sides go on until each has made its turns while the other ran.
    constexpr int kTurns = 3000;
    std::atomic<int> sharerTurns{0};
    std::atomic<int> sessionTurns{0};
    std::thread sharer([&] {
        while (sharerTurns < kTurns || sessionTurns < kTurns)
        {
            source.acquire();
            source.release();
            ++sharerTurns;
        }
    });
    tessel_test::RecordingVideoSourceClient other{"other"};
    while (sessionTurns < kTurns || sharerTurns < kTurns)
    {
        source.addCaptureSession(&other);
        EXPECT_TRUE(source.removeCaptureSession(&other));
        ++sessionTurns;
    }
    sharer.join();
    EXPECT_EQ(source.users(), 0);
    EXPECT_EQ(source.id().substr(source.id().rfind('/')), "/0");
}
