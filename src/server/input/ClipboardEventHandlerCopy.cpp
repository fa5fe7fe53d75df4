// The copy path: a client's request fetches the console user's clipboard
// through the user-space server and sends it as paced Base64 fragments.

#include "ClipboardEventHandler.h"

#include "ClipboardHub.h"
#include "KivAsyncJob.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KvlCSCom.h"
#include "ServerCopyDataEvent.h"

#include <Poco/Base64Encoder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

namespace kiv {

// Runs one clipboard copy at a time on a background job. A request takes the job lock, cancels and
// joins the previous job, records the client id and creates the next job; that job fetches the
// text, encodes it once as Base64 and posts numbered slices of it, sleeping between them to hold
// the bandwidth. The job lock guards the job pointer and the client id, while a separate cancel
// lock guards the flag that interrupts a sleep. The static functions reach the server only through
// s_host, so a hub must be stored there before a copy can fetch or send anything.
POCO_IMPLEMENT_EXCEPTION(ClipboardEventHandlerException, Poco::Exception, "ClipboardEventHandlerException")
POCO_IMPLEMENT_EXCEPTION(ClipboardCopyException, ClipboardEventHandlerException, "Clipboard copy error")
POCO_IMPLEMENT_EXCEPTION(ClipboardPasteException, ClipboardEventHandlerException, "Clipboard paste error")

std::atomic<ClipboardHub*> ClipboardEventHandler::s_host{nullptr};

namespace {

constexpr uint64_t kCopy = KIV_COMP_COPY;
const char* const kCancelledText = "Copy cancelled by a newer copy request.";

// Held during the whole join, so the copy job itself must not take it: the job would wait for its
// own joiner.
std::mutex s_copyServerJobMutex;
std::unique_ptr<KivAsyncJob> s_asyncCopy;
// The job reads this without a lock. That works because copyRequest replaces it only after
// joinRunningJob has returned.
std::string s_copyClientID;
std::atomic<bool> s_first{false};

/// Cancels a running job's pacing sleep.
std::mutex s_cancelMutex;
std::condition_variable s_cancelSignal;
// Guarded by s_cancelMutex; joinRunningJob alone sets it and clears it again.
bool s_cancelRequested = false;
/// The running job was cancelled before its last fragment.
std::atomic<bool> s_jobCancelled{false};

/// Copy functions running now.
std::atomic<int> s_liveJobs{0};

/// How often a pacing sleep looks whether its client is still there: a copy
/// for a client that left would otherwise keep its thread for minutes at the
/// default bandwidth.
constexpr std::chrono::milliseconds kClientCheck(100);

// Without a hub nobody can be asked, so the client counts as present.
bool clientGone(ClipboardHub* host, const std::string& clientId)
{
    return host != nullptr && !host->hasClient(clientId);
}

/// Sleeps the pacing delay, in slices; false when the copy was cancelled
/// meanwhile, true early when its client has left (the caller looks again).
bool paceOrCancel(int64_t milliseconds, ClipboardHub* host, const std::string& clientId)
{
    // The end is fixed once, so time spent on the client checks does not lengthen the delay.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        // The last slice is cut to what is left: 250 ms is slept as 100, 100 and 50. With a delay
        // of 0 the wait still tests the flag once, so a cancel is noticed.
        const auto slice = std::min<std::chrono::steady_clock::duration>(end - now, kClientCheck);
        {
            std::unique_lock<std::mutex> lock(s_cancelMutex);
            if (s_cancelSignal.wait_for(lock, slice, [] { return s_cancelRequested; }))
                return false;
        }
        // Asked outside the cancel lock: the hub takes its client list lock.
        if (std::chrono::steady_clock::now() >= end || clientGone(host, clientId))
            return true;
    }
}

// Catches a cancel that arrived outside a sleep, for example while the clipboard was being fetched
// or encoded.
bool cancelRequested()
{
    std::lock_guard<std::mutex> lock(s_cancelMutex);
    return s_cancelRequested;
}

std::string base64(const char* bytes, int length)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    if (length > 0)
        encoder.write(bytes, length);
    // Closing writes the last incomplete group and its padding; without it the end of the text
    // would be missing.
    encoder.close();
    return out.str();
}

/// Waits for the job under the job lock; the caller holds it. A job cut
/// short by the cancel tells its client so.
void joinRunningJob()
{
    if (!s_asyncCopy)
        return;
    {
        // Setting the flag under the lock keeps the wake-up from falling between the sleeper's
        // test and its wait.
        std::lock_guard<std::mutex> lock(s_cancelMutex);
        s_cancelRequested = true;
    }
    s_cancelSignal.notify_all();
    KIV_COMP_TRACE(kCopy, "Joining previous copy request (" + s_asyncCopy->name() + ")");
    if (!s_asyncCopy->join())
        compLog(kCopy, 3, "Can't join previous async copy");
    else
        KIV_COMP_TRACE(kCopy, "Joined previous copy request (" + s_asyncCopy->name() + ")");
    // Must come before copyRequest stores the new id, since s_copyClientID still names the
    // cancelled client here. The exchange clears the flag, so the message goes out once.
    if (s_jobCancelled.exchange(false))
        ClipboardEventHandler::sendCopyErrorEvent(s_copyClientID, kCancelledText);
    s_asyncCopy.reset();
    // Cleared only after the join: earlier, the old job could miss the cancel; left set, the next
    // job would stop before its first fragment.
    std::lock_guard<std::mutex> lock(s_cancelMutex);
    s_cancelRequested = false;
}

} // namespace

ClipboardEventHandler::ClipboardEventHandler(ClipboardHub& host) : m_event(*this)
{
    s_host.store(&host);
    s_iMaxCopySize.registerValue(2, false, false, nullptr);
    s_iMaxFragmentSize.registerValue(2, false, false, nullptr);
    s_iMaxCopyBandwith.registerValue(2, false, false, nullptr);
}

ClipboardEventHandler::~ClipboardEventHandler()
{
    // The job keeps its own copy of the hub pointer, so it has to end before the hub may go away;
    // clearing s_host alone would not stop it.
    joinCopyJob();
    s_host.store(nullptr);
}

int ClipboardEventHandler::liveCopyJobs()
{
    return s_liveJobs.load();
}

void ClipboardEventHandler::joinCopyJob()
{
    std::lock_guard<std::mutex> lock(s_copyServerJobMutex);
    if (!s_asyncCopy)
        return;
    // Waits for the whole job (no cancel): it may still be posting fragments.
    s_asyncCopy->join();
    s_asyncCopy.reset();
    s_jobCancelled.store(false);
}

int ClipboardEventHandler::handleFocus()
{
    return 0;
}

bool ClipboardEventHandler::copyRequest(const std::string& clientId, int, std::string&)
{
    std::lock_guard<std::mutex> lock(s_copyServerJobMutex);
    joinRunningJob();
    // The id has to be in place before the job exists, because the job reads it.
    s_copyClientID = clientId;
    s_asyncCopy = std::make_unique<KivAsyncJob>("CopyServerClipboard", &ClipboardEventHandler::copyServerClipboard);
    return true;
}

void ClipboardEventHandler::fragmentPlan(int64_t f, int64_t limit, int64_t& count, int64_t& size)
{
    if (f <= 0 || limit <= 0)
    {
        count = 0;
        size = limit;
        return;
    }
    // Both divisions round up, which evens out the fragments without passing the limit. For f = 9
    // and limit = 4, count is 12 / 4 = 3 and size is 11 / 3 = 3, giving 3, 3, 3 instead of 4, 4,
    // 1.
    count = (f + limit - 1) / limit;
    size = (f + count - 1) / count;
}

int64_t ClipboardEventHandler::interFragmentDelay(int64_t size, int64_t bandwidth)
{
    if (bandwidth <= 0 || size <= 0)
        return 0;
    // Rounding up keeps the rate at or below the limit: 1 character at 3000 a second gives 3999 /
    // 3000 = 1 ms, not 0.
    return (1000 * size + bandwidth - 1) / bandwidth;
}

bool ClipboardEventHandler::handleCopy(char*& buffer, int& length)
{
    KIV_COMP_DEBUG(kCopy, "Clipboard copy started");
    ClipboardHub* host = s_host.load();
    return host != nullptr && host->getClipboardBuffer(buffer, length);
}

bool ClipboardEventHandler::copyServerClipboard()
{
    // Counts through a local object so that every way out of the function, an exception included,
    // lowers the count again.
    struct LiveJob
    {
        LiveJob() { s_liveJobs.fetch_add(1); }
        ~LiveJob() { s_liveJobs.fetch_sub(1); }
        LiveJob(const LiveJob&) = delete;
        LiveJob& operator=(const LiveJob&) = delete;
    } live;
    const int maxSize = s_iMaxCopySize.get();
    const int fragmentLimit = s_iMaxFragmentSize.get();
    const int bandwidth = s_iMaxCopyBandwith.get();
    if (!s_first.exchange(true))
        KIV_COMP_DEBUG(kCopy, "Server copy: Max size " + std::to_string(maxSize) + ", max fragment size " +
                                  std::to_string(fragmentLimit) + ", max bandwidth " + std::to_string(bandwidth));
    KIV_COMP_TRACE(kCopy, "Starting copy request");
    char* buffer = nullptr;
    int length = 0;
    if (!handleCopy(buffer, length))
    {
        std::free(buffer);
        return false;
    }
    KIV_COMP_TRACE(kCopy, "Copy succeeded");
    // A text above the limit comes back as its length alone, unread.
    if (length > maxSize || (length > 0 && buffer == nullptr))
    {
        // The limit is compared with the raw byte count, before Base64 makes the text longer.
        sendCopyErrorEvent(s_copyClientID, "Server is not configured to copy " + bitrateToString(length, false) +
                                               " bytes.  Max. " + bitrateToString(maxSize, false) +
                                               " bytes allowed to be copied.");
        std::free(buffer);
        return false;
    }
    // Events receive this shared string with an offset and a length, so no fragment is copied
    // here.
    auto text = std::make_shared<const std::string>(base64(buffer, buffer != nullptr ? length : 0));
    std::free(buffer);
    int64_t count = 0;
    int64_t size = 0;
    fragmentPlan(static_cast<int64_t>(text->size()), fragmentLimit, count, size);
    const int64_t delay = interFragmentDelay(size, bandwidth);
    KIV_COMP_DEBUG(kCopy, "Copy: Creating " + std::to_string(count) + " fragments, size " + std::to_string(size) +
                              ", inter frag delay " + std::to_string(delay));
    ClipboardHub* host = s_host.load();
    int64_t offset = 0;
    for (int64_t number = 1; number <= count; ++number)
    {
        // Cancel is tested before the client check: a cancelled job leaves a flag for its joiner
        // to report, a departed client gets nothing.
        if (cancelRequested())
        {
            s_jobCancelled.store(true);
            return false;
        }
        if (clientGone(host, s_copyClientID))
        {
            KIV_COMP_DEBUG(kCopy, s_copyClientID + ": Copy ended, the client has left");
            return false;
        }
        const int64_t left = static_cast<int64_t>(text->size()) - offset;
        // The last fragment takes the rest: 10 characters at size 4 go out as 4, 4, 2 from offsets
        // 0, 4, 8.
        const int64_t fragment = size < left ? size : left;
        if (host != nullptr)
            host->postToServer(new ServerCopyDataEvent(s_copyClientID, text, static_cast<int32_t>(fragment),
                                                       static_cast<int32_t>(offset), static_cast<int32_t>(number),
                                                       static_cast<int32_t>(count), KvlCSCom::KIV_DATA_FORMAT_BASE64));
        offset += fragment;
        // There is no sleep after the last fragment, so a copy that has posted everything is not
        // reported as cancelled.
        if (number < count && !paceOrCancel(delay, host, s_copyClientID))
        {
            s_jobCancelled.store(true);
            return false;
        }
    }
    return true;
}

void ClipboardEventHandler::sendCopyErrorEvent(const std::string& clientId, std::string text)
{
    ClipboardHub* host = s_host.load();
    if (host == nullptr)
        return;
    KivMessage message(KvlCSCom::SVR_COPY_ERROR);
    message.addField(KvlCSCom::KIV_SVR_CPY_ERR_TEXT, text);
    host->postCopyError(clientId, message);
}

} // namespace kiv
