#pragma once

#include "KivMutex.h"
#include "KivVideoStreamSpec.h"

#include <atomic>
#include <functional>
#include <list>

namespace kiv {

/// Called on the hub thread between a video socket's session look-up and the
/// socket's hand-over to that session, with the proxy's sessions lock; null
/// outside tests. Lets a test stage the proxy's teardown at that point.
using VideoHandOverHook = std::function<void(KivMutex& sessionsLock)>;
extern std::atomic<VideoHandOverHook*> g_videoHandOverHook;

/// Called where a new capture session reads the client's decode capabilities,
/// with the proxy's sessions lock and just before the list is copied; null
/// outside tests. Lets a test make the client's info arrive during the read.
using DecodeCapsReadHook = std::function<void(KivMutex& sessionsLock, const std::list<KivVideoStreamSpec>& decodeCaps)>;
extern std::atomic<DecodeCapsReadHook*> g_decodeCapsReadHook;

} // namespace kiv
