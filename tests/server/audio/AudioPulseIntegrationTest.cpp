// The whole audio road on a private PulseAudio server: the capture child of
// the user-space server runs the bundle's "ffmpeg-audio", which records the
// loopback sink's monitor; the stream source reads the data pipe and the
// sessions send the PCM to real WebSocket clients. Also the device list and
// the default sink's rate as the server reads them.

#include "AudioDevices.h"
#include "AudioPeer.h"
#include "AudioSourceFactory.h"
#include "AudioTestSupport.h"
#include "KivOSCmd.h"
#include "KvlServerWorkThread.h"
#include "PulseAudioServer.h"
#include "StreamAudioSource.h"
#include "TestSupport.h"
#include "kivLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace kiv;
using namespace std::chrono_literals;
using audio_test::AudioClient;
using audio_test::AudioPeer;
using audio_test::AudioRig;

namespace {

const double kPi = 3.14159265358979323846;

/// Interleaved s16le stereo samples of the frames, channel ch.
std::vector<double> channel(const std::vector<std::string>& frames, int ch)
{
    std::vector<double> out;
    for (const std::string& frame : frames)
        for (std::size_t i = static_cast<std::size_t>(ch) * 2; i + 1 < frame.size(); i += 4)
            out.push_back(static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(frame[i]) |
                                                                     (static_cast<unsigned char>(frame[i + 1]) << 8))));
    return out;
}

double peak(const std::vector<double>& samples)
{
    double top = 0;
    for (double s : samples)
        top = std::max(top, std::fabs(s));
    return top;
}

/// Power of one frequency (Goertzel).
double power(const std::vector<double>& samples, double frequency, double rate)
{
    const double coefficient = 2 * std::cos(2 * kPi * frequency / rate);
    double s1 = 0, s2 = 0;
    for (double x : samples)
    {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

/// The strongest frequency between 100 Hz and 5 kHz, to 1 Hz.
double dominantFrequency(std::vector<double> samples, double rate)
{
    if (samples.size() > 16384)
        samples.erase(samples.begin(), samples.end() - 16384);
    double best = 0, bestPower = -1;
    for (double f = 100; f <= 5000; f += 10)
    {
        const double p = power(samples, f, rate);
        if (p > bestPower)
            bestPower = p, best = f;
    }
    for (double f = best - 10; f <= best + 10; f += 1)
    {
        const double p = power(samples, f, rate);
        if (p > bestPower)
            bestPower = p, best = f;
    }
    return best;
}

std::size_t bytesOf(const std::vector<std::string>& frames)
{
    std::size_t total = 0;
    for (const std::string& frame : frames)
        total += frame.size();
    return total;
}

/// Frames received until at least bytes of them came, or the deadline.
std::vector<std::string> collectBytes(AudioClient& client, std::size_t bytes, std::chrono::seconds deadline)
{
    std::vector<std::string> frames;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (bytesOf(frames) < bytes && std::chrono::steady_clock::now() < end)
        for (std::string& frame : client.readFrames(1000, 250ms))
            frames.push_back(std::move(frame));
    return frames;
}

/// Reads until a frame carries sound (a sample above level), or the deadline.
bool waitForSound(AudioClient& client, double level, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end)
    {
        const std::vector<std::string> frames = client.readFrames(1000, 250ms);
        if (!frames.empty() && peak(channel(frames, 0)) > level)
            return true;
    }
    return false;
}

} // namespace

TEST(AudioPulseIntegration, DevicesInServerOrderAndTheDefaultSinksRate)
{
    tessel_test::LogCapture log("debug");
    tessel_test::PulseAudioServer pulse({{"BlackHole_2ch", 44100}, {"Studio_48k", 48000}});
    if (!pulse.ok())
        TESSEL_SKIP(pulse.why());
    const std::unique_ptr<AudioDevices> devices = AudioDevices::create();
    const std::vector<std::string> names = devices->captureDeviceNames();
    ASSERT_EQ(names, (std::vector<std::string>{"BlackHole_2ch.monitor", "Studio_48k.monitor"}));
    std::string sink;
    double rate = 0;
    ASSERT_TRUE(devices->defaultOutputDevice(sink));
    EXPECT_EQ(sink, "BlackHole_2ch");
    ASSERT_TRUE(devices->nominalSampleRate(sink, rate));
    EXPECT_EQ(rate, 44100);
    EXPECT_FALSE(devices->nominalSampleRate("NoSuchSink", rate));

    // The exports count the same way as the capture program's device numbers.
    char name[2048];
    EXPECT_EQ(getAudioDevice(name, sizeof(name), 1), 1);
    EXPECT_STREQ(name, "Studio_48k.monitor");
    EXPECT_EQ(getAudioDevice(name, sizeof(name), 2), -1);

    AudioSource::resetOutputSampleRate();
    EXPECT_FALSE(AudioSource::checkForChangedOutputSampleRate());
    EXPECT_TRUE(log.channel().contains("Current output sample rate: 44100"));
    EXPECT_FALSE(AudioSource::checkForChangedOutputSampleRate());
    ASSERT_TRUE(pulse.setDefaultSink("Studio_48k"));
    EXPECT_TRUE(AudioSource::checkForChangedOutputSampleRate());
    EXPECT_TRUE(log.channel().contains("Output sample rate changed: 44100 => 48000"));
    EXPECT_FALSE(AudioSource::checkForChangedOutputSampleRate());

    // No audio server: each failure is logged once per streak.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock", 1);
    log.channel().clear();
    EXPECT_FALSE(AudioSource::checkForChangedOutputSampleRate());
    EXPECT_FALSE(AudioSource::checkForChangedOutputSampleRate());
    int lines = 0;
    for (const std::string& text : log.channel().texts())
        lines += text.find("Can't get current audio output device") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1);
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    AudioSource::resetOutputSampleRate();
}

namespace {

/// The staged capture program, the exports the user-space server binds and
/// a patient writer wait, for the life of the object; false from ok() when
/// the program or FFmpeg is missing.
struct CaptureRoad
{
    CaptureRoad() : savedAppPath(gAppPath), savedWait(StreamAudioSource::s_writerWaitMs.load())
    {
        gAppPath = TESSEL_STAGE_MACOS;
        g_kivGetAudioDevice = getAudioDevice;
        g_kivGetAudioDriverTags = getAudioDriverTags;
        // This machine may be loaded: give the capture program time to start.
        StreamAudioSource::s_writerWaitMs = 30000;
    }
    ~CaptureRoad()
    {
        gAppPath = savedAppPath;
        StreamAudioSource::s_writerWaitMs = savedWait;
    }
    static bool ok()
    {
        return ::access(TESSEL_STAGE_MACOS "ffmpeg-audio", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0;
    }

    std::string savedAppPath;
    int savedWait;
};

/// Prints the captured log when the test failed.
struct LogOnFailure
{
    tessel_test::LogCapture& log;
    ~LogOnFailure()
    {
        if (::testing::Test::HasFailure())
            for (const std::string& text : log.channel().texts())
                std::fprintf(stderr, "log: %s\n", text.c_str());
    }
};

int linesContaining(tessel_test::LogCapture& log, const std::string& piece)
{
    int n = 0;
    for (const std::string& text : log.channel().texts())
        n += text.find(piece) != std::string::npos ? 1 : 0;
    return n;
}

} // namespace

TEST(AudioPulseIntegration, ToneInTheLoopbackSinkReachesEveryClientAsPcm)
{
    // PulseAudio may move the loopback sink to another rate while it is
    // recorded; the switch goes to a rate it never takes.
    tessel_test::PulseAudioServer pulse({{"BlackHole_2ch", 44100}, {"Studio_96k", 96000}});
    if (!pulse.ok())
        TESSEL_SKIP(pulse.why());
    if (!CaptureRoad::ok())
        TESSEL_SKIP("ffmpeg-audio is not staged or ffmpeg is missing");
    CaptureRoad road;
    // A failure shows how far the audio road came.
    tessel_test::LogCapture log("debug");
    LogOnFailure logOnFailure{log};
    AudioPeer peer(true);
    ASSERT_TRUE(peer.connect());
    {
        AudioRig rig;
        AudioClient& first = rig.addClient();
        rig.post(first, KivEvent::RC_CS_AS_Play);

        // Silence first: the sink plays nothing yet. The loaded machine and
        // the null sink's latency make the first bytes take seconds.
        const std::vector<std::string> quiet = collectBytes(first, 44100, 30s);
        ASSERT_GE(bytesOf(quiet), 44100u) << "no frames from the capture program";
        EXPECT_NE(peer.lastCommand().find("\xC2\xA7-v 0 -f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE]"),
                  std::string::npos);
        EXPECT_LT(peak(channel(quiet, 0)), 50.0);
        EXPECT_LT(peak(channel(quiet, 1)), 50.0);

        ASSERT_TRUE(pulse.playTone("BlackHole_2ch", 1000));
        ASSERT_TRUE(waitForSound(first, 1000.0, 30s));
        const std::vector<std::string> tone = collectBytes(first, 16384u * 4 + 44100, 20s);
        ASSERT_GT(bytesOf(tone), 16384u * 4);
        for (int ch = 0; ch < 2; ++ch)
        {
            const std::vector<double> samples = channel(tone, ch);
            EXPECT_GT(peak(samples), 1000.0) << "channel " << ch;
            EXPECT_NEAR(dominantFrequency(samples, 44100), 1000.0, 5.0) << "channel " << ch;
        }
        EXPECT_EQ(peer.count(START_AUDIO_CAPTURE), 1) << "the capture program ended on its own";

        // The default output switches to another rate: capture restarts, frames go on.
        // A 96 kHz stream holds that sink at its rate: an idle sink takes the
        // rate of the first stream moved onto it (the capture's own, 44.1 kHz).
        pulse.stopTones();
        ASSERT_TRUE(pulse.playTone("Studio_96k", 1000, 96000));
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return pulse.pactl({"list", "short", "sinks"}).find("96000Hz\tRUNNING") != std::string::npos; },
            10s))
            << pulse.pactl({"list", "short", "sinks"});
        AudioSource::resetOutputSampleRate();
        EXPECT_FALSE(AudioSource::checkForChangedOutputSampleRate());
        ASSERT_TRUE(pulse.setDefaultSink("Studio_96k"));
        ASSERT_TRUE(AudioSource::checkForChangedOutputSampleRate())
            << AudioSource::s_currentSampleRate << " " << pulse.pactl({"list", "short", "sinks"})
            << pulse.pactl({"info"});
        const pid_t before = peer.child();
        ASSERT_TRUE(AudioSourceFactory::instance()->restartAudioSources());
        ASSERT_TRUE(tessel_test::waitUntil([&] { return peer.count(RESTART_AUDIO_CAPTURE) == 1; }, 5s));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return peer.child() != before && peer.child() > 0; }, 5s));
        // PulseAudio moves playing streams to the new default sink: the tone
        // goes into the loopback sink again.
        pulse.stopTones();
        ASSERT_TRUE(pulse.playTone("BlackHole_2ch", 1000));
        collectBytes(first, 1, 2s);
        // Sound from the new capture program: the tone again.
        ASSERT_TRUE(waitForSound(first, 1000.0, 30s)) << pulse.pactl({"list", "short", "sink-inputs"});
        EXPECT_TRUE(first.session->audioSource()->isActive());
        AudioSource::resetOutputSampleRate();

        // A second client shares the one source.
        AudioClient& second = rig.addClient();
        rig.post(second, KivEvent::RC_CS_AS_Play);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return second.session->audioSource() != nullptr; }, 20s));
        EXPECT_EQ(AudioSourceFactory::activeSourceCount(), 1);
        EXPECT_EQ(second.session->audioSource(), first.session->audioSource());
        EXPECT_TRUE(waitForSound(second, 1000.0, 45s)) << "starts so far " << peer.count(START_AUDIO_CAPTURE);
        const std::vector<std::string> shared = collectBytes(second, 16384u * 4 + 44100, 20s);
        EXPECT_GT(bytesOf(shared), 16384u * 4);
        if (bytesOf(shared) > 16384u * 4)
        {
            EXPECT_NEAR(dominantFrequency(channel(shared, 1), 44100), 1000.0, 5.0);
        }
        EXPECT_FALSE(collectBytes(first, 4096, 20s).empty());

        // The last client to stop ends the source.
        rig.post(first, KivEvent::RC_CS_AS_Stop);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return first.session->audioSource() == nullptr; }, 10s));
        EXPECT_EQ(AudioSourceFactory::activeSourceCount(), 1);
        rig.post(second, KivEvent::RC_CS_AS_Stop);
        ASSERT_TRUE(tessel_test::waitUntil([] { return AudioSourceFactory::activeSourceCount() == 0; }, 10s));
        EXPECT_TRUE(tessel_test::waitUntil([&] { return peer.count(STOP_AUDIO_CAPTURE) >= 1; }, 5s));
    }
    pulse.stopTones();
}

namespace {

std::string currentOutputDevice()
{
    std::lock_guard<std::mutex> lock(StreamAudioSource::s_currentOutputDeviceMutex);
    return StreamAudioSource::m_currentOutputDevice;
}

} // namespace

TEST(AudioPulseIntegration, WorkerReportsTheLoopbackDeviceComingAndGoing)
{
    tessel_test::PulseAudioServer pulse({{"BlackHole_2ch", 44100}});
    if (!pulse.ok())
        TESSEL_SKIP(pulse.why());
    s_bAudioSourceFound.store(false);
    {
        std::lock_guard<std::mutex> lock(StreamAudioSource::s_currentOutputDeviceMutex);
        StreamAudioSource::m_currentOutputDevice.clear();
    }
    tessel_test::LogCapture log("information");

    KvlServerWorkThread::checkAudioSourceStatus();
    ASSERT_TRUE(s_bAudioSourceFound.load());
    const std::string device = currentOutputDevice();
    ASSERT_FALSE(device.empty());
    EXPECT_TRUE(log.channel().contains("AudioSourceConfig: AudioSource is online '" + device + "'"));

    // A steady device is reported once, not on every check.
    KvlServerWorkThread::checkAudioSourceStatus();
    KvlServerWorkThread::checkAudioSourceStatus();
    int steady = 0;
    for (const std::string& text : log.channel().texts())
        steady += text == "AudioSourceConfig: AudioSource is online" ? 1 : 0;
    EXPECT_EQ(steady, 1);
    EXPECT_EQ(currentOutputDevice(), device);

    // The audio server goes away: the device goes offline, then comes back.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock", 1);
    KvlServerWorkThread::checkAudioSourceStatus();
    EXPECT_FALSE(s_bAudioSourceFound.load());
    EXPECT_TRUE(currentOutputDevice().empty());
    EXPECT_TRUE(log.channel().contains("AudioSourceConfig: AudioSource went offline '" + device + "'"));
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    log.channel().clear();
    KvlServerWorkThread::checkAudioSourceStatus();
    EXPECT_TRUE(s_bAudioSourceFound.load());
    EXPECT_TRUE(log.channel().contains("AudioSourceConfig: AudioSource is online '" + device + "'"));
    s_bAudioSourceFound.store(false);
}

TEST(AudioPulseIntegration, ConfiguredNullSinkIsWatchedAndRecordedByItsName)
{
    // The configured sink carries no loopback tag: only its name can choose it.
    tessel_test::PulseAudioServer pulse({{"BlackHole_2ch", 44100}, {"Speakers_2ch", 44100}});
    if (!pulse.ok())
        TESSEL_SKIP(pulse.why());
    if (!CaptureRoad::ok())
        TESSEL_SKIP("ffmpeg-audio is not staged or ffmpeg is missing");
    CaptureRoad road;
    audio_test::ScopedSetting<ConfigStringValue, std::string> configured(StreamAudioSource::m_outputDevice,
                                                                         "Speakers_2ch.monitor");
    s_bAudioSourceFound.store(false);
    tessel_test::LogCapture log("debug");
    LogOnFailure logOnFailure{log};

    // The device check finds it, keeps its name and reports it once.
    KvlServerWorkThread::checkAudioSourceStatus();
    ASSERT_TRUE(s_bAudioSourceFound.load());
    EXPECT_TRUE(log.channel().contains("AudioSourceConfig: AudioSource is online 'Speakers_2ch.monitor'"));
    for (int i = 0; i < 3; ++i)
        KvlServerWorkThread::checkAudioSourceStatus();
    EXPECT_TRUE(s_bAudioSourceFound.load());
    EXPECT_EQ(currentOutputDevice(), "Speakers_2ch.monitor");
    EXPECT_EQ(linesContaining(log, "AudioSource changed"), 0);
    EXPECT_EQ(linesContaining(log, "went offline"), 0);

    AudioPeer peer(true);
    ASSERT_TRUE(peer.connect());
    {
        AudioRig rig;
        AudioClient& client = rig.addClient();
        rig.post(client, KivEvent::RC_CS_AS_Play);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return peer.count(START_AUDIO_CAPTURE) == 1; }, 20s));
        EXPECT_NE(peer.lastCommand().find("-f avfoundation -i none:Speakers_2ch.monitor -ac 2"), std::string::npos)
            << peer.lastCommand();
        ASSERT_GE(bytesOf(collectBytes(client, 44100, 30s)), 44100u) << "no frames from the capture program";
        // A tone in the other sink is not what is recorded; the configured one's is.
        ASSERT_TRUE(pulse.playTone("BlackHole_2ch", 1500));
        ASSERT_TRUE(pulse.playTone("Speakers_2ch", 700));
        ASSERT_TRUE(waitForSound(client, 1000.0, 30s));
        const std::vector<std::string> tone = collectBytes(client, 16384u * 4 + 44100, 20s);
        ASSERT_GT(bytesOf(tone), 16384u * 4);
        EXPECT_NEAR(dominantFrequency(channel(tone, 0), 44100), 700.0, 5.0);
        rig.post(client, KivEvent::RC_CS_AS_Stop);
        ASSERT_TRUE(tessel_test::waitUntil([] { return AudioSourceFactory::activeSourceCount() == 0; }, 10s));
    }
    pulse.stopTones();

    // A configured device the sound server does not list is not there.
    {
        audio_test::ScopedSetting<ConfigStringValue, std::string> missing(StreamAudioSource::m_outputDevice,
                                                                          "NoSuchSink.monitor");
        KvlServerWorkThread::checkAudioSourceStatus();
        EXPECT_FALSE(s_bAudioSourceFound.load());
        EXPECT_TRUE(log.channel().contains("AudioSourceConfig: AudioSource went offline"));
    }
    s_bAudioSourceFound.store(false);
}

TEST(AudioPulseIntegration, SoundServerRestartedUnderAClientTheToneReturns)
{
    tessel_test::PulseAudioServer pulse({{"BlackHole_2ch", 44100}});
    if (!pulse.ok())
        TESSEL_SKIP(pulse.why());
    if (!CaptureRoad::ok())
        TESSEL_SKIP("ffmpeg-audio is not staged or ffmpeg is missing");
    CaptureRoad road;
    const int savedPause = StreamAudioSource::s_recoveryPauseMs;
    StreamAudioSource::s_recoveryPauseMs = 200;
    // The device check found the loopback device.
    KvlServerWorkThread::checkAudioSourceStatus();
    ASSERT_TRUE(s_bAudioSourceFound.load());
    tessel_test::LogCapture log("debug");
    LogOnFailure logOnFailure{log};
    AudioPeer peer(true);
    ASSERT_TRUE(peer.connect());
    {
        AudioRig rig;
        AudioClient& client = rig.addClient();
        rig.post(client, KivEvent::RC_CS_AS_Play);
        ASSERT_TRUE(pulse.playTone("BlackHole_2ch", 1000));
        ASSERT_TRUE(waitForSound(client, 1000.0, 45s)) << "no tone before the restart";
        const pid_t before = peer.child();

        // The sound server goes away under the listening client and comes back.
        pulse.stop();
        ASSERT_TRUE(log.channel().waitFor("The sound server lost the output device, waiting for it",
                                          20s));
        ASSERT_TRUE(pulse.start()) << pulse.why();
        ASSERT_TRUE(pulse.playTone("BlackHole_2ch", 1000));
        ASSERT_TRUE(waitForSound(client, 1000.0, 45s)) << "no tone after the restart";
        const std::vector<std::string> tone = collectBytes(client, 16384u * 4 + 44100, 20s);
        ASSERT_GT(bytesOf(tone), 16384u * 4);
        EXPECT_NEAR(dominantFrequency(channel(tone, 1), 44100), 1000.0, 5.0);
        // A new capture program on a new capture command, the device filled in again.
        EXPECT_NE(peer.child(), before);
        EXPECT_GE(peer.count(START_AUDIO_CAPTURE), 2);
        EXPECT_EQ(rig.proxy.eventCount(KivEvent::AS_ErrorCrashed), 0) << "the client was told capture stopped";
        EXPECT_TRUE(client.session->audioSource()->isActive());

        rig.post(client, KivEvent::RC_CS_AS_Stop);
        ASSERT_TRUE(tessel_test::waitUntil([] { return AudioSourceFactory::activeSourceCount() == 0; }, 10s));
    }
    pulse.stopTones();
    StreamAudioSource::s_recoveryPauseMs = savedPause;
    s_bAudioSourceFound.store(false);
}
