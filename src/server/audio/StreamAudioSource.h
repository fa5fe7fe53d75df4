#pragma once
// The stream audio source's choice of the loopback output device: the list of
// capture devices whose names carry a loopback driver tag, and the setting
// that names the device to capture.
#include "ConfigStringValue.h"
#include <list>
#include <string>

namespace kiv {

/// One audio capture device of the loopback list. Plain value.
class StreamDeviceInfo
{
public:
    bool m_active = false;
    bool m_supported = false;
    /// Position in the system's list of capture devices, in decimal.
    std::string m_deviceIndex;
    std::string m_deviceName;

    /// name + " (" + index + ")".
    std::string getOutputName() const;
    /// getOutputName(), then " (active)" and/or " (not supported)".
    std::string toString() const;
};

/// Static-only device choice of the stream audio source. The device list is
/// used by one thread at a time: the dry run before the worker starts, then
/// the housekeeping worker.
class StreamAudioSource
{
public:
    /// "Server.Audio.Output.Stream.Device": the device to capture, "auto"
    /// for the first loopback device.
    static ConfigStringValue m_outputDevice;
    /// Registers the stream audio settings.
    static void registerVariables();

    /// True when a device is configured or an auto-detected one was found;
    /// writes the found device's index text into deviceName.
    static bool configureOutputAudioDevice(std::string& deviceName, bool verbose);
    /// Rebuilds m_outputDevices; true when at least one device carries a tag.
    static bool queryOutputDevices(bool verbose);
    static bool selectOutputDevice(std::string& device, bool verbose);
    /// No default device to detect here: false.
    static bool selectDefaultOutputDevice(std::string& device, bool verbose);
    static bool testOutputDevice(StreamDeviceInfo& info);
    static void logOutputDeviceList();

    static std::list<StreamDeviceInfo> m_outputDevices;
    /// The configured device name, or empty.
    static std::string m_currentOutputDevice;
};

} // namespace kiv

extern "C" {
/// The loopback driver tags, "BlackHole", "Soundflower", then null.
__attribute__((visibility("default"))) const char** getAudioDriverTags();
/// Writes the name of the capture device at pos into buf (at most size - 1
/// bytes and a NUL) and returns its index; -1 when there is no device at pos.
__attribute__((visibility("default"))) int getAudioDevice(char* buf, int size, int pos);
}
