/*
 * Puts text on the X CLIPBOARD selection and reads text or file lists from it, over two separate
 * connections. setText hands its text to the owner thread through a numbered ticket and a wake
 * pipe, then waits until that thread has tried to claim the selection or has stopped. The thread
 * then answers other clients' requests, with large data going out in INCR chunks paced by the
 * requestor's deletions. getText and getFiles convert the selection on the calling thread, so the
 * process can read back its own text. m_callMutex serialises these calls; m_stateMutex guards what
 * passes between caller and owner thread.
 */
#include "X11Pasteboard.h"
#include "X11Open.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace kiv {

namespace {

// Requestors may vanish in the middle of a transfer; the errors that their
// windows cause on our connections must not end the process. Errors of
// other connections go to the handler that was there before.
std::atomic<Display*> s_ownerConnection{nullptr};
std::atomic<Display*> s_readConnection{nullptr};
// Both are written once, in installErrorHandler, and hold the handlers that errors of foreign
// connections are passed on to.
XErrorHandler s_previousHandler = nullptr;
XIOErrorHandler s_previousIOHandler = nullptr;

int ignoreOwnErrors(Display* display, XErrorEvent* event)
{
    if (display == s_ownerConnection.load() || display == s_readConnection.load())
        return 0;
    return s_previousHandler != nullptr ? s_previousHandler(display, event) : 0;
}

// A broken connection of ours returns to Xlib, which then calls the
// connection's exit handler (markLost) instead of ending the process.
int survivePipeBreak(Display* display)
{
    if (display == s_ownerConnection.load() || display == s_readConnection.load())
        return 0;
    return s_previousIOHandler != nullptr ? s_previousIOHandler(display) : 0;
}

void installErrorHandler()
{
    // Xlib's handlers are process-wide, so one installation serves every instance. A second one
    // would save ignoreOwnErrors as its own predecessor, and a foreign error would then recurse
    // without end.
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        s_previousHandler = XSetErrorHandler(ignoreOwnErrors);
        s_previousIOHandler = XSetIOErrorHandler(survivePipeBreak);
    });
}

// A broken connection must not end the process (Xlib's default exits, from
// whatever thread noticed): the connection is only marked lost.
void markLost(Display*, void* lost)
{
    // lost is the address given to XSetIOErrorExitHandler, either m_ownerLost or m_readerLost. The
    // flag is never reset, so that side of the pasteboard stays out of use for the rest of the
    // object's life.
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

// Xlib cannot close a connection whose server went away (XCloseDisplay
// waits for ever on it); such a connection is kept, still referenced.
void closeConnection(Display* display, bool lost, std::atomic<Display*>& registered)
{
    if (display == nullptr)
        return;
    // The registration stays in place here, so the error handlers still recognise the kept
    // connection. The vector is allocated and never freed, which keeps it usable during static
    // destruction too.
    if (lost)
    {
        static std::mutex abandonedMutex;
        static auto* abandoned = new std::vector<Display*>();
        std::lock_guard<std::mutex> lock(abandonedMutex);
        abandoned->push_back(display);
        return;
    }
    // Unregistered before the close, because the address may be given to another connection once
    // this one is freed.
    registered = nullptr;
    XCloseDisplay(display);
}

// The steady clock does not jump when the system time is set, so deadlines built from this value
// hold.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until an event that matches arrives on display; other events are
// dropped. False when none came before deadline (a steady-clock ms value).
template <typename Match>
bool waitForEvent(Display* display, XEvent& event, int64_t deadline, Match match)
{
    for (;;)
    {
        // Events that Xlib has already queued must be drained before poll, which sees only the
        // socket and would sleep although the wanted event is in memory.
        while (XPending(display) > 0)
        {
            XNextEvent(display, &event);
            if (match(event))
                return true;
        }
        // Computed anew on each round, so unrelated events or an interrupted poll cannot stretch
        // the total wait beyond the deadline.
        const int64_t left = deadline - nowMs();
        if (left <= 0)
            return false;
        struct pollfd entry = {ConnectionNumber(display), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Latin-1 (STRING) from UTF-8; characters outside Latin-1 become '?'.
std::string latin1FromUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
        {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte gives the length; a stray continuation byte counts as one character of its
        // own. The clamp below keeps the index from running past the end of the text.
        size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (i + length > text.size())
            length = text.size() - i;
        unsigned code = 0;
        if (length == 2)
            code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        // Only two-byte sequences can reach Latin-1's upper half: C3 A9 gives (3 << 6) | 0x29 =
        // 0xE9, kept as one byte. The three bytes of the euro sign, E2 82 AC, become a single '?',
        // as do the control codes 0x80 to 0x9F.
        out += (length == 2 && code >= 0xA0 && code <= 0xFF) ? static_cast<char>(code) : '?';
        i += length;
    }
    return out;
}

std::string utf8FromLatin1(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            out += ch;
        else
        {
            // Two bytes are enough for every value from 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = C3 and
            // 0x80 | 0x29 = A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

X11Pasteboard::X11Pasteboard() = default;

X11Pasteboard::~X11Pasteboard()
{
    // The thread must be gone before its connection and the pipe are closed, since its loop uses
    // both. The flag is set before the byte is written, so the woken thread finds it.
    if (m_thread.joinable())
    {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_stop = true;
        }
        const char byte = 'q';
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    closeConnection(m_ownerDisplay, m_ownerLost.load(), s_ownerConnection);
    closeConnection(m_readDisplay, m_readerLost.load(), s_readConnection);
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

// Opens the owner connection and starts its thread if that has not happened yet; setText calls it
// with m_callMutex held. The steps are kept apart so that a call after a failed pipe2 goes on with
// the connection already open. False when the connection is lost or a step fails.
bool X11Pasteboard::startOwner()
{
    if (m_ownerLost.load())
        return false;
    if (m_thread.joinable())
        return true;
    installErrorHandler();
    if (m_ownerDisplay == nullptr)
    {
        m_ownerDisplay = openX11Display();
        if (m_ownerDisplay == nullptr)
            return false;
        s_ownerConnection = m_ownerDisplay;
        // Replaces the exit handler that openX11Display installed, so that a break also sets
        // m_ownerLost, which ownerLoop tests.
        XSetIOErrorExitHandler(m_ownerDisplay, markLost, &m_ownerLost);
        m_ownerWindow = XCreateSimpleWindow(m_ownerDisplay, DefaultRootWindow(m_ownerDisplay), 0, 0, 1, 1, 0, 0, 0);
        // takeOwnership learns the server time from a PropertyNotify on this window, which arrives
        // only with this mask.
        XSelectInput(m_ownerDisplay, m_ownerWindow, PropertyChangeMask);
        m_clipboard = XInternAtom(m_ownerDisplay, "CLIPBOARD", False);
        m_targets = XInternAtom(m_ownerDisplay, "TARGETS", False);
        m_utf8 = XInternAtom(m_ownerDisplay, "UTF8_STRING", False);
        m_textAtom = XInternAtom(m_ownerDisplay, "TEXT", False);
        m_plainUtf8 = XInternAtom(m_ownerDisplay, "text/plain;charset=utf-8", False);
        m_incr = XInternAtom(m_ownerDisplay, "INCR", False);
        m_timestamp = XInternAtom(m_ownerDisplay, "TIMESTAMP", False);
        m_uriList = XInternAtom(m_ownerDisplay, "text/uri-list", False);
        m_property = XInternAtom(m_ownerDisplay, "TESSEL_SELECTION", False);
        // Data above one request's worth goes in INCR chunks.
        long maxRequest = XExtendedMaxRequestSize(m_ownerDisplay);
        if (maxRequest == 0)
            maxRequest = XMaxRequestSize(m_ownerDisplay);
        // The limit counts units of four bytes, and 256 bytes are left for the request's header. A
        // limit of 65535 gives 262140 - 256 = 261884 bytes; larger limits are capped at 262144.
        m_chunk = std::min<size_t>(static_cast<size_t>(maxRequest) * 4 - 256, 256 * 1024);
        XFlush(m_ownerDisplay);
    }
    // Non-blocking on both ends: the loop that drains the pipe must end when it is empty, and a
    // writer holding m_stateMutex must not hang on a full one.
    if (m_wake[0] < 0 && ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // Started last, because from here on the thread works on the connection, the window and the
    // atoms without a lock.
    m_thread = std::thread(&X11Pasteboard::ownerLoop, this);
    return true;
}

bool X11Pasteboard::setText(const std::string& text)
{
    std::lock_guard<std::mutex> call(m_callMutex);
    if (!startOwner())
        return false;
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_pendingText = text;
    // The first call gets ticket 1 while m_done is 0, which the owner thread reads as work
    // pending. The byte in the pipe only wakes it; the counters decide.
    const uint64_t ticket = ++m_requested;
    const char byte = 's';
    (void)!::write(m_wake[1], &byte, 1);
    // The wait releases m_stateMutex, which the thread needs to take the text. m_stop ends the
    // wait when the loop has ended, for example on a lost connection, and the call then returns
    // false unless its ticket was done.
    m_stateChanged.wait(lock, [&] { return m_done >= ticket || m_stop; });
    // A finished ticket is not enough: m_lastOwned tells whether the server really named our
    // window as the owner.
    return m_done >= ticket && m_lastOwned;
}

void X11Pasteboard::ownerLoop()
{
    Display* const display = m_ownerDisplay;
    while (!m_ownerLost.load())
    {
        while (!m_ownerLost.load() && XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionRequest)
                answerRequest(event.xselectionrequest);
            else if (event.type == SelectionClear && event.xselectionclear.selection == m_clipboard)
            {
                // Another client has taken the clipboard, so later requests are refused and the
                // text, which may be large, is released.
                m_owned = false;
                m_text.clear();
                m_text.shrink_to_fit();
            }
            else if (event.type == PropertyNotify)
                continueTransfer(event.xproperty);
        }
        // XPending itself may be the call that finds the connection broken, so the flag is checked
        // again before the connection is used further.
        if (m_ownerLost.load())
            break;
        // The time in milliseconds until the next unfinished transfer expires, or -1, which lets
        // poll sleep until an event or a wake byte comes.
        const int timeout = expireTransfers();
        // A flush can block on a full socket, and while it waits Xlib reads
        // what the server sent into its queue, where poll cannot see it.
        // XPending flushes too, and an event it finds is handled first.
        if (XPending(display) > 0)
            continue;

        struct pollfd entries[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(entries, 2, timeout) < 0 && errno != EINTR)
            break;
        if (entries[1].revents & POLLIN)
        {
            char scratch[64];
            // Emptied before the state is read: a byte written after this point wakes the next
            // poll, so no request is missed. Several bytes collapse into one pass.
            while (::read(m_wake[0], scratch, sizeof(scratch)) > 0)
            {
            }
            bool stop = false;
            bool pending = false;
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                stop = m_stop;
                pending = m_done < m_requested;
            }
            if (stop)
                break;
            if (pending)
                takeOwnership();
        }
    }
    // Reached on a stop, a lost connection or a failed poll. Setting m_stop releases a setText
    // still waiting and makes later ones return at once.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stop = true;
    m_stateChanged.notify_all();
}

void X11Pasteboard::takeOwnership()
{
    Display* const display = m_ownerDisplay;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // The text and its ticket are taken under one lock, so m_done later vouches for exactly
        // this text. After the swap only this thread touches m_text, hence no lock when requests
        // are answered.
        m_text.swap(m_pendingText);
        m_pendingText.clear();
        ticket = m_requested;
    }
    // A real server time for the ownership: an empty append to our own
    // window's property reports one in its PropertyNotify.
    XChangeProperty(display, m_ownerWindow, m_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    Time stamp = CurrentTime;
    const bool stamped = waitForEvent(display, event, nowMs() + kConvertTimeoutMs, [&](const XEvent& e) {
        if (e.type == PropertyNotify && e.xproperty.window == m_ownerWindow && e.xproperty.atom == m_property)
            return true;
        // Everything else that arrives meanwhile is handled as usual.
        if (e.type == SelectionRequest)
            answerRequest(e.xselectionrequest);
        else if (e.type == PropertyNotify)
            continueTransfer(e.xproperty);
        // Returning false keeps the wait going. A SelectionClear is passed over here, which does
        // no harm because m_owned is set afresh below.
        return false;
    });
    if (stamped)
        stamp = event.xproperty.time;
    XSetSelectionOwner(display, m_clipboard, m_ownerWindow, stamp);
    // XSetSelectionOwner reports no result, and the server ignores it when the time is older than
    // the last change of owner. Asking back is the only proof.
    m_owned = XGetSelectionOwner(display, m_clipboard) == m_ownerWindow;
    m_ownedSince = stamp;
    if (!m_owned)
        m_text.clear();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_lastOwned = m_owned;
    m_done = ticket;
    m_stateChanged.notify_all();
}

void X11Pasteboard::answerRequest(const XSelectionRequestEvent& request)
{
    Display* const display = m_ownerDisplay;
    XEvent reply;
    // The zeroed property equals None, which tells the requestor that the conversion was refused;
    // it is filled in only after data was written.
    std::memset(&reply, 0, sizeof(reply));
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Obsolete requestors leave the property out; the target names it then.
    const Atom property = request.property != None ? request.property : request.target;
    // A requestor that asks again into the same property has given up an
    // unfinished transfer there: its chunks must not mix with the new answer.
    dropTransfers(request.requestor, property);

    bool answered = false;
    // A request stamped before our ownership began means an earlier owner's content: owned since
    // 5000, a request of 4000 is refused and one of 5000 is answered. CurrentTime on either side
    // skips the comparison.
    if (m_owned && request.selection == m_clipboard &&
        (request.time == CurrentTime || m_ownedSince == CurrentTime || request.time >= m_ownedSince))
    {
        if (request.target == m_targets)
        {
            // Xlib takes format 32 data as an array of long, whatever the width of long; Atom has
            // that width. The same holds for the stamp below and for the INCR size.
            const Atom targets[] = {m_targets, m_utf8, m_textAtom, m_plainUtf8, XA_STRING, m_timestamp};
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), sizeof(targets) / sizeof(targets[0]));
            answered = true;
        }
        else if (request.target == m_timestamp)
        {
            const long stamp = static_cast<long>(m_ownedSince);
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&stamp), 1);
            answered = true;
        }
        else if (request.target == m_utf8 || request.target == m_textAtom || request.target == m_plainUtf8)
            answered =
                putData(request.requestor, property, request.target == m_plainUtf8 ? m_plainUtf8 : m_utf8, m_text);
        else if (request.target == XA_STRING)
            answered = putData(request.requestor, property, XA_STRING, latin1FromUtf8(m_text));
    }
    if (answered)
        reply.xselection.property = property;
    // Sent after the property is written, since the requestor reads it as soon as this event
    // arrives. With an empty event mask it goes to the client that created the window.
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

// Writes data to the requestor's property, whole when it fits in m_chunk. Otherwise it only
// announces the transfer and returns true at once; continueTransfer sends the content later. With
// chunks of 262144 bytes, 600000 bytes go as 262144, 262144, 75712 and an empty one.
bool X11Pasteboard::putData(Window requestor, Atom property, Atom type, const std::string& data)
{
    Display* const display = m_ownerDisplay;
    if (data.size() <= m_chunk)
    {
        XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        return true;
    }
    // INCR: announce the size; each time the requestor deletes the property
    // the next chunk follows, and an empty chunk ends the transfer.
    XSelectInput(display, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(display, requestor, property, m_incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    m_transfers.push_back(Transfer{requestor, property, type, data, 0, false, nowMs() + kTransferIdleMs});
    return true;
}

// Forgets the unfinished transfers of a window into one property, or all of that window's when
// property is None.
void X11Pasteboard::dropTransfers(Window requestor, Atom property)
{
    bool dropped = false;
    for (auto it = m_transfers.begin(); it != m_transfers.end();)
    {
        if (it->requestor == requestor && (property == None || it->property == property))
        {
            it = m_transfers.erase(it);
            dropped = true;
        }
        else
            ++it;
    }
    if (!dropped)
        return;
    // The event mask covers the whole window, so it must stay while another transfer to the same
    // window still waits for deletions.
    for (const Transfer& other : m_transfers)
        if (other.requestor == requestor)
            return;
    XSelectInput(m_ownerDisplay, requestor, NoEventMask);
}

// Drops the transfers whose requestor has been silent too long and returns the poll timeout for
// the rest. At 10000, transfers idle until 12500 and 11000 give 1000; no transfers give -1.
int X11Pasteboard::expireTransfers()
{
    const int64_t now = nowMs();
    int64_t next = -1;
    for (size_t i = 0; i < m_transfers.size();)
    {
        const Transfer& transfer = m_transfers[i];
        if (transfer.idleUntil <= now)
        {
            // Dropping may remove others of the same window: start over.
            dropTransfers(transfer.requestor, transfer.property);
            i = 0;
            next = -1;
            continue;
        }
        if (next < 0 || transfer.idleUntil < next)
            next = transfer.idleUntil;
        ++i;
    }
    return next < 0 ? -1 : static_cast<int>(std::min<int64_t>(next - now, INT_MAX));
}

void X11Pasteboard::continueTransfer(const XPropertyEvent& event)
{
    // Our own chunk writes raise PropertyNotify as well, with the state PropertyNewValue;
    // answering those would send chunks the requestor has not asked for.
    if (event.state != PropertyDelete)
        return;
    for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it)
    {
        if (it->requestor != event.window || it->property != event.atom)
            continue;
        Display* const display = m_ownerDisplay;
        if (it->finished)
        {
            // The requestor has deleted the empty chunk, so nothing is owed any more. The call
            // erases the entry behind the iterator, so the loop must not go on.
            dropTransfers(event.window, event.atom);
            return;
        }
        // Becomes 0 once offset has reached the size, and writing those zero bytes is the end
        // mark.
        const size_t count = std::min(m_chunk, it->data.size() - it->offset);
        XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(count));
        it->offset += count;
        it->idleUntil = nowMs() + kTransferIdleMs;
        // The empty chunk that ends the transfer was just written.
        if (count == 0)
            it->finished = true;
        XFlush(display);
        return;
    }
}

// Opens the reader connection on first use; callers hold m_callMutex. It is separate from the
// owner's because the owner thread takes events from its own queue and would swallow the replies
// that convert waits for.
bool X11Pasteboard::openReader()
{
    if (m_readerLost.load())
        return false;
    if (m_readDisplay != nullptr)
        return true;
    installErrorHandler();
    m_readDisplay = openX11Display();
    if (m_readDisplay == nullptr)
        return false;
    s_readConnection = m_readDisplay;
    XSetIOErrorExitHandler(m_readDisplay, markLost, &m_readerLost);
    m_readWindow = XCreateSimpleWindow(m_readDisplay, DefaultRootWindow(m_readDisplay), 0, 0, 1, 1, 0, 0, 0);
    // convert needs PropertyNotify on this window to see the chunks of an INCR transfer arrive.
    XSelectInput(m_readDisplay, m_readWindow, PropertyChangeMask);
    // Atoms belong to the server, not to a connection, so those interned by startOwner serve here
    // too. They are left alone then, as the owner thread may be reading them.
    if (m_clipboard == 0 || m_ownerDisplay == nullptr)
    {
        m_clipboard = XInternAtom(m_readDisplay, "CLIPBOARD", False);
        m_targets = XInternAtom(m_readDisplay, "TARGETS", False);
        m_utf8 = XInternAtom(m_readDisplay, "UTF8_STRING", False);
        m_textAtom = XInternAtom(m_readDisplay, "TEXT", False);
        m_plainUtf8 = XInternAtom(m_readDisplay, "text/plain;charset=utf-8", False);
        m_incr = XInternAtom(m_readDisplay, "INCR", False);
        m_timestamp = XInternAtom(m_readDisplay, "TIMESTAMP", False);
        m_uriList = XInternAtom(m_readDisplay, "text/uri-list", False);
        m_property = XInternAtom(m_readDisplay, "TESSEL_SELECTION", False);
    }
    return true;
}

bool X11Pasteboard::ownedByUs()
{
    // Window ids are valid across connections, so the reader may compare with the owner's window.
    // The zero test keeps an unowned clipboard from matching a window that was never created.
    return m_ownerWindow != 0 && XGetSelectionOwner(m_readDisplay, m_clipboard) == m_ownerWindow;
}

// Asks the clipboard's owner for target and collects the answer, INCR chunks included. On false,
// data may hold part of a transfer and must not be used. Each wait has its own timeout, so a long
// transfer that keeps moving is not cut off.
bool X11Pasteboard::convert(Atom target, std::string& data, Atom& type)
{
    Display* const display = m_readDisplay;
    data.clear();
    type = None;
    // Removes what an earlier, abandoned conversion may have left, so that it is not taken for the
    // new answer.
    XDeleteProperty(display, m_readWindow, m_property);
    XConvertSelection(display, m_clipboard, target, m_property, m_readWindow, CurrentTime);
    XFlush(display);
    XEvent event;
    const bool notified = waitForEvent(display, event, nowMs() + kConvertTimeoutMs, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == m_readWindow &&
               e.xselection.selection == m_clipboard;
    });
    if (!notified || event.xselection.property == None)
        return false;

    // Reads and deletes the property; deleting is what asks an INCR owner
    // for the next chunk.
    auto takeProperty = [&](std::string& out, Atom& outType) {
        Atom actualType = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* bytes = nullptr;
        // The length counts units of four bytes, so LONG_MAX / 4 asks for the whole property in
        // one read. The server deletes it only when nothing is left unread.
        if (XGetWindowProperty(display, m_readWindow, m_property, 0, LONG_MAX / 4, True, AnyPropertyType, &actualType,
                               &format, &items, &after, &bytes) != Success)
            return false;
        outType = actualType;
        if (bytes != nullptr)
        {
            // Format 32 items come back from Xlib as long, so on a 64-bit system three atoms fill
            // 24 bytes, not 12.
            const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
            out.assign(reinterpret_cast<const char*>(bytes), items * unit);
            XFree(bytes);
        }
        return actualType != None;
    };

    std::string first;
    if (!takeProperty(first, type))
        return false;
    // For INCR the property held only the announced size, which is discarded; reading it also
    // deleted it, and that starts the chunks.
    if (type != m_incr)
    {
        data.swap(first);
        return true;
    }
    type = None;
    for (;;)
    {
        const bool more = waitForEvent(display, event, nowMs() + kConvertTimeoutMs, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == m_readWindow && e.xproperty.atom == m_property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!more)
            return false;
        std::string chunk;
        Atom chunkType = None;
        if (!takeProperty(chunk, chunkType))
            return false;
        // An empty chunk marks the end. If no other came before it, type is still None and getText
        // does not accept the result.
        if (chunk.empty())
            return true;
        type = chunkType;
        data += chunk;
    }
}

// m_callMutex stays held during the conversion. That cannot deadlock when the clipboard is ours,
// because the owner thread that answers never takes this mutex.
bool X11Pasteboard::getText(std::string& text)
{
    std::lock_guard<std::mutex> call(m_callMutex);
    text.clear();
    if (!openReader())
        return false;
    const Window owner = XGetSelectionOwner(m_readDisplay, m_clipboard);
    if (owner == None)
        return false;
    Atom type = None;
    std::string data;
    // The type is checked as well, since an owner may answer with another type than the one asked
    // for. STRING is the fallback and is Latin-1, hence the conversion.
    if (convert(m_utf8, data, type) && (type == m_utf8 || type == m_plainUtf8))
    {
        text.swap(data);
        return true;
    }
    if (convert(XA_STRING, data, type) && type == XA_STRING)
    {
        text = utf8FromLatin1(data);
        return true;
    }
    return false;
}

bool X11Pasteboard::getFiles(std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> call(m_callMutex);
    paths.clear();
    if (!openReader())
        return false;
    // answerRequest does not serve text/uri-list, so with our own text on the clipboard the round
    // trip could only be refused.
    if (XGetSelectionOwner(m_readDisplay, m_clipboard) == None || ownedByUs())
        return false;
    Atom type = None;
    std::string data;
    if (!convert(m_uriList, data, type))
        return false;
    paths = filePathsFromUriList(data);
    // A list that yields no paths counts as no files.
    return !paths.empty();
}

std::unique_ptr<Pasteboard> Pasteboard::create()
{
    // No connection is opened here; the first setText, getText or getFiles does that.
    return std::unique_ptr<Pasteboard>(new X11Pasteboard());
}

} // namespace kiv
