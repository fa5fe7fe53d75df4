// The stream video source end to end: the staged "ffmpeg" stand-in captures
// a real Xvfb display, the source splits the H.264 it writes into frames and
// hands them to the sessions bound to it; ffmpeg decodes them again.

#include "CaptureDeviceLookup.h"
#include "KivConversions.h"
#include "RecordingVideoSourceClient.h"
#include "SourceFixtures.h"
#include "StreamVideoSourceH264.h"
#include "TestSupport.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "VideoTestSupport.h"
#include "XvfbDisplay.h"

#include <Poco/Process.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using kiv::KivVideoStreamSpec;
using kiv::StreamVideoSourceH264;
using kiv::VideoQualitySpec;
using kiv::VideoSourceFactory;
using kiv::VideoSourceInterface;
using tessel_test::RecordingVideoSourceClient;

namespace {

const KivVideoStreamSpec H264_HIGH(3, 0, 8);
constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;

struct Rgb
{
    int r, g, b;
};

// The pattern drawn on the root window: one colour per quadrant.
const Rgb QUADRANTS[4] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}};

// Paints the quadrants on the root window of $DISPLAY; the connection stays
// open while the object lives.
class Pattern
{
public:
    Pattern()
    {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr)
            return;
        const Window root = DefaultRootWindow(m_display);
        GC gc = XCreateGC(m_display, root, 0, nullptr);
        for (int q = 0; q < 4; ++q)
        {
            const Rgb c = QUADRANTS[q];
            XSetForeground(m_display, gc,
                           (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
                               static_cast<unsigned long>(c.b));
            XFillRectangle(m_display, root, gc, (q % 2) * WIDTH / 2, (q / 2) * HEIGHT / 2, WIDTH / 2, HEIGHT / 2);
        }
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    ~Pattern()
    {
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

private:
    Display* m_display = nullptr;
};

// Decodes an H.264 byte stream with ffmpeg into RGB24 pictures; the last one.
bool decodeLastPicture(const std::string& folder, const std::vector<RecordingVideoSourceClient::Handed>& frames,
                       std::vector<unsigned char>& picture, int width = WIDTH, int height = HEIGHT)
{
    const std::string input = folder + "/stream.h264";
    const std::string output = folder + "/pictures.rgb";
    {
        std::ofstream out(input, std::ios::binary);
        for (const auto& handed : frames)
            out.write(reinterpret_cast<const char*>(handed.frame->m_imageData),
                      static_cast<std::streamsize>(handed.frame->m_imageDataSize));
    }
    Poco::ProcessHandle decoder =
        Poco::Process::launch("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-f", "h264", "-i", input, "-f",
                                                  "rawvideo", "-pix_fmt", "rgb24", "-y", output});
    if (decoder.wait() != 0)
        return false;
    std::ifstream in(output, std::ios::binary);
    std::vector<unsigned char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t size = static_cast<size_t>(width) * height * 3;
    if (all.size() < size)
        return false;
    picture.assign(all.end() - static_cast<std::ptrdiff_t>(size), all.end());
    return true;
}

class StreamVideoSourceIntegration : public tessel_test::StreamSourceFixture
{
protected:
    StreamVideoSourceIntegration() : StreamSourceFixture(WIDTH, HEIGHT) {}

    static bool sourcesDeleted() { return tessel_test::videoSourcesDeleted(); }

    VideoQualitySpec startSpec()
    {
        VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, H264_HIGH, false);
        spec.setFrameRate(10);
        return spec;
    }

    Poco::AutoPtr<VideoSourceInterface> startSource(RecordingVideoSourceClient& client)
    {
        return tessel_test::startVideoSource(startSpec(), m_display->get(), client);
    }

    void stopSource(RecordingVideoSourceClient& client, Poco::AutoPtr<VideoSourceInterface>& handle)
    {
        tessel_test::stopVideoSource(client, handle);
    }

    tessel_test::TempDir m_temp;
};

} // namespace

TEST_F(StreamVideoSourceIntegration, CapturesTheDisplayAndTheFramesDecodeToWhatWasDrawn)
{
    Pattern pattern;
    ASSERT_TRUE(pattern.ok());
    RecordingVideoSourceClient client("session A");

    int error = 0;
    EXPECT_TRUE(VideoSourceFactory::acquireVideoSource(startSpec(), true, m_display->get(), error).isNull());
    EXPECT_EQ(92, error);

    Poco::AutoPtr<VideoSourceInterface> handle = startSource(client);
    ASSERT_FALSE(handle.isNull());
    ASSERT_TRUE(client.waitForFrames(8, 90s)) << client.frameCount() << " frames";

    const auto frames = client.frames();
    ASSERT_GE(frames.size(), 8u);
    EXPECT_TRUE(frames[0].frame->isStartFrame());
    EXPECT_TRUE(frames[0].flush);
    EXPECT_EQ(1u, frames[0].frame->m_sequence);
    for (size_t i = 1; i < frames.size(); ++i)
    {
        EXPECT_EQ(frames[i - 1].frame->m_sequence + 1, frames[i].frame->m_sequence);
        EXPECT_LE(frames[i - 1].frame->m_captureTick, frames[i].frame->m_captureTick);
        EXPECT_EQ(WIDTH, frames[i].frame->m_width);
    }
    // Each frame is one access unit: a start code opens it.
    for (const auto& handed : frames)
    {
        ASSERT_GE(handed.frame->m_imageDataSize, 4u);
        const unsigned char* data = handed.frame->m_imageData;
        EXPECT_TRUE(data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1)));
    }

    std::vector<unsigned char> picture;
    ASSERT_TRUE(decodeLastPicture(m_temp.path(), frames, picture));
    for (int q = 0; q < 4; ++q)
    {
        const int x = (q % 2) * WIDTH / 2 + WIDTH / 4;
        const int y = (q / 2) * HEIGHT / 2 + HEIGHT / 4;
        const unsigned char* pixel = &picture[(static_cast<size_t>(y) * WIDTH + x) * 3];
        EXPECT_NEAR(QUADRANTS[q].r, pixel[0], 24) << "quadrant " << q;
        EXPECT_NEAR(QUADRANTS[q].g, pixel[1], 24) << "quadrant " << q;
        EXPECT_NEAR(QUADRANTS[q].b, pixel[2], 24) << "quadrant " << q;
    }
    EXPECT_TRUE(StreamVideoSourceH264::m_bValidFrameCaptured.load());
    stopSource(client, handle);
    EXPECT_TRUE(handle.isNull());
}

TEST_F(StreamVideoSourceIntegration, CapturesOnlyTheMonitorOfItsDisplay)
{
    Pattern pattern;
    ASSERT_TRUE(pattern.ok());
    // Two monitors side by side on the one screen, as a layout file gives
    // them; the encoder runs without root's rights, so the file is readable.
    char path[] = "/tmp/tessel-layout-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string layout = "left 512x768+0+0\nright 512x768+512+0\n";
    ASSERT_EQ(static_cast<ssize_t>(layout.size()), ::write(fd, layout.data(), layout.size()));
    ::fchmod(fd, 0644);
    ::close(fd);
    ::setenv("TESSEL_DISPLAY_LAYOUT", path, 1);
    tessel_test::TestDisplay right(1, 512, 768, 512, 0);

    RecordingVideoSourceClient client("session R");
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(1, H264_HIGH, false);
    spec.setFrameRate(10);
    int error = 0;
    Poco::AutoPtr<VideoSourceInterface> handle =
        VideoSourceFactory::acquireVideoSource(spec, false, right.get(), error);
    ASSERT_FALSE(handle.isNull()) << error;
    handle->videoSource()->addCaptureSession(&client);
    EXPECT_TRUE(handle->doStart());
    const bool arrived = client.waitForFrames(6, 90s);
    std::vector<unsigned char> picture;
    const bool decoded = arrived && decodeLastPicture(m_temp.path(), client.frames(), picture, 512, 768);
    stopSource(client, handle);
    EXPECT_TRUE(sourcesDeleted());
    ::unsetenv("TESSEL_DISPLAY_LAYOUT");
    ::unlink(path);
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(decoded);
    // The right monitor shows the right-hand quadrants: green above, white below.
    for (int q : {1, 3})
    {
        const int y = (q / 2) * HEIGHT / 2 + HEIGHT / 4;
        const unsigned char* pixel = &picture[(static_cast<size_t>(y) * 512 + 256) * 3];
        EXPECT_NEAR(QUADRANTS[q].r, pixel[0], 24) << "quadrant " << q;
        EXPECT_NEAR(QUADRANTS[q].g, pixel[1], 24) << "quadrant " << q;
        EXPECT_NEAR(QUADRANTS[q].b, pixel[2], 24) << "quadrant " << q;
    }
}

TEST_F(StreamVideoSourceIntegration, TwoSessionsShareOneSourceAndOneEncoder)
{
    RecordingVideoSourceClient first("session A");
    RecordingVideoSourceClient second("session B");
    Poco::AutoPtr<VideoSourceInterface> handle = startSource(first);
    ASSERT_FALSE(handle.isNull());
    ASSERT_TRUE(first.waitForFrames(3, 90s));

    int error = 0;
    Poco::AutoPtr<VideoSourceInterface> shared =
        VideoSourceFactory::acquireVideoSource(startSpec(), true, m_display->get(), error);
    ASSERT_FALSE(shared.isNull());
    EXPECT_EQ(0, error);
    EXPECT_EQ(handle.get(), shared.get());
    EXPECT_EQ(2, shared->useCount(false));
    EXPECT_EQ(1, VideoSourceFactory::activeVideoSourceCount());
    shared->videoSource()->addCaptureSession(&second);
    EXPECT_EQ(4294967295u, shared->videoSource()->addCaptureSession(&second));

    ASSERT_TRUE(second.waitForFrames(5, 60s));
    // The newcomer's first frame is a key frame made after it joined, so that it can decode at once.
    const auto received = second.frames();
    EXPECT_TRUE(received[0].frame->isStartFrame());
    EXPECT_TRUE(received[0].flush);
    EXPECT_EQ(1u, tessel_test::encoderChildren().size());
    // Both sessions hold the same frames, not copies.
    const auto firstFrames = first.frames();
    bool sameFrame = false;
    for (const auto& handed : firstFrames)
        sameFrame = sameFrame || handed.frame.get() == received.back().frame.get();
    EXPECT_TRUE(sameFrame);

    // Another stream spec on the same display is refused while the display
    // has its source: busy with a second display present, no resources at the limit.
    VideoQualitySpec other(KivVideoStreamSpec(9, 125, 8));
    EXPECT_TRUE(VideoSourceFactory::acquireVideoSource(other, false, m_display->get(), error).isNull());
    EXPECT_EQ(94, error);
    {
        tessel_test::TestDisplay secondDisplay(1, 800, 600, WIDTH, 0);
        EXPECT_TRUE(VideoSourceFactory::acquireVideoSource(other, false, m_display->get(), error).isNull());
        EXPECT_EQ(95, error);
    }

    shared->videoSource()->removeCaptureSession(&second);
    VideoSourceFactory::releaseVS(second.id(), shared, false);
    EXPECT_FALSE(shared.isNull()) << "the source still serves the first session";
    shared = nullptr;
    EXPECT_EQ(1, VideoSourceFactory::activeVideoSourceCount());
    const size_t before = first.frameCount();
    EXPECT_TRUE(first.waitForFrames(before + 3, 60s));
    stopSource(first, handle);
}

TEST_F(StreamVideoSourceIntegration, AKilledEncoderIsRestartedAndFramesGoOn)
{
    RecordingVideoSourceClient client("session A");
    Poco::AutoPtr<VideoSourceInterface> handle = startSource(client);
    ASSERT_FALSE(handle.isNull());
    ASSERT_TRUE(client.waitForFrames(3, 90s));
    std::vector<int> encoders;
    ASSERT_TRUE(tessel_test::waitUntil([&] { return (encoders = tessel_test::encoderChildren()).size() == 1; }, 10s));
    const int killed = encoders[0];
    ASSERT_EQ(0, ::kill(killed, SIGKILL));
    const size_t before = client.frameCount();

    ASSERT_TRUE(client.waitForFrames(before + 6, 90s));
    const auto after = tessel_test::encoderChildren();
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(killed, after[0]);
    // The new encoder's stream starts again with a start frame numbered 1.
    const auto frames = client.frames();
    bool restarted = false;
    for (size_t i = before; i < frames.size(); ++i)
        restarted = restarted || (frames[i].frame->m_sequence == 1 && frames[i].frame->isStartFrame());
    EXPECT_TRUE(restarted);
    for (auto event : client.events())
        EXPECT_NE(kiv::KivEvent::VS_ErrorCrashed, event);
    stopSource(client, handle);
}

// The capture-device lookup starts the encoder program, seconds on a busy
// machine before the encoder itself can start: it runs once per display while
// the displays stay the same, again when they change or when an encoder
// started with the remembered index delivers nothing. The program here is a
// wrapper of the staged stand-in that counts the lookups and, while the file
// "cameras" names a count, lists that many cameras before the screens, as
// the real device list does when a camera is plugged in.
TEST_F(StreamVideoSourceIntegration, TheDeviceIndexIsLookedUpOncePerDisplaySet)
{
    tessel_test::TempDir app;
    // The encoder runs without root's rights: the folder and its files are readable.
    ASSERT_EQ(0, ::chmod(app.path().c_str(), 0755));
    const std::string program = app.write(
        "ffmpeg", std::string("#!/bin/bash\n"
                              "here=\"$(dirname \"$0\")\"\n"
                              "cameras=$(cat \"$here/cameras\" 2>/dev/null || echo 0)\n"
                              "if [[ \" $* \" == *\" -list_devices true \"* ]]; then\n"
                              "  echo lookup >> \"$here/lookups\"\n"
                              "  for ((n = 0; n < cameras; n++)); do\n"
                              "    echo \"[AVFoundation indev @ 0x0] [$n] Camera $n\" >&2\n"
                              "  done\n"
                              "  \"") + TESSEL_TEST_STAGE_MACOS +
                   "ffmpeg\" \"$@\" 2>&1 >/dev/null | while IFS= read -r line; do\n"
                   "    if [[ \"$line\" =~ ^(.*)\\[([0-9]+)\\]\\ (Capture\\ screen\\ [0-9]+)$ ]]; then\n"
                   "      echo \"${BASH_REMATCH[1]}[$((BASH_REMATCH[2] + cameras))] ${BASH_REMATCH[3]}\"\n"
                   "    else\n"
                   "      echo \"$line\"\n"
                   "    fi\n"
                   "  done >&2\n"
                   "  exit 0\n"
                   "fi\n"
                   "args=(\"$@\")\n"
                   "for ((i = 0; i + 1 < ${#args[@]}; i++)); do\n"
                   "  if [ \"${args[$i]}\" = -i ] && [[ \"${args[$((i + 1))]}\" =~ ^([0-9]+):none$ ]]; then\n"
                   "    index=${BASH_REMATCH[1]}\n"
                   "    if [ \"$index\" -lt \"$cameras\" ]; then echo \"Device $index is a camera\" >&2; exit 1; fi\n"
                   "    args[$((i + 1))]=\"$((index - cameras)):none\"\n"
                   "  fi\n"
                   "done\n"
                   "exec \"" + TESSEL_TEST_STAGE_MACOS + "ffmpeg\" \"${args[@]}\"\n");
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
    kiv::gAppPath = app.path() + "/";
    auto lookups = [&] {
        std::ifstream in(app.file("lookups"));
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    };
    // One set-up on display 0 until frames arrive; false (and failures) when
    // none came or the source reported itself broken.
    auto setUpOnce = [&]() {
        RecordingVideoSourceClient client("session A");
        Poco::AutoPtr<VideoSourceInterface> handle = startSource(client);
        if (handle.isNull())
            return false;
        auto crashed = [&] {
            for (auto event : client.events())
            {
                if (event == kiv::KivEvent::VS_ErrorCrashed)
                    return true;
            }
            return false;
        };
        tessel_test::waitUntil([&] { return client.frameCount() >= 3 || crashed(); }, 90s);
        const bool arrived = client.frameCount() >= 3;
        stopSource(client, handle);
        EXPECT_TRUE(sourcesDeleted());
        EXPECT_FALSE(crashed());
        const auto frames = client.frames();
        EXPECT_TRUE(frames.empty() || frames[0].frame->isStartFrame());
        return arrived && !crashed();
    };

    ASSERT_TRUE(setUpOnce());
    EXPECT_EQ(1, lookups());
    ASSERT_TRUE(setUpOnce());
    EXPECT_EQ(1, lookups()) << "the same displays: the index is remembered";

    // A camera plugged in renumbers the screens' devices, the displays stay:
    // the encoder started with the remembered index captures nothing, the
    // source looks again and starts the encoder with the new index.
    ASSERT_EQ(0, ::chmod(app.write("cameras", "1\n").c_str(), 0644));
    ASSERT_TRUE(setUpOnce());
    EXPECT_EQ(2, lookups());
    ASSERT_TRUE(setUpOnce());
    EXPECT_EQ(2, lookups()) << "the index found again is remembered";

    bool remembered = true;
    {
        tessel_test::TestDisplay added(1, 800, 600, WIDTH, 0);
        ASSERT_TRUE(setUpOnce());
        EXPECT_EQ(3, lookups()) << "a display was added";
        EXPECT_EQ(1, kiv::CaptureDeviceLookup::deviceIndexOf("test", program, 0, remembered));
        EXPECT_TRUE(remembered);
        EXPECT_EQ(3, lookups());
    }
    EXPECT_EQ(1, kiv::CaptureDeviceLookup::deviceIndexOf("test", program, 0, remembered));
    EXPECT_FALSE(remembered) << "a display was removed";
    EXPECT_EQ(4, lookups());
    tessel_test::useStagedTools();
}

TEST_F(StreamVideoSourceIntegration, BuildsTheDefaultEncoderCommand)
{
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, H264_HIGH, false);
    StreamVideoSourceH264::m_optimizedStreamParsing.set(true);
    StreamVideoSourceH264 source(spec, H264_HIGH, m_display->get());
    EXPECT_EQ(-1, source.m_avIndex) << "the device is looked up by the set-up, not by whoever builds the source";
    ASSERT_TRUE(source.doCommonSetup());
    EXPECT_EQ(0, source.m_avIndex);
    const std::string rate = kiv::bitrateToString(spec.m_avgBitRate, false);
    EXPECT_EQ("-v 0 -f avfoundation -r 24  -capture_cursor 1 -s 1024x768 -i 0:none -vf scale=1024:768  -vcodec "
              "libx264    -preset ultrafast -tune zerolatency -profile:v high -threads 8 -r 24 -minrate " +
                  rate + " -maxrate " + rate +
                  " -crf 18 -intra-refresh 0 -g -1 -bufsize 2048k -prepend_framelen 1 -pix_fmt yuv420p -f h264 -an -",
              source.m_commandOptions);
    // Without a configured key-frame interval ("-g -1") the encoder keeps
    // its own; a configured one is passed on.
    kiv::VideoSource::m_iIFrameRate.set(10);
    ASSERT_TRUE(source.doCommonSetup());
    EXPECT_NE(std::string::npos, source.m_commandOptions.find(" -g 10 ")) << source.m_commandOptions;
    kiv::VideoSource::m_iIFrameRate.set(0);
    std::vector<std::string> argv;
    std::string rejected;
    EXPECT_TRUE(StreamVideoSourceH264::checkEncoderArguments(source.m_commandOptions, argv, rejected)) << rejected;
    StreamVideoSourceH264::m_optimizedStreamParsing.set(false);
}

namespace {

// The stream source with its frame-rate check open to the test, which feeds
// it the intervals between captured frames.
class ProbedStreamSource : public StreamVideoSourceH264
{
public:
    using StreamVideoSourceH264::StreamVideoSourceH264;
    using VideoSource::kFailedTrialIntervals;
    using VideoSource::m_failedTrialInterval;
    using VideoSource::m_failedTrialRate;
    using VideoSource::serverFrameRateCheck;
};

// A learned maximum of 8 frames/s at this size, standing long enough to hold
// the encoder down; restored afterwards.
class LearnedRate
{
public:
    LearnedRate()
        : m_learned(StreamVideoSourceH264::m_maxSvrFrameRateH264Lossy), m_savedTable(m_learned.get()),
          m_savedSet(kiv::VideoSource::m_maxServerFrameRateSet.load())
    {
        m_learned.parseAndSetValue("1024x768=8,1920x1080=6");
        kiv::VideoSource::m_maxServerFrameRateSet = 0;
        for (int i = 0; i < 10; ++i)
            kiv::incrGlobalIntervalCount();
    }
    ~LearnedRate()
    {
        m_learned.parseAndSetValue(m_savedTable);
        kiv::VideoSource::m_maxServerFrameRateSet = m_savedSet;
    }
    unsigned int at(int width, int height) { return m_learned.getFrameRate(width, height); }

private:
    kiv::ConfigFrameRateMap& m_learned;
    const std::string m_savedTable;
    const uint64_t m_savedSet;
};

// Seconds of a source whose machine captures at most a given rate: each
// second the frames its encoder delivers go into the ring, then the check
// the source's loop makes at each new interval runs, and a restart it asks
// for starts a new encoder command.
struct EncoderSeconds
{
    explicit EncoderSeconds(ProbedStreamSource& probed) : source(probed), interval(probed.m_intervalCount) {}

    /// One second; true when the encoder was restarted at its end.
    bool second(unsigned int machineRate)
    {
        const unsigned int delivered = std::min(source.encoderFrameRate(), machineRate);
        for (unsigned int frame = 0; frame < delivered; ++frame)
            ring.addValue(1000 / delivered);
        source.serverFrameRateCheck(++interval, maximum, reset, ring);
        if (!source.m_restartRequested)
            return false;
        source.m_restartRequested = false;
        source.m_intervalCount = interval;
        EXPECT_TRUE(source.doCommonSetup());
        reset = true;
        rates.push_back(source.encoderFrameRate());
        return true;
    }
    std::string steps() const
    {
        std::string text;
        for (const unsigned int rate : rates)
            text += " " + std::to_string(rate);
        return text;
    }

    ProbedStreamSource& source;
    uint64_t interval;
    kiv::ValueContainer<long long> ring{60};
    unsigned int maximum = 8;
    bool reset = true;
    std::vector<unsigned int> rates{source.encoderFrameRate()};
};

} // namespace

// A maximum rate learned while the machine was busy (8 frames/s at this
// size) holds the encoder below the 30 asked: it runs at 2 above, and that is
// the rate the clients are told. Once the encoder delivers its whole rate for
// a few intervals it is restarted a step higher, and so on up to 30; the
// learned maximum rises with what it delivers.
TEST_F(StreamVideoSourceIntegration, AnEncoderHeldByALearnedRateClimbsBackToTheRateAskedWhenItDelivers)
{
    LearnedRate learned;
    ASSERT_EQ(8u, learned.at(WIDTH, HEIGHT));
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, H264_HIGH, false);
    spec.setFrameRate(30);
    ProbedStreamSource source(spec, H264_HIGH, m_display->get());
    source.m_intervalCount = kiv::getGlobalIntervalCount();
    ASSERT_TRUE(source.doCommonSetup());
    EXPECT_NE(std::string::npos, source.m_commandOptions.find(" -r 10 ")) << source.m_commandOptions;
    EXPECT_EQ(10u, source.encoderFrameRate());
    EXPECT_EQ(30u, source.getVQS().m_frameRate) << "the quality settings keep the rate asked";

    EncoderSeconds run(source);
    for (int second = 0; second < 200 && source.encoderFrameRate() < 30; ++second)
        run.second(30);
    const std::vector<unsigned int>& rates = run.rates;
    ASSERT_EQ(30u, rates.back()) << "encoder rates:" << run.steps();
    EXPECT_GE(rates.size(), 3u) << "encoder rates:" << run.steps();
    EXPECT_NE(std::string::npos, source.m_commandOptions.find(" -r 30 ")) << source.m_commandOptions;
    for (std::size_t i = 1; i < rates.size(); ++i)
    {
        EXPECT_GE(rates[i], std::min(rates[i - 1] + 2, 30u)) << "step " << i;
        EXPECT_LE(rates[i], std::max(rates[i - 1] + 2, static_cast<unsigned int>(rates[i - 1] * 1.2 + 0.5)))
            << "step " << i;
    }
    EXPECT_GE(learned.at(WIDTH, HEIGHT), rates[rates.size() - 2]) << "the learned maximum rose";
}

// A step up that the machine could not deliver (it was busy again just
// then) is not followed by the next at once: however well the encoder
// delivers at that step once the machine keeps up again, it climbs again
// only a minute (60 intervals) after the step failed; then on up to the
// rate asked.
TEST_F(StreamVideoSourceIntegration, AStepUpThatDidNotDeliverIsNotTriedAgainForAMinute)
{
    LearnedRate learned;
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, H264_HIGH, false);
    spec.setFrameRate(30);
    ProbedStreamSource source(spec, H264_HIGH, m_display->get());
    source.m_intervalCount = kiv::getGlobalIntervalCount();
    ASSERT_TRUE(source.doCommonSetup());
    ASSERT_EQ(10u, source.encoderFrameRate());

    EncoderSeconds run(source);
    // The machine keeps up until the first step up, then manages only 9 a
    // second until that step is found not to deliver.
    for (int second = 0; second < 100 && run.rates.size() < 2; ++second)
        run.second(30);
    ASSERT_EQ(run.rates, (std::vector<unsigned int>{10u, 12u}));
    for (int second = 0; second < 100 && source.m_failedTrialRate == 0; ++second)
        run.second(9);
    ASSERT_EQ(12u, source.m_failedTrialRate) << "the step that did not deliver";
    const uint64_t failedAt = source.m_failedTrialInterval;
    ASSERT_EQ(run.rates, (std::vector<unsigned int>{10u, 12u}));

    // The machine keeps up again.
    uint64_t nextClimb = 0;
    for (int second = 0; second < 300 && source.encoderFrameRate() < 30; ++second)
    {
        const unsigned int before = source.encoderFrameRate();
        if (run.second(30) && source.encoderFrameRate() > before && nextClimb == 0)
            nextClimb = run.interval;
    }
    EXPECT_GE(nextClimb, failedAt + ProbedStreamSource::kFailedTrialIntervals)
        << "encoder rates:" << run.steps() << ", failed at " << failedAt;
    EXPECT_EQ(30u, source.encoderFrameRate()) << "encoder rates:" << run.steps();
}
