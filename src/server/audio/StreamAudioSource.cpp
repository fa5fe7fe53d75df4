/*
 * Builds the capture program's command line from the audio settings and finds the loopback device
 * to record from. registerVariables() registers the settings and derives the sample width from the
 * stream format. At set-up, doCommonSetup() reads the input options, replaces the bracketed
 * placeholders and leaves the result in m_captureArguments; it starts nothing. Separately,
 * configureOutputAudioDevice() matches the sound server's device names against the driver tags and
 * hands the choice to its caller. Both sides use m_currentOutputDevice, which has its own mutex.
 */
#include "StreamAudioSource.h"

#include "AudioDevices.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "OSSession.h"

#include <algorithm>
#include <cstdio>

namespace {

// The loops over this table stop at the null entry, so it must stay last. Order counts: devices
// matching an earlier tag are preferred in the automatic choice.
const char* audioDriverTags[] = {"BlackHole", "Soundflower", nullptr};

} // namespace

extern "C" const char** getAudioDriverTags()
{
    return audioDriverTags;
}

// Meant for counting pos up from 0 until -1 comes back: with two devices, 0 and 1 return
// themselves and 2 returns -1. The list is fetched anew on each call, so it can change between
// calls.
extern "C" int getAudioDevice(char* buf, int size, int pos)
{
    if (pos < 0)
        return -1;
    const std::vector<std::string> names = kiv::AudioDevices::create()->captureDeviceNames();
    if (static_cast<std::size_t>(pos) >= names.size())
        return -1;
    // A null buf or a size of 0 only tests whether the position exists. A longer name is cut to
    // size - 1 bytes plus the terminator, and the return value does not show it.
    if (buf != nullptr && size > 0)
        std::snprintf(buf, static_cast<std::size_t>(size), "%s", names[static_cast<std::size_t>(pos)].c_str());
    return pos;
}

namespace kiv {

ConfigStringValue StreamAudioSource::m_streamEncoderOptions("Server.Audio.Output.Stream.Encoder.Options", "-v 0", {}, 6,
                                                            KIV_COMP_AUDIO);
ConfigStringValue StreamAudioSource::m_outputDevice("Server.Audio.Output.Stream.Device", "auto", {}, 2, KIV_COMP_AUDIO);
ConfigStringValue StreamAudioSource::m_audioOutputFormat("Server.Audio.Output.Stream.Format", "s16le", {}, 2,
                                                         KIV_COMP_AUDIO);
ConfigStringValue StreamAudioSource::m_encoderName("Server.Audio.Output.Stream.Encoder.Name", "ffmpeg-audio", {}, 6,
                                                   KIV_COMP_AUDIO);
ConfigStringValue StreamAudioSource::m_audioOutputFragmentSize("Server.Audio.Output.FragmentSize", "1600", {}, 6,
                                                               KIV_COMP_AUDIO);
std::string StreamAudioSource::m_encInputDevice;
std::string StreamAudioSource::m_encInputDeviceOptions;
bool StreamAudioSource::m_useUserSpaceServer = true;
std::list<StreamDeviceInfo> StreamAudioSource::m_outputDevices;
std::string StreamAudioSource::m_currentOutputDevice;
std::mutex StreamAudioSource::s_currentOutputDeviceMutex;

namespace {

const char* const kDefaultInputDevice = "avfoundation_audio_ffmpeg";
// The bracketed names are placeholders that doCommonSetup() fills. "none:" leaves video out of the
// avfoundation input, and the lone "-" makes ffmpeg write the sound to standard output.
const char* const kDefaultInputOptions = "-f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE] -ac [CHANNELS] "
                                         "-ar [SAMPLERATE] -f [AUDIO_OUTPUT_STREAM_FORMAT] - ";

// The capture program and its options pick what the user-space server runs
// in the console user's session: they come from the configuration file only.
bool refuseRuntimeChange(const std::string& key, std::string&, bool&, bool&)
{
    KivBaseConfig::refuseChange("Config setting " + key + " can only be changed in the configuration file");
    return false;
}

std::string readConfigKey(const std::string& key, const std::string& fallback)
{
    // Loaded once, so the pointer tested is the one used. Without a configuration the fallback
    // applies, just as for a missing key.
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base == nullptr)
        return fallback;
    return base->m_config.getString(key, fallback);
}

// Information line of the device choice: behind the AUDIO prefix when the
// token is lifted, else plain.
void audioInformation(const std::string& text)
{
    if (compDebugLifted(KIV_COMP_AUDIO))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_AUDIO, false) + ":" + text);
    else
        KivLogger::information(text);
}

} // namespace

std::string StreamDeviceInfo::getOutputName() const
{
    // The list position follows the name, as in "BlackHole 2ch (1)".
    return m_deviceName + " (" + m_deviceIndex + ")";
}

std::string StreamDeviceInfo::toString() const
{
    std::string text = getOutputName();
    if (m_active)
        text += " (active)";
    if (!m_supported)
        text += " (not supported)";
    return text;
}

void StreamAudioSource::registerVariables()
{
    m_encoderName.registerValue(2, false, true, refuseRuntimeChange);
    m_streamEncoderOptions.registerValue(2, false, true, refuseRuntimeChange);
    m_outputDevice.registerValue(2, false, true, nullptr);
    m_audioOutputFormat.registerValue(2, false, true, nullptr);
    m_audioOutputFragmentSize.registerValue(2, false, true, nullptr);

    static const struct
    {
        const char* format;
        int bits;
    } formats[] = {{"s8", 8}, {"s16le", 16}, {"s24le", 24}, {"s32le", 32}, {"f32le", 32}, {"f64le", 64}};
    const std::string format = m_audioOutputFormat.get();
    // The format decides the sample width: "s24le" sets m_bitsPerSample to 24, replacing whatever
    // was configured there. AudioSource::registerVariables() registers that setting before it
    // calls this method, and that order must stay.
    for (const auto& entry : formats)
    {
        if (format != entry.format)
            continue;
        // Both bounds are lifted before the set, so the width from the table is not held to the
        // setting's own range.
        AudioSource::m_bitsPerSample.m_min = ConfigEntry::NO_BOUND;
        AudioSource::m_bitsPerSample.m_max = ConfigEntry::NO_BOUND;
        AudioSource::m_bitsPerSample.set(entry.bits);
        return;
    }
    // Only a warning: m_bitsPerSample keeps its configured value, while the unknown format name
    // still goes into the capture arguments.
    KivLogger::warning("Unrecognized audio output format: " + format + ".  Supported formats: s8, s16le, s24le, f32le");
}

std::string StreamAudioSource::encoderPath()
{
    // The default name means the program in gAppPath, which is joined without a separator and so
    // must end in one. A configured name is used exactly as written.
    if (m_encoderName.m_isDefault.load())
        return gAppPath + "ffmpeg-audio";
    return m_encoderName.get();
}

bool StreamAudioSource::doCommonSetup()
{
    m_encInputDevice = readConfigKey("Server.Audio.Output.Stream.Encoder.InputDevice", kDefaultInputDevice);
    // The options key contains the input device's name, so each device can have its own options.
    // With the default device it ends in "InputDeviceOptions.avfoundation_audio_ffmpeg".
    const std::string optionsKey =
        updateParameter("Server.Audio.Output.Stream.Encoder.InputDeviceOptions.[ENCODER_INDEVICE]",
                        "[ENCODER_INDEVICE]", m_encInputDevice);
    KIV_COMP_TRACE(KIV_COMP_AUDIO, id() + ": encoder input device options @ " + optionsKey);
    if (m_encInputDevice == kDefaultInputDevice)
    {
        KIV_COMP_TRACE(KIV_COMP_AUDIO, id() + ": using avfoundation (ffmpeg) as encoder input");
        m_encInputDeviceOptions = readConfigKey(optionsKey, kDefaultInputOptions);
    }
    else
    {
        compLog(KIV_COMP_AUDIO, 4, id() + ": Using custom encoder input \"" + m_encInputDevice + "\"");
        m_encInputDeviceOptions = readConfigKey(optionsKey, "");
        // A custom input has no built-in options to fall back on. Empty ones are logged, but
        // set-up goes on and still returns true.
        if (m_encInputDeviceOptions.empty())
            compLog(KIV_COMP_AUDIO, 4,
                    id() + ": No options configured for custom audio scraper \"" + m_encInputDevice + "\" @ " +
                        optionsKey);
    }
    // The encoder options come first, then the input options; with the defaults the line starts
    // "-v 0 -f avfoundation". In automatic mode the device placeholder may still be in the text
    // afterwards.
    std::string args = fillOutputDevice(m_streamEncoderOptions.get() + " " + m_encInputDeviceOptions);
    const int rate = AudioSource::m_sampleRate.get();
    const int samples = AudioSource::m_samplesPerFrame.get();
    // The length of a frame in milliseconds, rounded to the nearest: 4096 samples at 44100 Hz last
    // 92.88 ms, which gives 93. The configured minimum rate of 1024 keeps the divisor above zero.
    const int frameMs = static_cast<int>(1000.0 / (static_cast<double>(rate) / static_cast<double>(samples)) + 0.5);
    args = updateParameter(args, "[CHANNELS]", std::to_string(AudioSource::m_channels.get()));
    args = updateParameter(args, "[SAMPLERATE]", std::to_string(rate));
    // Despite its name, this placeholder receives the milliseconds computed above and not a number
    // of samples. The default options use neither it nor [FRAGMENT_SIZE]; custom options can.
    args = updateParameter(args, "[SAMPLESPERFRAME]", std::to_string(frameMs));
    args = updateParameter(args, "[AUDIO_OUTPUT_STREAM_FORMAT]", m_audioOutputFormat.get());
    args = updateParameter(args, "[FRAGMENT_SIZE]", m_audioOutputFragmentSize.get());
    m_captureArguments = args;
    KIV_COMP_DEBUG(KIV_COMP_AUDIO, id() + ": stream command \"" + encoderPath() + " " + m_captureArguments + "\"");
    m_frameNumber = 0;
    return true;
}

std::string StreamAudioSource::fillOutputDevice(const std::string& args)
{
    const std::string configured = m_outputDevice.get();
    // A configured device is its own name, whatever the device check found
    // or cleared meanwhile.
    if (configured != "auto")
        return updateParameter(args, "[AUDIO_OUTPUT_STREAM_DEVICE]", configured);
    // The user-space server chooses the loopback device itself at every
    // start and restart of the capture program, when it is the sound
    // server's list of that moment that counts.
    if (m_useUserSpaceServer)
        return args;
    // configureOutputAudioDevice() may assign the string on another thread, so it is read under
    // the same mutex.
    std::lock_guard<std::mutex> lock(s_currentOutputDeviceMutex);
    return updateParameter(args, "[AUDIO_OUTPUT_STREAM_DEVICE]", m_currentOutputDevice);
}

bool StreamAudioSource::isListedDevice(const std::string& device, const std::vector<std::string>& names)
{
    // Names are tried first, so a device whose name consists of digits is found by name before the
    // text is read as a position.
    for (const std::string& name : names)
        if (name == device)
            return true;
    // A position in the list, as the capture program counts them.
    if (device.empty() || device.size() > 5 || device.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The check above leaves one to five digits, at most 99999, so stoul can neither throw nor
    // overflow. With three names, "2" is listed and "3" is not.
    return std::stoul(device) < names.size();
}

// Asks the sound server directly and leaves m_outputDevices alone, so it can be called without
// disturbing an earlier choice. In automatic mode one name containing a driver tag is enough.
bool StreamAudioSource::outputDeviceListed()
{
    const std::vector<std::string> names = AudioDevices::create()->captureDeviceNames();
    const std::string configured = m_outputDevice.get();
    if (configured != "auto")
        return isListedDevice(configured, names);
    const char** tags = getAudioDriverTags();
    for (const std::string& name : names)
        for (int t = 0; tags[t] != nullptr; ++t)
            if (name.find(tags[t]) != std::string::npos)
                return true;
    return false;
}

bool StreamAudioSource::initInstance()
{
    return true;
}

bool StreamAudioSource::configureOutputAudioDevice(std::string& deviceName, bool verbose)
{
    // A configured device is stored and returned in deviceName even when the result is false, so
    // callers must go by the result. In automatic mode deviceName is written only on success.
    const std::string configured = m_outputDevice.get();
    if (configured != "auto")
    {
        {
            std::lock_guard<std::mutex> lock(s_currentOutputDeviceMutex);
            m_currentOutputDevice = configured;
        }
        deviceName = configured;
        // Configured, but only there while the sound server lists it.
        const bool listed = isListedDevice(configured, AudioDevices::create()->captureDeviceNames());
        if (!listed && verbose)
            audioInformation("Configured audio output device '" + configured + "' not found");
        return listed;
    }
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Detecting auto-configured audio output");
    if (!queryOutputDevices(verbose))
    {
        if (verbose && !OSSession::isLoginSession())
            audioInformation(
                "Can't find supported BlackHole audio interface.  Verify that BlackHole 0.2.9 is installed.");
        return false;
    }
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Loaded devices " + std::to_string(m_outputDevices.size()) + " found");
    // The first selector declines at present, so the second one makes the choice; deviceName then
    // holds a list position as text, not a name.
    if (selectDefaultOutputDevice(deviceName, verbose) || selectOutputDevice(deviceName, verbose))
        return true;
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Audio output device not found.");
    return false;
}

bool StreamAudioSource::queryOutputDevices(bool verbose)
{
    // Rebuilt from nothing on each call, so entries from an earlier device list, whose positions
    // may have shifted, do not survive.
    m_outputDevices.clear();
    // One question to the sound server for the whole list, not one per
    // position and tag: the positions count as getAudioDevice's do.
    const std::vector<std::string> names = AudioDevices::create()->captureDeviceNames();
    // Only positions 0 to 127 are looked at.
    const std::size_t count = std::min<std::size_t>(names.size(), 128);
    const char** tags = getAudioDriverTags();
    // Tags form the outer loop, so the result is sorted by tag first and position second. For
    // "Soundflower (2ch)", "Microphone", "BlackHole 2ch" the BlackHole entry at position 2 comes
    // before the Soundflower entry at 0, and the automatic choice becomes "2".
    for (int t = 0; tags[t] != nullptr; ++t)
    {
        for (std::size_t position = 0; position < count; ++position)
        {
            // The exports hand out names of at most 2047 bytes.
            const std::string name = names[position].substr(0, 2047);
            // Tied to the first tag so that each device is logged once and not once per tag.
            if (t == 0 && verbose)
                audioInformation("Device '" + name + "' at index '" + std::to_string(position) + "'");
            if (name.find(tags[t]) != std::string::npos)
            {
                StreamDeviceInfo info;
                info.m_deviceIndex = std::to_string(position);
                info.m_deviceName = name;
                m_outputDevices.push_back(info);
            }
        }
    }
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO,
                       "Found " + std::to_string(m_outputDevices.size()) + " relevant audio output device(s)");
    return !m_outputDevices.empty();
}

// Opens no device: each entry is simply marked as active and supported, so in selectOutputDevice()
// the first entry of the list wins.
bool StreamAudioSource::testOutputDevice(StreamDeviceInfo& info)
{
    info.m_active = true;
    info.m_supported = true;
    return true;
}

bool StreamAudioSource::selectOutputDevice(std::string& device, bool verbose)
{
    for (StreamDeviceInfo& info : m_outputDevices)
        testOutputDevice(info);
    for (const StreamDeviceInfo& info : m_outputDevices)
    {
        if (!info.m_active)
            continue;
        // The position is handed out, not the name; isListedDevice() accepts either form. It is
        // valid only for the device list it was taken from.
        device = info.m_deviceIndex;
        if (verbose)
            KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Select Audio Output Device: Set audio output device to '" +
                                               info.getOutputName() + "' (active)");
        return true;
    }
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Select Audio Output Device: Can't find usable audio output device");
    return false;
}

// Leaves its argument untouched and declines, which sends configureOutputAudioDevice() on to
// selectOutputDevice().
bool StreamAudioSource::selectDefaultOutputDevice(std::string& /*device*/, bool /*verbose*/)
{
    return false;
}

void StreamAudioSource::logOutputDeviceList()
{
    // Shows what the last queryOutputDevices() kept, so nothing is logged before the first query
    // or after one that found no match.
    for (const StreamDeviceInfo& info : m_outputDevices)
        audioInformation("Potential output audio device '" + info.toString() + "'");
}

} // namespace kiv
