#include "AudioDevices.h"

namespace kiv {

AudioDevices::~AudioDevices() = default;

} // namespace kiv
