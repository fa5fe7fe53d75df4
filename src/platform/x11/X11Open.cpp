#include "X11Open.h"

#include <mutex>

namespace kiv {

namespace {

std::mutex s_openMutex;

} // namespace

Display* openX11Display(const char* name)
{
    static std::once_flag threadsInitialised;
    std::call_once(threadsInitialised, [] { XInitThreads(); });
    std::lock_guard<std::mutex> lock(s_openMutex);
    return XOpenDisplay(name);
}

xcb_connection_t* connectX11Xcb()
{
    std::lock_guard<std::mutex> lock(s_openMutex);
    return xcb_connect(nullptr, nullptr);
}

} // namespace kiv
