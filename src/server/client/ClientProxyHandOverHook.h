#pragma once

#include "KivMutex.h"

#include <atomic>
#include <functional>

namespace kiv {

/// Called on the hub thread between a video socket's session look-up and the
/// socket's hand-over to that session, with the proxy's sessions lock; null
/// outside tests. Lets a test stage the proxy's teardown at that point.
using VideoHandOverHook = std::function<void(KivMutex& sessionsLock)>;
extern std::atomic<VideoHandOverHook*> g_videoHandOverHook;

} // namespace kiv
