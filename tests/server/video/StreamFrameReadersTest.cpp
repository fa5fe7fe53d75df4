// The stream source's two frame readers on what the staged "ffmpeg" stand-in
// really writes: length-prefixed records ("-prepend_framelen 1", framed by
// the bundle's filter) and the plain Annex B stream split at picture starts.
// The source is driven by hand here: set up (which starts the encoder), then
// one reader call per frame on the test's thread.

#include "SourceFixtures.h"
#include "StreamVideoSourceH264.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "VideoFrame.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using kiv::KivVideoStreamSpec;
using kiv::StreamVideoSourceH264;
using kiv::VideoFrame;
using kiv::VideoQualitySpec;
using tessel_test::RecordingVideoSourceClient;

namespace {

const KivVideoStreamSpec H264_HIGH(3, 0, 8);
constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;

/// A stream source whose readers run on the test's thread, with an optional
/// smaller frame buffer.
class ManualStreamSource : public StreamVideoSourceH264
{
public:
    ManualStreamSource(VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display, size_t capacity)
        : StreamVideoSourceH264(spec, H264_HIGH, display), m_capacity(capacity)
    {
    }
    // As a source whose thread never ran: the base then closes the stream.
    ~ManualStreamSource() override { m_state = THREAD_CREATED; }

    /// The readers only read while their source counts as running.
    void markRunning() { m_state = THREAD_RUNNING; }

    /// Back to a source whose thread never ran, so that its stream is closed here.
    void finish()
    {
        m_state = THREAD_CREATED;
        shutdownEncoder();
    }

    size_t frameBufferCapacity() override
    {
        return m_capacity != 0 ? m_capacity : StreamVideoSourceH264::frameBufferCapacity();
    }

private:
    size_t m_capacity;
};

/// Freeze check: a reader that still blocks after the deadline gets its
/// encoder killed, which ends the read with end of stream.
class EncoderWatchdog
{
public:
    explicit EncoderWatchdog(StreamVideoSourceH264& source)
        : m_thread([this, &source] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, tessel_test::scaled(std::chrono::seconds(60)), [this] { return m_stopped; }))
              {
                  m_fired = true;
                  source.shutdownEncoder();
              }
          })
    {
    }
    ~EncoderWatchdog() { stop(); }

    /// Ends the watch; true when the deadline passed first.
    bool stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_done.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stopped = false;
    bool m_fired = false;
    std::thread m_thread;
};

/// NAL unit types of an Annex B buffer, and how many of its slices begin a
/// picture (first macroblock 0).
struct NalSummary
{
    std::vector<int> types;
    int pictureStarts = 0;
};

NalSummary summarise(const unsigned char* data, size_t size)
{
    NalSummary summary;
    for (size_t i = 0; i + 3 < size; ++i)
    {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        const int type = data[i + 3] & 0x1F;
        summary.types.push_back(type);
        if ((type == 1 || type == 5) && i + 4 < size && (data[i + 4] & 0x80) != 0)
            ++summary.pictureStarts;
        i += 2;
    }
    return summary;
}

bool startsWithStartCode(const VideoFrame& frame)
{
    const unsigned char* d = frame.m_imageData;
    return frame.m_imageDataSize >= 4 && d[0] == 0 && d[1] == 0 &&
           (d[2] == 1 || (d[2] == 0 && d[3] == 1));
}

std::string describe(const VideoFrame& frame)
{
    return "status " + std::to_string(frame.m_status) + ", sequence " + std::to_string(frame.m_sequence) + ", " +
           std::to_string(frame.m_imageDataSize) + " bytes";
}

struct ReaderCase
{
    const char* name;
    bool lengthPrefixed;
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamFrameReadersIntegration : public tessel_test::StreamSourceFixture,
                                      public ::testing::WithParamInterface<ReaderCase>
{
protected:
    StreamFrameReadersIntegration() : StreamSourceFixture(WIDTH, HEIGHT) {}

    void SetUp() override
    {
        StreamSourceFixture::SetUp();
        m_wasOptimized = StreamVideoSourceH264::m_optimizedStreamParsing;
        StreamVideoSourceH264::m_optimizedStreamParsing.set(GetParam().lengthPrefixed);
        m_spec = VideoQualitySpec::getCurrent(0, H264_HIGH, false);
        m_spec.setFrameRate(10);
    }

    void TearDown() override
    {
        StreamVideoSourceH264::m_optimizedStreamParsing.set(m_wasOptimized);
        StreamSourceFixture::TearDown();
    }

    VideoQualitySpec m_spec;
    bool m_wasOptimized = true;
};

} // namespace

TEST_P(StreamFrameReadersIntegration, EachFrameIsOnePictureAndTheFramesDecode)
{
    ManualStreamSource source(m_spec, m_display->get(), 0);
    ASSERT_TRUE(source.doSetup());
    source.markRunning();
    EncoderWatchdog watchdog(source);
    constexpr uint32_t COUNT = 5;
    std::vector<RecordingVideoSourceClient::Handed> frames;
    for (uint32_t n = 1; n <= COUNT; ++n)
    {
        Poco::AutoPtr<VideoFrame> frame = source.getNextVideoFrame();
        ASSERT_EQ(VideoFrame::FS_OK, frame->m_status) << "frame " << n << ": " << describe(*frame);
        EXPECT_EQ(n, frame->m_sequence);
        ASSERT_TRUE(startsWithStartCode(*frame)) << describe(*frame);
        const NalSummary nals = summarise(frame->m_imageData, static_cast<size_t>(frame->m_imageDataSize));
        EXPECT_EQ(1, nals.pictureStarts) << "frame " << n << ": " << describe(*frame);
        if (n == 1)
        {
            EXPECT_NE(std::find(nals.types.begin(), nals.types.end(), 7), nals.types.end()) << "no SPS";
            EXPECT_NE(std::find(nals.types.begin(), nals.types.end(), 5), nals.types.end()) << "no IDR slice";
        }
        frames.push_back({frame, false});
    }
    EXPECT_FALSE(watchdog.stop()) << "a read blocked";
    source.finish();
    // Nothing was lost or added between the pictures: ffmpeg decodes every one.
    EXPECT_EQ(static_cast<size_t>(WIDTH) * HEIGHT * 3 * COUNT, tessel_test::decodeToRgb(frames).size());
}

TEST_P(StreamFrameReadersIntegration, AFrameLargerThanTheBufferIsRefusedAndReadingGoesOn)
{
    // The key frame carries the encoder's parameter sets and its information
    // message, far more than this; the pictures of an unchanging screen after
    // it are a few bytes each.
    constexpr size_t CAPACITY = 256;
    ManualStreamSource source(m_spec, m_display->get(), CAPACITY);
    ASSERT_TRUE(source.doSetup());
    source.markRunning();
    EncoderWatchdog watchdog(source);

    Poco::AutoPtr<VideoFrame> first = source.getNextVideoFrame();
    EXPECT_EQ(VideoFrame::FS_ERROR, first->m_status) << describe(*first);
    EXPECT_FALSE(first->hasData());

    std::vector<Poco::AutoPtr<VideoFrame>> data;
    int refused = 0;
    for (int call = 0; call < 20 && data.size() < 4; ++call)
    {
        Poco::AutoPtr<VideoFrame> frame = source.getNextVideoFrame();
        if (frame->m_status == VideoFrame::FS_OK)
            data.push_back(frame);
        else
            ++refused;
    }
    EXPECT_FALSE(watchdog.stop()) << "a read blocked";
    source.finish();
    ASSERT_EQ(4u, data.size()) << refused << " more refused";
    for (size_t i = 0; i < data.size(); ++i)
    {
        EXPECT_EQ(i + 1, data[i]->m_sequence);
        EXPECT_LE(data[i]->m_imageDataSize, CAPACITY) << describe(*data[i]);
    }
    if (GetParam().lengthPrefixed)
    {
        // The refused record was read past: every later call is the next picture.
        EXPECT_EQ(0, refused);
        for (const auto& frame : data)
        {
            EXPECT_TRUE(startsWithStartCode(*frame)) << describe(*frame);
            EXPECT_EQ(1, summarise(frame->m_imageData, static_cast<size_t>(frame->m_imageDataSize)).pictureStarts)
                << describe(*frame);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, StreamFrameReadersIntegration,
                         ::testing::Values(ReaderCase{"LengthPrefixed", true}, ReaderCase{"StartCodes", false}),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

class StreamStandInVersionIntegration : public tessel_test::StreamSourceFixture
{
protected:
    StreamStandInVersionIntegration() : StreamSourceFixture(WIDTH, HEIGHT) {}
};

TEST_F(StreamStandInVersionIntegration, KeepsLengthPrefixedFramesOn)
{
    StreamVideoSourceH264::m_optimizedStreamParsing.set(true);
    StreamVideoSourceH264::m_streamVideoSourceAvailable = false;
    ASSERT_TRUE(StreamVideoSourceH264::checkToolVersion());
    EXPECT_TRUE(static_cast<bool>(StreamVideoSourceH264::m_optimizedStreamParsing));
    // A stock ffmpeg's line turns them off.
    StreamVideoSourceH264::validateFeatures("ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers");
    EXPECT_FALSE(static_cast<bool>(StreamVideoSourceH264::m_optimizedStreamParsing));
    StreamVideoSourceH264::m_optimizedStreamParsing.set(true);
}
