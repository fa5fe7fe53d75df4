#include "AudioSource.h"

#include "KivCompToken.h"
#include "StreamAudioSource.h"

namespace kiv {

ConfigBoolValue s_bConfigAudioEnabled("Server.Audio.Enabled", true, 2, KIV_COMP_AUDIO);
std::atomic<bool> s_bAudioSourceFound{false};

void AudioSource::registerVariables()
{
    s_bConfigAudioEnabled.registerValue(2, true, false, nullptr);
    StreamAudioSource::registerVariables();
}

} // namespace kiv
