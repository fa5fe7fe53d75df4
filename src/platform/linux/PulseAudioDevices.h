#pragma once
// Audio capture devices from PulseAudio: its sources, in the server's order.
#include "AudioDevices.h"
#include <string>
#include <vector>

namespace kiv {

/// Lists the PulseAudio sources with "pactl list short sources"; none when
/// pactl is missing or no PulseAudio server answers. Stateless; any thread.
class PulseAudioDevices : public AudioDevices
{
public:
    std::vector<std::string> captureDeviceNames() const override;
    /// The source names (second tab-separated column) of pactl's short list.
    static std::vector<std::string> parseShortSources(const std::string& text);
};

} // namespace kiv
