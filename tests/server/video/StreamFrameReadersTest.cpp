// The stream source's two frame readers on what the staged "ffmpeg" stand-in
// really writes: length-prefixed records ("-prepend_framelen 1", framed by
// the bundle's filter) and the plain Annex B stream split at picture starts.
// The source is driven by hand here: set up (which starts the encoder), then
// one reader call per frame on the test's thread. The stand-in's framing is
// also driven alone, one raw picture at a time into its encoder.

#include "SourceFixtures.h"
#include "StreamVideoSourceH264.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "VideoFrame.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

    int encoderPid() const { return m_encoderPid.load(); }

    /// What the source's loop does when a restart was asked for (a new
    /// quality, for one): clean up, then set up again.
    bool restart()
    {
        m_restartRequested = true;
        doCleanup();
        const bool setUp = doSetup();
        m_restartRequested = false;
        return setUp;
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
    return frame.m_imageDataSize >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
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

TEST_P(StreamFrameReadersIntegration, AtARestartTheOldEncoderGoesOnUntilTheNewOneWritesWhenFramedByLength)
{
    ManualStreamSource source(m_spec, m_display->get(), 0);
    ASSERT_TRUE(source.doSetup());
    source.markRunning();
    EncoderWatchdog watchdog(source);
    std::vector<RecordingVideoSourceClient::Handed> frames;
    for (int n = 1; n <= 3; ++n)
    {
        Poco::AutoPtr<VideoFrame> frame = source.getNextVideoFrame();
        ASSERT_EQ(VideoFrame::FS_OK, frame->m_status) << describe(*frame);
        frames.push_back({frame, false});
    }
    const int oldPid = source.encoderPid();
    ASSERT_GT(oldPid, 0);
    ASSERT_TRUE(source.restart());
    EXPECT_NE(oldPid, source.encoderPid());
    if (!GetParam().lengthPrefixed)
    {
        // Split at start codes, the streams can't be told apart in the
        // reader's carried bytes: the old encoder is stopped first.
        EXPECT_EQ(-1, ::kill(oldPid, 0)) << "the old encoder still runs";
        Poco::AutoPtr<VideoFrame> next = source.getNextVideoFrame();
        EXPECT_EQ(1u, next->m_sequence) << describe(*next);
        EXPECT_FALSE(watchdog.stop()) << "a read blocked";
        source.finish();
        return;
    }
    EXPECT_EQ(0, ::kill(oldPid, 0)) << "the old encoder was stopped before the new one delivered";

    // The old encoder's pictures go on in its own numbering, then the new
    // one's begin at 1 with a key picture.
    uint32_t expected = 4;
    Poco::AutoPtr<VideoFrame> first;
    for (int call = 0; call < 600 && first.isNull(); ++call)
    {
        Poco::AutoPtr<VideoFrame> frame = source.getNextVideoFrame();
        ASSERT_EQ(VideoFrame::FS_OK, frame->m_status) << describe(*frame);
        frames.push_back({frame, false});
        if (frame->m_sequence == 1)
            first = frame;
        else
            EXPECT_EQ(expected++, frame->m_sequence);
    }
    ASSERT_FALSE(first.isNull()) << "the new encoder never took over";
    EXPECT_GT(expected, 4u) << "no picture of the old encoder after the restart";
    EXPECT_TRUE(first->isStartFrame());
    const NalSummary nals = summarise(first->m_imageData, static_cast<size_t>(first->m_imageDataSize));
    EXPECT_NE(std::find(nals.types.begin(), nals.types.end(), 5), nals.types.end()) << "no IDR slice";
    EXPECT_EQ(-1, ::kill(oldPid, 0)) << "the old encoder still runs after the new one took over";
    Poco::AutoPtr<VideoFrame> second = source.getNextVideoFrame();
    EXPECT_EQ(2u, second->m_sequence) << describe(*second);
    frames.push_back({second, false});
    EXPECT_FALSE(watchdog.stop()) << "a read blocked";
    source.finish();
    // The old pictures continue their stream and the new stream starts afresh: all decode.
    EXPECT_EQ(static_cast<size_t>(WIDTH) * HEIGHT * 3 * frames.size(), tessel_test::decodeToRgb(frames).size());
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
    StreamVideoSourceH264::validateFeatures(
        "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers");
    EXPECT_FALSE(static_cast<bool>(StreamVideoSourceH264::m_optimizedStreamParsing));
    StreamVideoSourceH264::m_optimizedStreamParsing.set(true);
}

namespace {

/// The staged stand-in encoding raw RGB pictures from its standard input
/// (ffmpeg's own input, not a screen) into length-prefixed records.
class PictureFedStandIn
{
public:
    static constexpr int W = 64;
    static constexpr int H = 48;

    explicit PictureFedStandIn(const std::vector<std::string>& encoder)
    {
        std::vector<std::string> words{
            std::string(TESSEL_TEST_STAGE_MACOS) + "ffmpeg", "-v", "0",  "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
            std::to_string(W) + "x" + std::to_string(H),     "-r", "10", "-i", "pipe:0"};
        words.insert(words.end(), encoder.begin(), encoder.end());
        for (const char* word : {"-g", "3", "-prepend_framelen", "1", "-f", "h264", "-an", "-"})
            words.emplace_back(word);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }

    ~PictureFedStandIn()
    {
        closeInput();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    bool started() const { return m_pid > 0 && m_in >= 0 && m_out >= 0; }

    /// Writes picture n (a pattern of its own) whole into the encoder.
    bool writePicture(int n)
    {
        std::vector<unsigned char> picture(static_cast<size_t>(W) * H * 3);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<unsigned char>(i / 3 + i % 3 * 50 + static_cast<size_t>(n) * 40);
        for (size_t done = 0; done < picture.size();)
        {
            const ssize_t written = ::write(m_in, picture.data() + done, picture.size() - done);
            if (written <= 0)
                return false;
            done += static_cast<size_t>(written);
        }
        return true;
    }

    void closeInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    /// The next whole record's payload; false when the output ended or the
    /// freeze check's deadline passed first (timedOut then tells).
    bool nextRecord(std::vector<unsigned char>& payload, bool& timedOut)
    {
        timedOut = false;
        const auto deadline = std::chrono::steady_clock::now() + tessel_test::scaled(std::chrono::seconds(30));
        for (;;)
        {
            if (m_pending.size() >= 4)
            {
                int32_t length = 0;
                std::memcpy(&length, m_pending.data(), 4);
                if (length < 0)
                    return false;
                if (m_pending.size() >= 4 + static_cast<size_t>(length))
                {
                    payload.assign(m_pending.begin() + 4, m_pending.begin() + 4 + length);
                    m_pending.erase(m_pending.begin(), m_pending.begin() + 4 + length);
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                timedOut = true;
                return false;
            }
            pollfd ready{m_out, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            unsigned char chunk[65536];
            const ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            m_pending.insert(m_pending.end(), chunk, chunk + got);
        }
    }

    /// Waits for the stand-in to end; its exit status.
    int wait()
    {
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::vector<unsigned char> m_pending;
};

struct EncoderCase
{
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const EncoderCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamStandInFramingIntegration : public ::testing::TestWithParam<EncoderCase>
{
};

} // namespace

// A picture's record must not wait for the next picture: the encoder is fed
// one picture and nothing more until that picture's record has come out.
TEST_P(StreamStandInFramingIntegration, EachPictureIsARecordBeforeTheNextPictureIsWritten)
{
    PictureFedStandIn standIn(GetParam().options);
    ASSERT_TRUE(standIn.started());
    constexpr int COUNT = 7;
    std::vector<std::vector<unsigned char>> records;
    for (int n = 0; n < COUNT; ++n)
    {
        ASSERT_TRUE(standIn.writePicture(n)) << "picture " << n;
        std::vector<unsigned char> record;
        bool timedOut = false;
        ASSERT_TRUE(standIn.nextRecord(record, timedOut))
            << "no record for picture " << n << (timedOut ? " before the next picture was written" : ": output ended");
        records.push_back(record);
    }
    standIn.closeInput();
    std::vector<unsigned char> extra;
    bool timedOut = false;
    EXPECT_FALSE(standIn.nextRecord(extra, timedOut))
        << "a record of " << extra.size() << " bytes after the last picture";
    EXPECT_FALSE(timedOut) << "the stand-in did not end with its input";
    EXPECT_EQ(0, standIn.wait());

    std::vector<RecordingVideoSourceClient::Handed> frames;
    for (size_t n = 0; n < records.size(); ++n)
    {
        const std::vector<unsigned char>& record = records[n];
        ASSERT_GE(record.size(), 4u) << "record " << n;
        EXPECT_TRUE(record[0] == 0 && record[1] == 0 && (record[2] == 1 || (record[2] == 0 && record[3] == 1)))
            << "record " << n << " does not start with a start code";
        const NalSummary nals = summarise(record.data(), record.size());
        EXPECT_EQ(1, nals.pictureStarts) << "record " << n;
        const bool key = std::find(nals.types.begin(), nals.types.end(), 5) != nals.types.end();
        // Every third picture is a key picture (-g 3), and each carries the
        // parameter sets a decoder joining there needs.
        EXPECT_EQ(n % 3 == 0, key) << "record " << n;
        if (key)
        {
            EXPECT_NE(std::find(nals.types.begin(), nals.types.end(), 7), nals.types.end())
                << "record " << n << ": no SPS";
            EXPECT_NE(std::find(nals.types.begin(), nals.types.end(), 8), nals.types.end())
                << "record " << n << ": no PPS";
        }
        Poco::AutoPtr<VideoFrame> frame(
            new VideoFrame(PictureFedStandIn::W, PictureFedStandIn::H, static_cast<int>(n) + 1));
        unsigned char* data = VideoFrame::allocImageBuffer(static_cast<unsigned long>(record.size()));
        std::memcpy(data, record.data(), record.size());
        frame->setImageData(data, static_cast<unsigned int>(record.size()));
        frames.push_back({frame, false});
    }
    // From the last key picture on, the records alone decode.
    const std::vector<RecordingVideoSourceClient::Handed> joined(frames.begin() + 6, frames.end());
    EXPECT_EQ(static_cast<size_t>(PictureFedStandIn::W) * PictureFedStandIn::H * 3,
              tessel_test::decodeToRgb(joined).size());
    EXPECT_EQ(static_cast<size_t>(PictureFedStandIn::W) * PictureFedStandIn::H * 3 * COUNT,
              tessel_test::decodeToRgb(frames).size());
}

INSTANTIATE_TEST_SUITE_P(Encoders, StreamStandInFramingIntegration,
                         ::testing::Values(EncoderCase{"Yuv420",
                                                       {"-vcodec", "libx264", "-preset", "ultrafast", "-tune",
                                                        "zerolatency", "-pix_fmt", "yuv420p"}},
                                           EncoderCase{"LosslessRgb",
                                                       {"-vcodec", "libx264rgb", "-preset", "ultrafast", "-tune",
                                                        "zerolatency", "-crf", "0"}}),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });
