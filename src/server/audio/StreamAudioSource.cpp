#include "StreamAudioSource.h"

#include "AudioDevices.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "OSSession.h"

#include <cstdio>
#include <cstring>

namespace {

const char* audioDriverTags[] = {"BlackHole", "Soundflower", nullptr};

} // namespace

extern "C" const char** getAudioDriverTags()
{
    return audioDriverTags;
}

extern "C" int getAudioDevice(char* buf, int size, int pos)
{
    if (pos < 0)
        return -1;
    const std::vector<std::string> names = kiv::AudioDevices::create()->captureDeviceNames();
    if (static_cast<std::size_t>(pos) >= names.size())
        return -1;
    if (buf != nullptr && size > 0)
        std::snprintf(buf, static_cast<std::size_t>(size), "%s", names[static_cast<std::size_t>(pos)].c_str());
    return pos;
}

namespace kiv {

ConfigStringValue StreamAudioSource::m_outputDevice("Server.Audio.Output.Stream.Device", "auto", {}, 2,
                                                    KIV_COMP_AUDIO);
std::list<StreamDeviceInfo> StreamAudioSource::m_outputDevices;
std::string StreamAudioSource::m_currentOutputDevice;

namespace {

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
    m_outputDevice.registerValue(2, true, false, nullptr);
}

bool StreamAudioSource::configureOutputAudioDevice(std::string& deviceName, bool verbose)
{
    const std::string configured = m_outputDevice.get();
    if (configured != "auto")
    {
        m_currentOutputDevice = configured;
        return true;
    }
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Detecting auto-configured audio output");
    if (!queryOutputDevices(verbose))
    {
        if (verbose && !OSSession::isLoginSession())
            audioInformation("Can't find supported BlackHole audio interface.  Verify that BlackHole 0.2.9 is installed.");
        return false;
    }
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Loaded devices " + std::to_string(m_outputDevices.size()) + " found");
    if (selectDefaultOutputDevice(deviceName, verbose) || selectOutputDevice(deviceName, verbose))
        return true;
    if (verbose)
        KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Audio output device not found.");
    return false;
}

bool StreamAudioSource::queryOutputDevices(bool verbose)
{
    m_outputDevices.clear();
    const char** tags = getAudioDriverTags();
    for (int t = 0; tags[t] != nullptr; ++t)
    {
        for (int position = 0; position < 128; ++position)
        {
            char name[2048];
            const int index = getAudioDevice(name, sizeof(name), position);
            if (index < 0)
                break;
            if (t == 0 && verbose)
                audioInformation("Device '" + std::string(name) + "' at index '" + std::to_string(index) + "'");
            if (std::strstr(name, tags[t]) != nullptr)
            {
                StreamDeviceInfo info;
                info.m_deviceIndex = std::to_string(index);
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

bool StreamAudioSource::selectDefaultOutputDevice(std::string& /*device*/, bool /*verbose*/)
{
    return false;
}

void StreamAudioSource::logOutputDeviceList()
{
    for (const StreamDeviceInfo& info : m_outputDevices)
        audioInformation("Potential output audio device '" + info.toString() + "'");
}

} // namespace kiv
