// The "ffmpeg-audio" program's argument rewriting: the macOS audio input
// becomes the Nth PulseAudio source, everything else stays.

#include "AudioCaptureArguments.h"

#include <gtest/gtest.h>

#include <sstream>

using kiv::AudioCaptureArguments;

namespace {

// Splits at white space and knows no quoting, so an argument containing a blank cannot be written
// in the table.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// Puts one blank between words, so that a whole argument list compares as one string and a failure
// prints readably.
std::string joined(const std::vector<std::string>& list)
{
    std::string text;
    for (const std::string& word : list)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// One command line with its expected outcome; the meaning of the last field depends on ok.
struct Case
{
    const char* args;
    bool ok;
    const char* expected; // the output, or a piece of the error
};

} // namespace

TEST(AudioCaptureArguments, RewritesTheCaptureInputAndKeepsTheRest)
{
    // The order matters: the number after "none:" counts from 0, so none:0 is the microphone and
    // none:2 is BlackHole_2ch.monitor.
    const std::vector<std::string> devices = {"alsa_input.mic", "Soundflower_2ch.monitor", "BlackHole_2ch.monitor"};
    // In the first row "-ac 2 -ar 44100" stands after the input, yet is also copied before it as
    // "-channels 2 -sample_rate 44100"; the originals stay for the output. An option that is
    // absent adds nothing, as the third row shows. "-nostdin" leads each result, even when the
    // input is left alone. With three devices, 3 is the first number out of range, while -1 is not
    // taken as a number at all.
    const Case cases[] = {
        {"-v 0 -f avfoundation -i none:2 -ac 2 -ar 44100 -f s16le -", true,
         "-nostdin -v 0 -f pulse -channels 2 -sample_rate 44100 -i BlackHole_2ch.monitor -ac 2 -ar 44100 -f s16le -"},
        {"-f avfoundation -i none:0 -ac 1 -ar 48000 -f s24le -", true,
         "-nostdin -f pulse -channels 1 -sample_rate 48000 -i alsa_input.mic -ac 1 -ar 48000 -f s24le -"},
        {"-v 0 -f avfoundation -i none:1 -f f32le -", true,
         "-nostdin -v 0 -f pulse -i Soundflower_2ch.monitor -f f32le -"},
        // Not the macOS audio input: passed on as it is.
        {"-f lavfi -i sine=frequency=440 -f s16le -", true, "-nostdin -f lavfi -i sine=frequency=440 -f s16le -"},
        // A configured device by its name, as the server fills it in.
        {"-v 0 -f avfoundation -i none:BlackHole_2ch.monitor -ac 2 -f s16le -", true,
         "-nostdin -v 0 -f pulse -channels 2 -i BlackHole_2ch.monitor -ac 2 -f s16le -"},
        {"-v 0 -f avfoundation -i none:NoSuchSink.monitor -", false, "Not an audio capture device: 'none:NoSuchSink"},
        {"-v 0 -f avfoundation -i none: -", false, "Not an audio capture device: 'none:'"},
        {"-v 0 -f avfoundation -i none:3 -f s16le -", false, "No audio capture device 3"},
        {"-v 0 -f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE] -", false, "Not an audio capture device"},
        {"-v 0 -f avfoundation -i 1:none -", false, "Not an audio capture device"},
        {"-v 0 -f avfoundation -i none:-1 -", false, "Not an audio capture device"},
    };
    for (const Case& c : cases)
    {
        // Fresh for each row, so no words or error text of an earlier row can decide this one.
        std::vector<std::string> out;
        std::string error;
        const bool ok = AudioCaptureArguments::rewrite(words(c.args), devices, out, error);
        EXPECT_EQ(ok, c.ok) << c.args;
        // Output must match exactly, but an error only has to contain the given piece.
        if (c.ok)
            EXPECT_EQ(joined(out), c.expected) << c.args;
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << c.args << " -> " << error;
    }
}

TEST(AudioCaptureArguments, NoDevicesRefusesEveryDeviceNumber)
{
    std::vector<std::string> out;
    std::string error;
    // With an empty list even number 0 is out of range, and the error reports how many devices
    // there were.
    EXPECT_FALSE(AudioCaptureArguments::rewrite(words("-f avfoundation -i none:0 -"), {}, out, error));
    EXPECT_NE(error.find("0 found"), std::string::npos);
}
