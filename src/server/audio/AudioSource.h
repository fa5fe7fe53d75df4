#pragma once
// The audio subsystem's master switch and the settings the start-up registers.
#include "ConfigBoolValue.h"
#include <atomic>

namespace kiv {

/// "Server.Audio.Enabled": master switch of audio.
extern ConfigBoolValue s_bConfigAudioEnabled;
/// A loopback output device was found (set by the housekeeping worker).
extern std::atomic<bool> s_bAudioSourceFound;

/// Static-only registration of the audio settings; main thread at start-up.
class AudioSource
{
public:
    /// Registers the audio master switch and the stream audio settings.
    static void registerVariables();
};

} // namespace kiv
