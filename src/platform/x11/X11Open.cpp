#include "X11Open.h"

#include "DisplayList.h"

#include <X11/extensions/Xge.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace kiv {

namespace {

std::mutex s_openMutex;

// libXext keeps one process-wide record of the connections that use its
// extensions (they all register with the Generic Event extension) and frees
// it, without a lock, as soon as the last of them closes; a thread that
// registers another connection at that moment writes into the freed record
// and breaks the heap. This connection, registered there and never closed,
// keeps the record alive. Under s_openMutex.
Display* s_extensionAnchor = nullptr;

std::mutex s_lostMutex;
// Connections whose server went away; kept open for good (see closeX11Display).
std::set<Display*>* const s_lost = new std::set<Display*>();

// Xlib calls this on the thread whose call found the connection broken, with
// the display unlocked. Returning lets the failed call return; Xlib then
// calls the connection's exit handler, which returns too.
int connectionBroken(Display* display)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(s_lostMutex);
        first = s_lost->insert(display).second;
    }
    if (first)
        DisplayList::reportConnectionLost(std::string("X display ") + DisplayString(display));
    return 0;
}

void keepRunning(Display*, void*)
{
}

/// Opens the anchor connection once a connection to `name` has succeeded; a
/// failure is tried again on the next open. Under s_openMutex, before the
/// first connection reaches its caller, so no extension is in use yet.
void anchorExtensionRecord(const char* name)
{
    if (s_extensionAnchor != nullptr)
        return;
    Display* anchor = XOpenDisplay(name);
    if (anchor == nullptr)
        return;
    XSetIOErrorExitHandler(anchor, keepRunning, nullptr);
    int eventBase = 0;
    int errorBase = 0;
    XGEQueryExtension(anchor, &eventBase, &errorBase);
    s_extensionAnchor = anchor;
}

/// True when the process has no descriptor left for a new socket.
bool descriptorsExhausted(int openErrno)
{
    if (openErrno == EMFILE || openErrno == ENFILE)
        return true;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return errno == EMFILE || errno == ENFILE;
    ::close(probe);
    return false;
}

} // namespace

Display* openX11Display(const char* name)
{
    static std::once_flag threadsInitialised;
    std::call_once(threadsInitialised, [] {
        XInitThreads();
        XSetIOErrorHandler(connectionBroken);
    });
    Display* display = nullptr;
    int openErrno = 0;
    {
        std::lock_guard<std::mutex> lock(s_openMutex);
        errno = 0;
        display = XOpenDisplay(name);
        openErrno = errno;
        if (display != nullptr)
            anchorExtensionRecord(name);
    }
    if (display == nullptr)
    {
        errno = descriptorsExhausted(openErrno) ? EMFILE : ECONNREFUSED;
        return nullptr;
    }
    XSetIOErrorExitHandler(display, keepRunning, nullptr);
    return display;
}

bool x11ConnectionLost(Display* display)
{
    std::lock_guard<std::mutex> lock(s_lostMutex);
    return s_lost->count(display) != 0;
}

void closeX11Display(Display* display)
{
    if (display == nullptr || x11ConnectionLost(display))
        return;
    XCloseDisplay(display);
}

xcb_connection_t* connectX11Xcb()
{
    std::lock_guard<std::mutex> lock(s_openMutex);
    return xcb_connect(nullptr, nullptr);
}

} // namespace kiv
