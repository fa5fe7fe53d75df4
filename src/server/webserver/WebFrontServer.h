#pragma once
// The HTTP(S) server behind the listening socket: one thread accepts, shakes
// hands and gathers request heads for every waiting connection; a pool of
// handler threads only ever gets connections whose request head is complete.

#include "KivDescriptorLimit.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace Poco {
namespace Net {
class ServerSocket;
class HTTPServerSession;
class HTTPServerRequest;
class HTTPRequest;
class StreamSocket;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Limits of the web front; all time-outs are totals, not per read.
struct WebFrontLimits
{
    int threads = 24;                          ///< handler threads
    Poco::Timespan handshakeTimeout{5, 0};     ///< TLS handshake
    Poco::Timespan headerTimeout{5, 0};        ///< request line and headers
    Poco::Timespan keepAliveTimeout{5, 0};     ///< idle between requests
    Poco::Timespan readTimeout{60, 0};         ///< each read of a body, each write
    std::size_t maxConnections = 1024;         ///< all connections at once
    std::size_t maxConnectionsPerAddress = 32; ///< from one client address
    std::size_t maxHeadBytes = 64 * 1024;      ///< request line and headers
    /// A body is gathered whole by the front, up to this size, before a
    /// handler thread gets the request. A longer one is refused with 413,
    /// unless the long-body check lets its request read it paced on the
    /// handler thread.
    std::size_t maxGatheredBody = 64 * 1024;
    /// Bodies come at least this fast (bytes per second) ...
    std::size_t minBodyRate = 8 * 1024;
    /// ... after a start of this long, and never pause longer than it.
    Poco::Timespan bodyPause{5, 0};
    /// Handler threads that requests from one address may hold at once;
    /// 0: a quarter of the threads (at least one).
    std::size_t maxHandlersPerAddress = 0;
    /// Handler threads that requests with long bodies may hold at once;
    /// 0: three quarters of the threads (at least one).
    std::size_t maxLongBodyHandlers = 0;
    /// A request refused with its body still coming (by the front or by its
    /// handler) is half-closed after its answer, and what its client still
    /// sends is read and dropped on the front thread, so that a client busy
    /// sending gets to read the answer instead of a reset. That ends when the
    /// client closes or the body its head announced has come; past this much
    /// time or this many bytes, or below the lowest body rate, it is cut.
    Poco::Timespan drainTime{60, 0};
    std::uint64_t maxDrained = 1024ull * 1024 * 1024;
    /// The time bound instead of drainTime when the front refused the request
    /// itself, before any handler saw it (no session, a body over what such a
    /// request may send, broken framing): anyone can send those, so they
    /// hold their connection about as long as a request head may take.
    Poco::Timespan refusedDrainTime{5, 0};
};

class FrontSocketImpl;

/// The first frame of a WebSocket, as the front waited for it.
struct FirstFrame
{
    enum class Outcome
    {
        Received,      ///< payload holds the frame's unmasked payload
        TimedOut,      ///< not complete before the deadline
        Closed,        ///< the client went away
        ProtocolError, ///< a frame no client may send (problem says why)
        TooLarge,      ///< over the size allowed
    };
    Outcome outcome = Outcome::Closed;
    std::string payload;
    std::string problem;
};

/// Serves HTTP on an already listening socket (which it does not own) with
/// the given request router. A client that sends nothing, or sends slowly,
/// waits on the front thread and is closed at its deadline; it never holds a
/// handler thread. Beyond the connection limit, or its address's, a
/// connection is closed to make room: the one draining a refused body
/// longest, else the one idle longest (of that address at its limit); a new
/// one is refused only when neither is left. start and stop run on the
/// owner's thread.
class WebFrontServer
{
public:
    WebFrontServer(Poco::Net::ServerSocket& listener, SSL_CTX* tls, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                   const WebFrontLimits& limits);
    ~WebFrontServer();
    WebFrontServer(const WebFrontServer&) = delete;
    WebFrontServer& operator=(const WebFrontServer&) = delete;

    void start();
    /// Stops accepting and closes waiting connections; with abortCurrent the
    /// requests in progress are cut off, otherwise they finish first.
    void stop(bool abortCurrent);
    /// For a server about to end, within bound: from now on no new
    /// connection is taken, but those the system already completed are
    /// accepted; every request that is or comes whole on a connection held
    /// goes to the handlers; a connection waiting for a request is closed
    /// once it has waited kEndingSettle; requests in progress and refused
    /// bodies being drained get until bound. True when nothing was left by
    /// then. The front keeps running: stop, or the process's end, follows.
    bool finish(std::chrono::milliseconds bound);
    /// How long a connection that has sent nothing of a request is waited
    /// for while the server ends, and the least an ending lasts (what the
    /// system completed just before it has come by then).
    static constexpr std::chrono::milliseconds kEndingSettle{200};

    int maxThreads() const { return m_limits.threads; }

    /// Says, on the front thread, whether a request (its head only) may send
    /// a body longer than the front gathers. Without one no request may.
    using LongBodyCheck = std::function<bool(const Poco::Net::HTTPRequest& head)>;
    /// Before start.
    void setLongBodyCheck(LongBodyCheck check) { m_longBodyCheck = std::move(check); }

    /// For a request that a handler of a web front serves on this thread:
    /// puts the bytes its HTTP session read ahead back in front of the
    /// connection, so that a protocol taking the connection over reads them
    /// from it, and gives the connection. False elsewhere.
    static bool takeOverConnection(Poco::Net::StreamSocket& connection);
    using FirstFrameHandler = std::function<void(const FirstFrame&)>;
    /// After a WebSocket upgrade reply on such a thread: once the handler
    /// returns, the front waits for the client's first frame (at most
    /// maxPayload bytes, until timeout) holding no handler thread, and then
    /// calls then on a handler thread. The connection counts against its
    /// address's cap meanwhile. False elsewhere: the caller waits itself.
    static bool awaitFirstFrame(const Poco::Timespan& timeout, std::size_t maxPayload, FirstFrameHandler then);
    /// For a request that a handler of a web front serves on this thread,
    /// before its reply is sent: the reply leaves only after delay, which
    /// the connection waits out on the front thread, holding no handler
    /// thread; the connection takes no other request meanwhile. False
    /// elsewhere: the caller waits itself.
    static bool delayReply(const Poco::Timespan& delay);
    /// Connections open now (waiting, queued or being handled).
    std::size_t connectionCount();

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase
    {
        Handshake,  ///< TLS handshake under way
        Idle,       ///< nothing of a request yet (new, or kept alive)
        Reading,    ///< part of a request head has arrived
        Body,       ///< the head is complete; gathering the body
        FirstFrame, ///< upgraded to a WebSocket; waiting for its first frame
        Delayed,    ///< its reply is held until the deadline
        Draining,   ///< refused: what the client still sends is dropped until it sees the reply
    };
    /// While Draining: the body's length is not known (chunked or unreadable framing).
    static constexpr std::uint64_t kUnknownRest = UINT64_MAX;
    struct Connection
    {
        Poco::AutoPtr<FrontSocketImpl> socket;
        int fd = -1;
        std::string host;
        Phase phase = Phase::Idle;
        bool wantWrite = false;
        Clock::time_point deadline;
        std::uint64_t idleSince = 0;  ///< key in m_idleOrder while idle
        Clock::time_point idleFrom;   ///< while idle: since when
        std::string head;             ///< the head, then the body gathered so far
        std::size_t headLength = 0;   ///< while in Body: where the body starts
        std::size_t bodyLength = 0;   ///< while in Body: the body bytes to gather
        bool chunked = false;         ///< while in Body: gathered up to its last chunk
        bool longBody = false;        ///< the body may outgrow the pre-read (read paced)
        std::uint64_t paceBudget = 0; ///< bytes of the request a handler may read paced
        // A WebSocket's first frame: what to do with it, and when it is due.
        FirstFrameHandler afterFirstFrame;
        Poco::Timespan firstFrameTimeout;
        std::size_t firstFrameMax = 0;
        FirstFrame firstFrame;
        bool firstFrameDone = false;
        // A reply held back: how long, what, and what follows it.
        Poco::Timespan replyDelay;
        std::string heldReply;
        bool keepAfterReply = false;
        bool replyDue = false; ///< the delay is over: a handler sends it
        // A refused request's drain: the bytes its body still has to come,
        // the bytes dropped so far, and when it is cut at the latest.
        std::uint64_t drainRest = 0;
        std::uint64_t drained = 0;
        Clock::time_point drainEnd;
        std::uint64_t drainSince = 0; ///< key in m_drainOrder while draining
        /// Its reading side was shut (a paced read cut off): poll can't tell
        /// when bytes come, so it is read at short intervals, past any TLS.
        bool rawDrain = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void runFront();
    void acceptPending();
    void admit(int fd, const std::string& host);
    void progress(const ConnectionPtr& connection);
    void closeWaiting(const ConnectionPtr& connection, const char* why);
    bool examineHead(const ConnectionPtr& connection, std::size_t headLength);
    bool bodyGathered(const Connection& connection) const;
    bool mayHaveLongBody(const std::string& head, std::size_t headLength) const;
    /// Answers statusLine and drains the rest of the body (rest bytes, or
    /// kUnknownRest).
    void refuse(const ConnectionPtr& connection, const char* statusLine, const char* why,
                std::uint64_t rest = kUnknownRest);
    void startDrain(const ConnectionPtr& connection, const Poco::Timespan& bound);
    void leaveDrain(const ConnectionPtr& connection);
    /// Closes the connection draining longest, else the one idle longest,
    /// of host only when given; false when there is neither.
    bool makeRoom(const std::string* host);
    void drain(const ConnectionPtr& connection);
    void readFirstFrame(const ConnectionPtr& connection, bool closed);
    void firstFrameDone(const ConnectionPtr& connection, FirstFrame::Outcome outcome, const std::string& problem);
    void dispatch(const ConnectionPtr& connection);
    void enterIdle(const ConnectionPtr& connection);
    void leaveIdle(const ConnectionPtr& connection);
    void takeReturned();
    void wakeFront();
    void release(const std::string& host);
    void beginEnding();
    void endingPass();

    void runHandler();
    ConnectionPtr takeReady(bool& longBody);
    void serve(const ConnectionPtr& connection);
    void holdReply(const ConnectionPtr& connection, Poco::Net::HTTPServerSession& session, bool served);
    void sendHeldReply(const ConnectionPtr& connection);
    void giveBack(const ConnectionPtr& connection);
    std::uint64_t unreadRest(const Connection& connection) const;
    bool drainAfterReply(const ConnectionPtr& connection, std::uint64_t rest);
    bool handleOne(Poco::Net::HTTPServerSession& session);

    Poco::Net::ServerSocket& m_listener;
    SSL_CTX* m_tls;
    Poco::Net::HTTPRequestHandlerFactory::Ptr m_factory;
    Poco::Net::HTTPServerParams::Ptr m_params;
    const WebFrontLimits m_limits;
    LongBodyCheck m_longBodyCheck;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;

    // Front thread only.
    ConnectionBudget m_budget;
    /// Accepting pauses while the process has no descriptor left to take one.
    std::chrono::steady_clock::time_point m_acceptPausedUntil{};
    std::unordered_map<int, ConnectionPtr> m_waiting;
    std::map<std::uint64_t, ConnectionPtr> m_idleOrder;
    std::uint64_t m_idleSequence = 0;
    std::map<std::uint64_t, ConnectionPtr> m_drainOrder;
    std::uint64_t m_drainSequence = 0;

    // Under m_mutex: the counts, the hand-over queues and the stop flag.
    std::mutex m_mutex;
    std::condition_variable m_readyCondition;
    std::map<std::string, std::size_t> m_perAddress;
    std::size_t m_total = 0;
    std::deque<ConnectionPtr> m_ready;
    std::vector<ConnectionPtr> m_returned;
    std::set<FrontSocketImpl*> m_inHandler;
    std::map<std::string, std::size_t> m_handlersPerAddress;
    std::size_t m_longBodyHandlers = 0;
    bool m_stopping = false;
    bool m_started = false;
    // The ending: asked for, and nothing left of what was taken in.
    bool m_ending = false;
    bool m_endingQuiet = false;
    std::condition_variable m_endedCondition;
    // Front thread only: when it began the ending.
    bool m_endingBegun = false;
    Clock::time_point m_endingSince;

    std::thread m_front;
    std::vector<std::thread> m_handlers;

    // The connection and session a handler thread serves now.
    static thread_local Connection* t_serving;
    static thread_local Poco::Net::HTTPServerSession* t_session;
};

} // namespace kiv
