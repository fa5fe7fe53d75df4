#pragma once
// The CLIPBOARD selection of the X display named by $DISPLAY as the
// desktop's clipboard.

#include "Pasteboard.h"

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv {

/// Owns CLIPBOARD from its own thread and connection once setText has run
/// (answering TARGETS, UTF8_STRING, TEXT, text/plain;charset=utf-8, STRING
/// and TIMESTAMP; large data in INCR chunks), and reads another owner's text
/// or its text/uri-list through a second connection. Public calls are
/// serialised by a mutex; the owner thread alone uses the owner connection.
class X11Pasteboard : public Pasteboard
{
public:
    X11Pasteboard();
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    bool setText(const std::string& text) override;
    bool getText(std::string& text) override;
    bool getFiles(std::vector<std::string>& paths) override;

    /// How long a read waits for the owner's answer and for each INCR chunk.
    static constexpr int kConvertTimeoutMs = 3000;
    /// How long an INCR transfer waits for its requestor to take a chunk.
    static constexpr int kTransferIdleMs = 30000;

private:
    struct Transfer
    {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        size_t offset;
        bool finished;
        /// Steady-clock ms after which a requestor that asked for nothing
        /// more counts as gone.
        int64_t idleUntil;
    };

    bool startOwner();
    void ownerLoop();
    void takeOwnership();
    void answerRequest(const XSelectionRequestEvent& request);
    bool putData(Window requestor, Atom property, Atom type, const std::string& data);
    void continueTransfer(const XPropertyEvent& event);
    /// Forgets the transfers to requestor's property (all of them when
    /// property is None) and stops watching a window no transfer uses.
    void dropTransfers(Window requestor, Atom property);
    /// Drops transfers whose requestor went quiet; returns the poll timeout
    /// (ms) until the next one may expire, -1 without transfers.
    int expireTransfers();
    bool openReader();
    bool convert(Atom target, std::string& data, Atom& type);
    bool ownedByUs();

    std::mutex m_callMutex; // serialises the public calls
    // Owner side: connection and window used only by the owner thread after start.
    Display* m_ownerDisplay = nullptr;
    Window m_ownerWindow = 0;
    std::thread m_thread;
    int m_wake[2] = {-1, -1};
    size_t m_chunk = 0;
    std::vector<Transfer> m_transfers;

    // Handed from setText to the owner thread.
    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    std::string m_pendingText;
    uint64_t m_requested = 0;
    uint64_t m_done = 0;
    bool m_lastOwned = false;
    bool m_stop = false;
    // The owner thread's copy of what it offers, and whether it still owns it.
    std::string m_text;
    bool m_owned = false;
    Time m_ownedSince = CurrentTime;

    // Set when a connection to the X server broke; it is then never used again.
    std::atomic<bool> m_ownerLost{false};
    std::atomic<bool> m_readerLost{false};

    // Reader side, used under m_callMutex.
    Display* m_readDisplay = nullptr;
    Window m_readWindow = 0;

    Atom m_clipboard = 0, m_targets = 0, m_utf8 = 0, m_textAtom = 0, m_plainUtf8 = 0, m_incr = 0, m_timestamp = 0,
         m_uriList = 0, m_property = 0;
};

} // namespace kiv
