// The stream source on a real data pipe: a fake capture program writes a
// counting pattern in odd chunks; frames come out byte-exact, whole sample
// frames, numbered from 1, and the end of input gives an error frame.

#include "AudioPeer.h"
#include "AudioSourceFactory.h"
#include "AudioTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kiv;
using namespace std::chrono_literals;
using audio_test::AudioPeer;
using audio_test::ScopedSetting;

namespace {

std::string countingPattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

/// The capture program: opens the data pipe for writing (waiting for the
/// reader, as the real one does) and writes the bytes in odd chunks.
std::thread fakeCaptureProgram(const std::string& path, const std::string& bytes)
{
    return std::thread([path, bytes] {
        // A reader that goes away makes the write fail, not the process end.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        static const std::size_t chunks[] = {1, 7, 1000, 13, 4097, 5, 333, 9000, 2};
        std::size_t done = 0;
        for (int i = 0; done < bytes.size(); ++i)
        {
            const std::size_t n = std::min(chunks[i % 9], bytes.size() - done);
            if (::write(fd, bytes.data() + done, n) != static_cast<ssize_t>(n))
                break;
            done += n;
            std::this_thread::sleep_for(2ms);
        }
        ::close(fd);
    });
}

} // namespace

TEST(AudioPipeIntegration, FramesAreWholeSampleFramesByteExactAndNumberedFromOne)
{
    tessel_test::LogCapture log("debug");
    struct Case
    {
        const char* format;
        int channels;
        int frameSize;
    };
    for (const Case& c : {Case{"s16le", 2, 4}, Case{"s24le", 2, 6}, Case{"s24le", 1, 3}})
    {
        SCOPED_TRACE(std::string(c.format) + " x" + std::to_string(c.channels));
        AudioPeer peer(false);
        ASSERT_TRUE(peer.connect());
        ScopedSetting<ConfigStringValue, std::string> format(StreamAudioSource::m_audioOutputFormat, c.format);
        ScopedSetting<ConfigIntValue, int> bits(AudioSource::m_bitsPerSample, c.frameSize / c.channels * 8);
        ScopedSetting<ConfigIntValue, int> channels(AudioSource::m_channels, c.channels);
        ScopedSetting<ConfigIntValue, int> samples(AudioSource::m_samplesPerFrame, 1000);
        const std::string pattern = countingPattern(60000 + 5);
        std::thread program = fakeCaptureProgram(peer.dataPath(), pattern);

        StreamAudioSource source;
        ASSERT_TRUE(source.doSetup());
        ASSERT_TRUE(tessel_test::waitUntil([&] { return peer.count(START_AUDIO_CAPTURE) == 1; }, 5s));
        EXPECT_NE(
            peer.lastCommand().find("ffmpeg-audio\xC2\xA7-v 0 -f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE]"),
            std::string::npos);

        std::string received;
        int expectedNumber = 1;
        for (;;)
        {
            Poco::AutoPtr<AudioFrame> frame = source.getNextAudioFrame();
            if (frame->audioDataPtr() == nullptr)
                break;
            ASSERT_EQ(frame->audioDataSize() % c.frameSize, 0);
            ASSERT_LE(frame->audioDataSize(), 1000 * c.frameSize);
            EXPECT_EQ(static_cast<AudioDataFrame*>(frame.get())->m_sequenceNumber, expectedNumber++);
            received.append(reinterpret_cast<const char*>(frame->audioDataPtr()),
                            static_cast<std::size_t>(frame->audioDataSize()));
        }
        program.join();
        const std::size_t whole = pattern.size() - pattern.size() % static_cast<std::size_t>(c.frameSize);
        ASSERT_EQ(received.size(), whole);
        EXPECT_TRUE(received == pattern.substr(0, whole));
        EXPECT_GT(expectedNumber, 3);
        EXPECT_TRUE(log.channel().contains(": End of input reached"));
        source.doTeardown();
        EXPECT_TRUE(tessel_test::waitUntil([&] { return peer.count(STOP_AUDIO_CAPTURE) == 1; }, 5s));
    }
}

TEST(AudioPipeIntegration, EndOfCaptureStopsTheSourceAndTellsTheClients)
{
    AudioPeer peer(false);
    ASSERT_TRUE(peer.connect());
    audio_test::AudioRig rig;
    audio_test::AudioClient& client = rig.addClient();
    std::thread program = fakeCaptureProgram(peer.dataPath(), countingPattern(30 * 4096));
    {
        StreamAudioSource source;
        source.addAudioCaptureSession(client.session);
        ASSERT_TRUE(source.play());
        // The pattern ends: the source stops by itself and reports it.
        ASSERT_TRUE(rig.proxy.waitForEvent(KivEvent::AS_ErrorCrashed, 10s));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return !source.isActive(); }, 5s));
        source.removeAudioCaptureSession(client.session);
        source.teardown();
    }
    program.join();
}

TEST(AudioPipeIntegration, SetupGivesUpWhenNoCaptureProgramComes)
{
    tessel_test::LogCapture log("debug");
    AudioPeer peer(false);
    ASSERT_TRUE(peer.connect());
    const int saved = StreamAudioSource::s_writerWaitMs;
    StreamAudioSource::s_writerWaitMs = 300;
    StreamAudioSource source;
    EXPECT_FALSE(source.doSetup());
    EXPECT_TRUE(log.channel().contains(": Can't open " + peer.dataPath() + ", '"));
    StreamAudioSource::s_writerWaitMs = saved;
}

TEST(AudioPipeIntegration, DataPipeOpenToOtherUsersIsRefused)
{
    tessel_test::LogCapture log("debug");
    AudioPeer peer(false);
    ASSERT_TRUE(peer.connect(0666));
    std::thread program = fakeCaptureProgram(peer.dataPath(), countingPattern(4096));
    StreamAudioSource source;
    EXPECT_FALSE(source.doSetup());
    EXPECT_TRUE(log.channel().contains("Refusing user-space server pipe " + peer.dataPath()));
    // Let the writer go: open the read end once more.
    const int fd = ::open(peer.dataPath().c_str(), O_RDONLY | O_NONBLOCK);
    program.join();
    if (fd >= 0)
        ::close(fd);
}

TEST(AudioPipeIntegration, SetupWithoutUserSpaceServerFailsAndSendsNothing)
{
    tessel_test::LogCapture log("debug");
    UserSpaceServerInterface::shutdown();
    StreamAudioSource source;
    EXPECT_FALSE(source.doSetup());
    EXPECT_TRUE(log.channel().contains(": Not connected to audio server"));
    // A sample size of no bytes is refused before anything is sent.
    AudioPeer peer(false);
    ASSERT_TRUE(peer.connect());
    ScopedSetting<ConfigIntValue, int> bits(AudioSource::m_bitsPerSample, 4);
    EXPECT_FALSE(source.doSetup());
    EXPECT_EQ(peer.count(START_AUDIO_CAPTURE), 0);
}

namespace {

/// A capture program that writes one byte value in small chunks until told
/// to stop (as a program that is killed only when its stop arrives).
class EndlessProgram
{
public:
    EndlessProgram(const std::string& path, char value)
    {
        m_thread = std::thread([this, path, value] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            // A full pipe must not keep the program from its stop.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            const std::string chunk(1000, value);
            while (!m_stop.load())
            {
                // A full pipe or a reader that went away makes the write
                // fail; the end stays open.
                (void)::write(fd, chunk.data(), chunk.size());
                std::this_thread::sleep_for(2ms);
            }
            ::close(fd);
        });
    }
    ~EndlessProgram() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST(AudioPipeIntegration, SetupRightAfterTeardownReadsOnlyTheNewProgram)
{
    tessel_test::LogCapture log("debug");
    AudioPeer peer(false);
    ASSERT_TRUE(peer.connect());
    ScopedSetting<ConfigIntValue, int> samples(AudioSource::m_samplesPerFrame, 1000);
    StreamAudioSource source;
    auto old = std::make_unique<EndlessProgram>(peer.dataPath(), '\xAA');
    ASSERT_TRUE(source.doSetup());
    Poco::AutoPtr<AudioFrame> first = source.getNextAudioFrame();
    ASSERT_NE(first->audioDataPtr(), nullptr);

    // A user-space server that is slow to act on the stop: the old program
    // writes on for a while after the stop was sent, then ends; the new one
    // starts with the next start.
    std::unique_ptr<EndlessProgram> next;
    std::thread slowPeer([&] {
        if (!tessel_test::waitUntil([&] { return peer.count(STOP_AUDIO_CAPTURE) == 1; }, 10s))
            return;
        std::this_thread::sleep_for(300ms);
        old->stop();
        if (tessel_test::waitUntil([&] { return peer.count(START_AUDIO_CAPTURE) == 2; }, 10s))
            next = std::make_unique<EndlessProgram>(peer.dataPath(), '\xBB');
    });
    source.doTeardown();
    const bool setUp = source.doSetup();
    slowPeer.join();
    ASSERT_TRUE(setUp);
    ASSERT_NE(next, nullptr);
    std::string received;
    for (int i = 0; i < 5; ++i)
    {
        Poco::AutoPtr<AudioFrame> frame = source.getNextAudioFrame();
        ASSERT_NE(frame->audioDataPtr(), nullptr) << "frame " << i << " after the new set-up";
        received.append(reinterpret_cast<const char*>(frame->audioDataPtr()),
                        static_cast<std::size_t>(frame->audioDataSize()));
    }
    EXPECT_EQ(received.find_first_not_of('\xBB'), std::string::npos) << "bytes of the old program after the set-up";
    EXPECT_FALSE(log.channel().contains(": End of input reached"));
    next->stop();
    source.doTeardown();
}

// Clients that start audio together while the capture program is slow to
// come: the restart that one of them begins serves the others too. With a
// restart per client they queued up behind each other, and a client that
// left meanwhile could not end (nor close its sockets) before its turn.
TEST(AudioPipeIntegration, SessionsStartingTogetherShareOneRestartOfTheSource)
{
    AudioPeer peer(false);
    ASSERT_TRUE(peer.connect());
    const int saved = StreamAudioSource::s_writerWaitMs;
    // Every set-up waits this long for a capture program that never comes.
    StreamAudioSource::s_writerWaitMs = 1000;
    {
        audio_test::AudioRig rig;
        audio_test::AudioClient& first = rig.addClient();
        rig.post(first, KivEvent::RC_CS_AS_Play);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return first.session->audioSource() != nullptr; }, 10s));
        const int stopsBefore = peer.count(kiv::STOP_AUDIO_CAPTURE);
        std::vector<audio_test::AudioClient*> later;
        for (int i = 0; i < 5; ++i)
            later.push_back(&rig.addClient());
        for (audio_test::AudioClient* client : later)
            rig.post(*client, KivEvent::RC_CS_AS_Play);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                for (audio_test::AudioClient* client : later)
                    if (client->session->audioSource() == nullptr)
                        return false;
                return true;
            },
            30s));
        // Each restart tears the source down first (one stop each).
        EXPECT_LE(peer.count(kiv::STOP_AUDIO_CAPTURE) - stopsBefore, 2)
            << "restarts for five clients that started together";
        EXPECT_EQ(AudioSourceFactory::activeSourceCount(), 1);
        for (auto& client : rig.clients)
            rig.post(*client, KivEvent::RC_CS_AS_Stop);
        EXPECT_TRUE(tessel_test::waitUntil([] { return AudioSourceFactory::activeSourceCount() == 0; }, 30s));
    }
    StreamAudioSource::s_writerWaitMs = saved;
}
