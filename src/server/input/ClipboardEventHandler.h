#pragma once
// Clipboard text between a client and the console user: a client's copy
// request fetches the user's clipboard and sends it back in paced Base64
// fragments; a client's paste puts its text on the user's clipboard.

#include "EventHandler.h"

#include <Poco/Exception.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

class ClipboardHub;
class KivMessage;

POCO_DECLARE_EXCEPTION(, ClipboardEventHandlerException, Poco::Exception)
POCO_DECLARE_EXCEPTION(, ClipboardCopyException, ClipboardEventHandlerException)
POCO_DECLARE_EXCEPTION(, ClipboardPasteException, ClipboardEventHandlerException)

/// The platform's clipboard change counter; 0 where there is none.
int GetClipboardSequenceNumber();

/// One per process, owned by the server. copyRequest, handlePaste and
/// handleFocus run on the hub thread; the copy job runs on its own thread
/// ("CopyServerClipboard") and posts its fragments to the hub. A new copy
/// request cancels a running job in its pacing sleep; a job whose client has
/// left ends there too, without a word to anyone.
class ClipboardEventHandler : public EventHandler
{
public:
    /// The nested record of the handler; it only refers back to it.
    class ClipboardEvent
    {
    public:
        explicit ClipboardEvent(ClipboardEventHandler& owner) : handler(owner) {}
        ClipboardEventHandler& handler;
    };

    explicit ClipboardEventHandler(ClipboardHub& host);
    ~ClipboardEventHandler() override;
    ClipboardEventHandler(const ClipboardEventHandler&) = delete;
    ClipboardEventHandler& operator=(const ClipboardEventHandler&) = delete;

    int handleFocus();
    /// Starts a copy job for the client; always true.
    bool copyRequest(const std::string& clientId, int unused, std::string& refusal);
    /// 0 applied and acknowledged, 1 the console's clipboard is newer, -1
    /// the user-space server did not take the text, -4 no user-space server.
    int handlePaste(KivMessage message, std::string clientId);
    int setClipboardData(const std::string& text);

    static bool copyServerClipboard();
    static bool handleCopy(char*& buffer, int& length);
    static void sendCopyErrorEvent(const std::string& clientId, std::string text);
    static void sendAckEvent(const std::string& clientId);

    /// Fragment count and size for a text of f characters and a limit of L
    /// characters a fragment (n = 0 and s = L for an empty text).
    static void fragmentPlan(int64_t f, int64_t limit, int64_t& count, int64_t& size);
    /// Milliseconds between fragments of s characters at B characters a
    /// second: ceil(1000 s / B), at least 0.
    static int64_t interFragmentDelay(int64_t size, int64_t bandwidth);
    /// Replaces the server's side while a handler lives (tests).
    static void setHost(ClipboardHub* host) { s_host.store(host); }
    /// Waits for the running copy job, if any (tests and shutdown).
    static void joinCopyJob();
    /// Copy jobs still running their function (0 or 1; tests).
    static int liveCopyJobs();

private:
    /// The server's side; set by the constructor, cleared by the destructor.
    static std::atomic<ClipboardHub*> s_host;

    ClipboardEvent m_event;
    uint64_t m_prevClipSeqNumber = 0;
};

} // namespace kiv
