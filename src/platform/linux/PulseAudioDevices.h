#pragma once
// Audio capture devices from PulseAudio: its sources, in the server's order.
#include "AudioDevices.h"
#include <chrono>
#include <string>
#include <vector>

namespace kiv {

/// Asks PulseAudio through pactl (its sources for "pactl list short
/// sources", the default sink and its rate); nothing when pactl is missing
/// or no PulseAudio server answers in time (pactl is then killed).
/// Stateless; any thread.
class PulseAudioDevices : public AudioDevices
{
public:
    std::vector<std::string> captureDeviceNames() const override;
    /// "Default Sink" of "pactl info".
    bool defaultOutputDevice(std::string& name) const override;
    /// The rate of the sink's sample spec in "pactl list short sinks".
    bool nominalSampleRate(const std::string& device, double& rate) const override;
    /// How long pactl may take to answer (10 s unless a test shortens it).
    static void setAnswerDeadline(std::chrono::milliseconds deadline);
    /// The value of "Default Sink: " in pactl info's text; empty when absent.
    static std::string parseDefaultSink(const std::string& text);
    /// The rate of a sink in pactl's short sink list ("s16le 2ch 44100Hz"); 0 when absent.
    static double parseSinkRate(const std::string& text, const std::string& sink);
    /// The source names (second tab-separated column) of pactl's short list.
    static std::vector<std::string> parseShortSources(const std::string& text);
};

} // namespace kiv
