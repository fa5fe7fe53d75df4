// The stream source's capture command: the filled argument template, the
// formats and their sample sizes, custom inputs and the program's path.

#include "AudioTestSupport.h"
#include "KivOSCmd.h"

#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

using namespace kiv;
using audio_test::ScopedSetting;

namespace {

// Uses a new source for each call, so the result reflects the settings of that moment. The set-up
// step has to come before the arguments are asked for; no capture is started.
std::string argumentsNow()
{
    StreamAudioSource source;
    source.doCommonSetup();
    return source.captureArguments();
}

/// Sets a raw configuration key for one test.
class ScopedKey
{
public:
    ScopedKey(const std::string& key, const std::string& value) : m_key(key)
    {
        Poco::Util::LayeredConfiguration& config = audio_test::configuration();
        // The configuration file's layers are read-only: a writable layer on top.
        if (config.find("audio-test") == nullptr)
            config.add(new Poco::Util::MapConfiguration, "audio-test", -1000, true);
        // A lower number ranks higher in a layered configuration, so the layer at -1000 takes the
        // write and hides the same key in the layers below. The layer itself is added once and
        // stays for later tests.
        config.setString(key, value);
    }
    // Removes the key instead of writing an old value back, so a value from a lower layer shows
    // through again.
    ~ScopedKey() { audio_test::configuration().remove(m_key); }

private:
    std::string m_key;
};

} // namespace

TEST(StreamAudioSourceCommand, TemplateIsFilledFromTheSettings)
{
    audio_test::configuration();
    struct Case
    {
        int channels;
        int rate;
        int samples;
        const char* format;
        const char* device;
        const char* expected;
    };
    // The second row, for example, must give "-ac 1 -ar 48000 -f s24le - ". For "auto" the device
    // placeholder is expected to stay in the text, and the space at the end belongs to the exact
    // comparison.
    const Case cases[] = {
        {2, 44100, 4096, "s16le", "auto",
         "-v 0 -f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE] -ac 2 -ar 44100 -f s16le - "},
        {1, 48000, 4096, "s24le", "auto",
         "-v 0 -f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE] -ac 1 -ar 48000 -f s24le - "},
        // "Auto" is a device name, not the automatic choice.
        {2, 44100, 4096, "f32le", "Auto", "-v 0 -f avfoundation -i none:Auto -ac 2 -ar 44100 -f f32le - "},
        {2, 44100, 4096, "s16le", "Speakers_2ch.monitor",
         "-v 0 -f avfoundation -i none:Speakers_2ch.monitor -ac 2 -ar 44100 -f s16le - "},
    };
    for (const Case& c : cases)
    {
        ScopedSetting<ConfigIntValue, int> channels(AudioSource::m_channels, c.channels);
        ScopedSetting<ConfigIntValue, int> rate(AudioSource::m_sampleRate, c.rate);
        ScopedSetting<ConfigIntValue, int> samples(AudioSource::m_samplesPerFrame, c.samples);
        ScopedSetting<ConfigStringValue, std::string> format(StreamAudioSource::m_audioOutputFormat, c.format);
        ScopedSetting<ConfigStringValue, std::string> device(StreamAudioSource::m_outputDevice, c.device);
        // A configured device is filled in by its name whatever the device
        // check left behind (it empties the current device when it goes).
        {
            // The inner block releases the mutex before argumentsNow() runs, because code there
            // that took the same non-recursive mutex would otherwise block.
            std::lock_guard<std::mutex> lock(StreamAudioSource::s_currentOutputDeviceMutex);
            StreamAudioSource::m_currentOutputDevice.clear();
        }
        EXPECT_EQ(argumentsNow(), c.expected) << c.format << " " << c.device;
    }
}

TEST(StreamAudioSourceCommand, PlaceholdersInTheEncoderOptionsAreEachReplacedEverywhere)
{
    struct Case
    {
        int rate;
        int samples;
        const char* expectedStart;
    };
    // The placeholder yields a frame's length in rounded milliseconds, not its sample count: 4096
    // / 44100 is 92.9 ms, so 93; 4096 / 48000 is 85.3, so 85; 1024 / 44100 is 23.2, so 23. The
    // fragment size is 1600 in all three rows.
    const Case cases[] = {
        {44100, 4096, "-v 0 93 93 1600 "}, {48000, 4096, "-v 0 85 85 1600 "}, {44100, 1024, "-v 0 23 23 1600 "}};
    for (const Case& c : cases)
    {
        ScopedSetting<ConfigIntValue, int> rate(AudioSource::m_sampleRate, c.rate);
        ScopedSetting<ConfigIntValue, int> samples(AudioSource::m_samplesPerFrame, c.samples);
        // The first placeholder appears twice so that a replacement stopping at the first match
        // would be noticed.
        ScopedSetting<ConfigStringValue, std::string> options(
            StreamAudioSource::m_streamEncoderOptions, "-v 0 [SAMPLESPERFRAME] [SAMPLESPERFRAME] [FRAGMENT_SIZE]");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the input arguments that follow are not compared.
        EXPECT_EQ(argumentsNow().rfind(c.expectedStart, 0), 0u) << argumentsNow();
    }
}

TEST(StreamAudioSourceCommand, CustomInputUsesItsOwnOptionsOrNone)
{
    tessel_test::LogCapture log("debug");
    {
        // With an input named but no options for it, only the encoder options remain and the log
        // names the missing key.
        ScopedKey input("Server.Audio.Output.Stream.Encoder.InputDevice", "x");
        EXPECT_EQ(argumentsNow(), "-v 0 ");
        EXPECT_TRUE(log.channel().contains("No options configured for custom audio scraper \"x\" @ "
                                           "Server.Audio.Output.Stream.Encoder.InputDeviceOptions.x"));
        // The options are added while the input key is still set. They take the place of the whole
        // usual input part, and their placeholders are filled too, here with 44100.
        ScopedKey options("Server.Audio.Output.Stream.Encoder.InputDeviceOptions.x",
                          "-f lavfi -i sine -ar [SAMPLERATE]");
        EXPECT_EQ(argumentsNow(), "-v 0 -f lavfi -i sine -ar 44100");
    }
}

TEST(StreamAudioSourceCommand, FormatSetsTheBitsPerSample)
{
    tessel_test::LogCapture log("debug");
    // registerVariables() can change these limits along with the value. ScopedSetting restores the
    // value and its default flag but not the limits, so they are saved by hand.
    const int min = AudioSource::m_bitsPerSample.m_min;
    const int max = AudioSource::m_bitsPerSample.m_max;
    const struct
    {
        const char* format;
        int bits;
    } cases[] = {{"s8", 8}, {"s16le", 16}, {"s24le", 24}, {"s32le", 32}, {"f32le", 32}, {"f64le", 64}, {"u8", 16}};
    for (const auto& c : cases)
    {
        // Starts every case from 16 bits. The unknown "u8" must leave that untouched, which is why
        // its expected result is 16.
        ScopedSetting<ConfigIntValue, int> bits(AudioSource::m_bitsPerSample, 16);
        ScopedSetting<ConfigStringValue, std::string> format(StreamAudioSource::m_audioOutputFormat, c.format);
        // Has to run after both settings are in place, since it derives the bits from the format:
        // "s24le" gives 24 and "f64le" gives 64.
        StreamAudioSource::registerVariables();
        EXPECT_EQ(AudioSource::m_bitsPerSample.get(), c.bits) << c.format;
    }
    EXPECT_TRUE(
        log.channel().contains("Unrecognized audio output format: u8.  Supported formats: s8, s16le, s24le, f32le"));
    AudioSource::m_bitsPerSample.m_min = min;
    AudioSource::m_bitsPerSample.m_max = max;
}

TEST(StreamAudioSourceCommand, ProgramIsTheBundlesUnlessAnotherIsConfigured)
{
    // The path is a global, put back at the end. The checks between are EXPECT and not ASSERT, so
    // a failed one does not skip the restore.
    const std::string saved = gAppPath;
    // The trailing slash is needed because the program name is joined directly to this path.
    gAppPath = "/opt/tessel-desk.app/Contents/MacOS/";
    EXPECT_EQ(StreamAudioSource::encoderPath(), "/opt/tessel-desk.app/Contents/MacOS/ffmpeg-audio");
    {
        ScopedSetting<ConfigStringValue, std::string> name(StreamAudioSource::m_encoderName, "/usr/local/bin/capture");
        // A configured name replaces the whole path; the bundle's directory is not put in front of
        // it.
        EXPECT_EQ(StreamAudioSource::encoderPath(), "/usr/local/bin/capture");
    }
    gAppPath = saved;
}
