#pragma once
// The machine's audio capture devices, in the system's order, as the device
// choice needs them (a device's position in the list is its number), and the
// default output device with its sample rate.
#include <memory>
#include <string>
#include <vector>

namespace kiv {

/// Read-only view of the audio capture devices. Implementations keep no state
/// between calls: every call asks the system again, so any thread may call.
class AudioDevices
{
public:
    virtual ~AudioDevices();
    /// Names of the capture devices in the system's order; empty when there
    /// are none or the audio system does not run.
    virtual std::vector<std::string> captureDeviceNames() const = 0;
    /// The system's default output device; false when there is none or the
    /// audio system does not answer.
    virtual bool defaultOutputDevice(std::string& name) const = 0;
    /// The nominal sample rate of an output device, in Hz; false when unknown.
    virtual bool nominalSampleRate(const std::string& device, double& rate) const = 0;
    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<AudioDevices> create();
};

} // namespace kiv
