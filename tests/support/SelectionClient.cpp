/*
 * Plays both sides of an X selection transfer. Reading goes through convert(), which asks for a
 * conversion, waits for the answer and collects the property, chunk by chunk when the owner uses
 * INCR. Owning claims the selection on a second connection, which a thread in serve() then answers
 * on until the destructor stops it. As the sides share no connection, the events one of them
 * discards in nextEvent() are never events the other waits for.
 */
#include <X11/Xlib.h>

#include "SelectionClient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <vector>

namespace tessel_test {

namespace {

// How long the client waits for the owner's answer and for each INCR chunk.
constexpr int64_t kStepTimeoutMs = 5000;

// The steady clock keeps deadlines right when the system time is changed.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The next event of display that satisfies match, within deadline.
template <typename Match>
bool nextEvent(Display* display, XEvent& event, int64_t deadline, Match match)
{
    for (;;)
    {
        // Xlib may already have read events into its own queue, where poll() would not see them,
        // so the queue is emptied before each wait. Events that do not match are dropped for good.
        while (XPending(display) > 0)
        {
            XNextEvent(display, &event);
            if (match(event))
                return true;
        }
        const int64_t left = deadline - nowMs();
        if (left <= 0)
            return false;
        pollfd entry{ConnectionNumber(display), POLLIN, 0};
        // The result is not needed: after data, a timeout or a signal, the loop looks at the queue
        // and the time left again.
        poll(&entry, 1, static_cast<int>(left));
    }
}

} // namespace

SelectionClient::SelectionClient()
{
    // Has to come before the other Xlib calls, as serve() uses Xlib on a second thread.
    XInitThreads();
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr)
        return;
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    // INCR chunks are announced as property changes on this window; SelectionNotify arrives
    // without being selected.
    XSelectInput(m_display, m_window, PropertyChangeMask);
    XFlush(m_display);
}

SelectionClient::~SelectionClient()
{
    // The thread must have ended before its connection is closed. serve() waits at most about 50
    // ms for an event before it looks at m_stop again.
    m_stop = true;
    if (m_server.joinable())
        m_server.join();
    if (m_ownerDisplay != nullptr)
        XCloseDisplay(m_ownerDisplay);
    if (m_display != nullptr)
        XCloseDisplay(m_display);
}

bool SelectionClient::read(const std::string& target, std::string& data, std::string& type)
{
    return convert(target, data, type, false);
}

bool SelectionClient::readFirstChunk(const std::string& target, std::string& chunk)
{
    std::string type;
    return convert(target, chunk, type, true);
}

bool SelectionClient::convert(const std::string& target, std::string& data, std::string& type, bool firstChunkOnly)
{
    data.clear();
    type.clear();
    const Atom clipboard = XInternAtom(m_display, "CLIPBOARD", False);
    const Atom property = XInternAtom(m_display, "TEST_CLIENT_DATA", False);
    const Atom incr = XInternAtom(m_display, "INCR", False);
    // Removes what an earlier read may have left, such as the next chunk after readFirstChunk().
    XDeleteProperty(m_display, m_window, property);
    XConvertSelection(m_display, clipboard, XInternAtom(m_display, target.c_str(), False), property, m_window,
                      CurrentTime);
    XFlush(m_display);
    XEvent event;
    // Each step has its own deadline, as an owner's INCR transfer takes one
    // round trip per chunk: a busy machine may stretch the whole of a large
    // transfer well past one step's time without anything being wrong.
    if (!nextEvent(m_display, event, nowMs() + kStepTimeoutMs,
                   [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == m_window; }) ||
        event.xselection.property == None)
        return false;

    // Reads the whole property and deletes it in the same request. In an INCR transfer that
    // deletion is also the signal for the owner to write the next chunk.
    auto take = [&](std::string& out, Atom& outType) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* bytes = nullptr;
        if (XGetWindowProperty(m_display, m_window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &outType, &format,
                               &items, &after, &bytes) != Success)
            return false;
        // Xlib hands out format 32 items as longs, whatever their size: where a long has 8 bytes,
        // three atoms fill 24 bytes, not 12.
        const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        out.assign(reinterpret_cast<const char*>(bytes), bytes ? items * unit : 0);
        if (bytes)
            XFree(bytes);
        return true;
    };
    Atom actual = None;
    std::string first;
    if (!take(first, actual))
        return false;
    if (firstChunkOnly && actual != incr)
        return false;
    // An INCR property holds a size hint and no data, so first is ignored here. Taking it has
    // already told the owner to begin.
    if (actual == incr)
    {
        for (;;)
        {
            // Only new values count, since each deletion by take() raises a PropertyNotify too.
            // The one for the INCR property itself came before SelectionNotify and was dropped in
            // the wait for that.
            if (!nextEvent(m_display, event, nowMs() + kStepTimeoutMs, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.atom == property &&
                           e.xproperty.state == PropertyNewValue;
                }))
                return false;
            std::string chunk;
            Atom chunkType = None;
            if (!take(chunk, chunkType))
                return false;
            // An empty chunk ends the transfer. Leaving before actual is set keeps the type of the
            // last chunk that had data.
            if (chunk.empty())
                break;
            actual = chunkType;
            data += chunk;
            if (firstChunkOnly)
                return true;
        }
    }
    else
        data.swap(first);
    char* name = actual != None ? XGetAtomName(m_display, actual) : nullptr;
    type = name ? name : "";
    if (name)
        XFree(name);
    return true;
}

bool SelectionClient::own(const std::map<std::string, std::string>& targets)
{
    // The thread runs on after the selection is lost, so once own() has succeeded, a further call
    // on this object fails.
    if (m_server.joinable())
        return false;
    m_ownerDisplay = XOpenDisplay(nullptr);
    if (m_ownerDisplay == nullptr)
        return false;
    m_ownerWindow = XCreateSimpleWindow(m_ownerDisplay, DefaultRootWindow(m_ownerDisplay), 0, 0, 1, 1, 0, 0, 0);
    // Filled before the thread starts and not changed afterwards, so serve() reads it without a
    // lock.
    for (const auto& item : targets)
        m_offered[XInternAtom(m_ownerDisplay, item.first.c_str(), False)] = item.second;
    const Atom clipboard = XInternAtom(m_ownerDisplay, "CLIPBOARD", False);
    XSetSelectionOwner(m_ownerDisplay, clipboard, m_ownerWindow, CurrentTime);
    // XSetSelectionOwner returns no verdict, so the server is asked who the owner is now.
    m_owning = XGetSelectionOwner(m_ownerDisplay, clipboard) == m_ownerWindow;
    if (!m_owning)
        return false;
    m_server = std::thread(&SelectionClient::serve, this);
    return true;
}

bool SelectionClient::owns()
{
    return m_owning.load();
}

void SelectionClient::serve()
{
    const Atom targetsAtom = XInternAtom(m_ownerDisplay, "TARGETS", False);
    while (!m_stop.load())
    {
        XEvent event;
        if (!nextEvent(m_ownerDisplay, event, nowMs() + 50,
                       [](const XEvent& e) { return e.type == SelectionRequest || e.type == SelectionClear; }))
            continue;
        if (event.type == SelectionClear)
        {
            // Only the flag changes; the loop goes on until m_stop is set.
            m_owning = false;
            continue;
        }
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply;
        std::memset(&reply, 0, sizeof(reply));
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // None tells the requestor that the conversion was refused. It stays so unless a branch
        // below stores data.
        reply.xselection.property = None;
        if (request.target == targetsAtom)
        {
            std::vector<Atom> list{targetsAtom};
            for (const auto& item : m_offered)
                list.push_back(item.first);
            XChangeProperty(m_ownerDisplay, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.xselection.property = request.property;
        }
        else
        {
            const auto found = m_offered.find(request.target);
            if (found != m_offered.end())
            {
                XChangeProperty(m_ownerDisplay, request.requestor, request.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(found->second.data()),
                                static_cast<int>(found->second.size()));
                reply.xselection.property = request.property;
            }
        }
        // Sent after the property is written, because the requestor reads the property as soon as
        // this arrives.
        XSendEvent(m_ownerDisplay, request.requestor, False, NoEventMask, &reply);
        XFlush(m_ownerDisplay);
    }
}

} // namespace tessel_test
