/*
 * Hands out shared, reference-counted video sources, at most a configured number at a time, and
 * watches over those that run. The active list and its mutex tie the code together: acquiring,
 * releasing, looking up and monitoring all go through them. A source that is no longer wanted is
 * torn down and deleted on a job of its own, and finished jobs are joined later. One factory
 * thread, woken by monitor events, first checks the sources for stalls and then reaps those jobs.
 * The rest registers the settings, settles the largest allowed stream size and checks the displays
 * against it, so the size must be configured before that check.
 */
#include "VideoSourceFactory.h"

#include "DisplayAdapterEntry.h"
#include "DisplayConfig.h"
#include "DisplayMonitorThread.h"
#include "KivAsyncJob.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivEvent.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"
#include "StreamVideoSourceH264.h"
#include "VideoHub.h"
#include "VideoSource.h"
#include "VideoSourceTypes.h"

#include <Poco/Util/LayeredConfiguration.h>

#define KIV_CP_FILE 142

namespace kiv {

namespace {

constexpr unsigned long long VS = KIV_COMP_VS;

// Decides between error 96 and the plainer 94 or 95 when a request is refused. Encodings 9 and 24
// count whatever their colour format, encoding 6 only together with colour format 6.
bool isFullFidelity(const KivVideoStreamSpec& spec)
{
    return spec.encoding == 9 || spec.encoding == 24 || (spec.encoding == 6 && spec.colorFormat == 6);
}

// Compares display indexes, not pointers, so two entry objects with the same index count as one
// display. A null on either side is no match.
bool sameDisplay(VideoSource* source, MacOSDisplayEntry* display)
{
    return source != nullptr && display != nullptr && source->displayIndex() == display->m_displayIdx.load();
}

// The limit: the setting, with -2 meaning the current number of displays.
int sourceLimit()
{
    // Worked out at each call, so with -2 the limit follows the display count of the moment and
    // may drop below the number of active sources.
    const int configured = VideoSourceFactory::m_maxVideoSourceNumber.get();
    return configured == -2 ? DisplayConfig::getDisplayCount() : configured;
}

void refreshDisplayList()
{
    // Without a display monitor instance nothing is refreshed, and the callers check the entries
    // already known.
    if (DisplayMonitorThread::m_instance.load() != nullptr)
        DisplayMonitorThread::updateDisplayEntries();
}

} // namespace

// Null until the first monitor event creates the factory thread, and again after stopMonitor.
std::atomic<VideoSourceFactory*> VideoSourceFactory::m_monitorInstance{nullptr};
// Tick in milliseconds of the last monitor round; 0 means that none has run yet.
std::atomic<int64_t> VideoSourceFactory::m_lastTimeVSMonitored{0};
ConfigIntValue VideoSourceFactory::m_maxVideoSourceNumber("Server.MultiUser.MaxVideoSourceNumber", -2, -2, 64, 6, VS);
// Counted in monitor rounds without a checkpoint, which are at least a second apart.
ConfigIntValue VideoSourceFactory::m_vsRestartInactiveVSTimeout("Server.Video.InactiveRestartTimeout", 6, 5, 36, 6, VS);
ConfigIntValue VideoSourceFactory::m_maxAllowedWidth("Server.Video.MaxWidth", 2560, 120, 8192, 2, VS);
ConfigIntValue VideoSourceFactory::m_maxAllowedHeight("Server.Video.MaxHeight", 1440, 120, 8192, 2, VS);
// What happens when a display is too large: 0 ignore, 1 warn, 2 adjust the stream, 3 limit access,
// 4 terminate.
std::atomic<int> VideoSourceFactory::m_maxSceenSizeExceededAction{2};
// Newest source first. Read and changed only under the mutex below, which has to be recursive,
// because acquireVideoSource and releaseVS hold it while they call helpers that lock it again.
std::list<Poco::AutoPtr<VideoSourceInterface>> VideoSourceFactory::s_activeVideoSources;
KivMutex VideoSourceFactory::s_activeVideoSourcesListMutex;
// Owns the jobs: each stays here until cleanVSDeleteVSJob takes it off, joins it and deletes it.
std::list<KivAsyncParamJob*> VideoSourceFactory::s_vsCleanJobs;
KivMutex VideoSourceFactory::s_vsfVSDeleteListMutex;

namespace {

/// Deletion jobs taken off s_vsCleanJobs and not yet joined (under
/// s_vsfVSDeleteListMutex).
int s_reapingJobs = 0;

} // namespace

VideoSourceFactory::VideoSourceFactory()
{
    // The name is set before the start, so that the new thread finds it in place.
    m_id = "VSCtrl";
    startThread(-1);
}

VideoSourceFactory::~VideoSourceFactory() = default;

// Acquire and release.

Poco::AutoPtr<VideoSourceInterface> VideoSourceFactory::acquireVideoSource(VideoQualitySpec spec, bool shareRunning,
                                                                           MacOSDisplayEntry* display, int& errorCode)
{
    // Success returns a handle with a user already counted and leaves errorCode at 0. Otherwise
    // the result is null with 93 (display missing or unable to encode this), 92 (nothing matching
    // runs though there is room, or creation failed), 94 (limit reached), 95 (display already
    // served) or 96 (refused while the display runs a full-fidelity stream and the request is not
    // one).
    errorCode = 0;
    // Copied before limitRequest works on the spec, so the lookups and the new source use the
    // stream spec as it was asked for.
    const KivVideoStreamSpec s = spec.m_streamSpec;
    if (display == nullptr || !display->supportsEncoding(s))
    {
        KIV_COMP_DEBUG(VS, "Display does not support " + s.toString(false));
        errorCode = 93;
        return nullptr;
    }
    // Every spec that reaches a source is held within what it can run.
    spec.limitRequest(display);
    // A new source is built without the list's lock (a stream source asks the
    // encoder for its capture devices); the checks are made again before it
    // joins the list, and a source that lost its place meanwhile is dropped.
    Poco::AutoPtr<VideoSourceInterface> created;
    // Two passes at most. With shareRunning the first pass returns in every case. Without it, the
    // first pass finds created null and builds the source below, and the second repeats the checks
    // and either lists that source or returns null, which drops it.
    for (;;)
    {
        {
            // Finding a source and counting the new user happen under one hold of the lock. As
            // releaseVS takes the same lock, a source cannot be unlinked between the two steps.
            KivScopedLock lock(&s_activeVideoSourcesListMutex);
            const int limit = sourceLimit();
            const int active = static_cast<int>(s_activeVideoSources.size());
            if (shareRunning)
            {
                // Matches on display and stream spec alone. A viewer that joins gets the stream at
                // the size and rate it already has.
                Poco::AutoPtr<VideoSourceInterface> running = lookupVSBySpec(spec, s, display);
                if (!running.isNull())
                {
                    running->acquireVS();
                    KIV_COMP_DEBUG(VS, "VSF: Aquired running VS " + running->videoSource()->vsIdAndState(true));
                    return running;
                }
                if (active >= limit)
                {
                    Poco::AutoPtr<VideoSourceInterface> best = lookupBestMatchingVSbySpec(spec, s, display);
                    if (!best.isNull())
                    {
                        best->acquireVS();
                        return best;
                    }
                    KIV_COMP_DEBUG(VS, "Requested display " + std::to_string(display->m_displayIdx) + ": " + " " +
                                           s.toString(false));
                    logActiveVideoSources();
                    std::string running;
                    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
                        running += " [display " + std::to_string(handle->videoSource()->displayIndex()) + " " +
                                   handle->videoSource()->getVQS().m_streamSpec.toString(false) + "]";
                    KivLogger::information("No available video sources at the moment: " + std::to_string(limit) +
                                           " active sources; asked display " +
                                           std::to_string(display->m_displayIdx.load()) + " " + s.toString(false) +
                                           ", running" + running);
                    errorCode = 94;
                    return nullptr;
                }
                // There is still room, so 92 differs from 94: a call without shareRunning may
                // succeed where this one did not.
                errorCode = 92;
                return nullptr;
            }
            if (active >= limit)
            {
                errorCode = 94;
                KivVideoStreamSpec found;
                // Steps through list positions to see whether this display runs a full-fidelity
                // stream. With sources for displays 0 and 1 in that order and display 1 asked for,
                // from 0 and from 1 both find the second source and from 2 finds none, which ends
                // the loop. Seeing a source twice does no harm, as it can only set 96 again.
                for (int from = 0; from < limit && lookupEncodingOnDisplay(found, from, display); ++from)
                {
                    if (isFullFidelity(found) && !isFullFidelity(s))
                        errorCode = 96;
                }
                return nullptr;
            }
            // Even below the limit a display gets no second source. This is tested before the
            // created source is listed, since another thread may have listed one for the same
            // display while the lock was free.
            for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
            {
                VideoSource* source = handle->videoSource();
                if (sameDisplay(source, display))
                {
                    errorCode = isFullFidelity(source->getVQS().m_streamSpec) && !isFullFidelity(s) ? 96 : 95;
                    return nullptr;
                }
            }
            if (!created.isNull())
            {
                // The user is counted before the source is listed, so nobody finds it in the list
                // with a count of zero.
                created->acquireVS();
                addVSToList(created);
                KIV_COMP_DEBUG(VS, "Initialized and acquired VS " + created->videoSource()->vsIdAndState(true) +
                                       ", rc " + std::to_string(created->refCount()));
                return created;
            }
        }
        // Runs with the lock released, so other threads can acquire and release sources while this
        // one is built.
        const VideoSourceTypes::VSType type = DisplayAdapterEntry::getCurrentVideoSourceType(&spec, display);
        KivVideoStreamSpec streamSpec = s;
        created = createVideoSourceInterface(type, spec, streamSpec, display);
        if (created.isNull())
        {
            errorCode = 92;
            return nullptr;
        }
    }
}

// Gives back one user and unlinks the source when that was the last one or enforce is set. With
// two users the first release leaves 1 and returns early, the caller's handle still set; the
// second leaves 0, unlinks the source and clears the handle.
void VideoSourceFactory::releaseVS(std::string who, Poco::AutoPtr<VideoSourceInterface>& handle, bool enforce)
{
    if (handle.isNull())
        return;
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    VideoSource* source = handle->videoSource();
    // Taken now because the last log line needs it after the handle has been cleared.
    const std::string text = source != nullptr ? source->vsIdAndState(false) : handle->id();
    const int remaining = handle->releaseVS();
    if (remaining > 0 && !enforce)
    {
        KIV_COMP_DEBUG(VS, "VSF: " + who + " release " + text + ", still " + std::to_string(remaining) +
                               " clients connected");
        return;
    }
    if (remaining > 0)
        KIV_COMP_DEBUG(VS, "VSF: " + who + " enforcing release of " + text);
    else
        KIV_COMP_DEBUG(VS, "VSF: " + who + " releasing " + text);
    // Drops the list's reference, and the next line the caller's. The interface lives on only
    // while some other AutoPtr holds it.
    removeVSFromList(handle, enforce);
    handle = nullptr;
    KIV_COMP_DEBUG(VS, "VSF (" + text + "): " + "Released + Unlinked");
}

// Lookups.

Poco::AutoPtr<VideoSourceInterface> VideoSourceFactory::lookupVSBySpec(VideoQualitySpec, KivVideoStreamSpec streamSpec,
                                                                       MacOSDisplayEntry* display)
{
    // The quality spec plays no part: a request for 60 frames a second matches a source running at
    // 30 if display and stream spec agree.
    return lookupVSByDisplay(streamSpec, display);
}

Poco::AutoPtr<VideoSourceInterface> VideoSourceFactory::lookupVSByDisplay(KivVideoStreamSpec streamSpec,
                                                                          MacOSDisplayEntry* display)
{
    // The handle returned has no user counted for it. A caller that means to keep the source must
    // call acquireVS before it lets go of the list's lock, as acquireVideoSource does.
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        VideoSource* source = handle->videoSource();
        // getVQS takes the source's session lock while the list's lock is held. Code that holds a
        // session lock must therefore not ask for the list's lock, or the two could deadlock.
        if (sameDisplay(source, display) && source->getVQS().m_streamSpec == streamSpec)
            return handle;
    }
    return nullptr;
}

// Looks at the index alone, whatever the stream spec. With several sources on one display the
// newest is returned, as new ones join at the front.
Poco::AutoPtr<VideoSourceInterface> VideoSourceFactory::lookupVSByDisplayIdx(int displayIndex)
{
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        VideoSource* source = handle->videoSource();
        if (source != nullptr && source->displayIndex() == displayIndex)
            return handle;
    }
    return nullptr;
}

// Wants the same display, output size and stream spec, and a frame rate that differs by 1 to 399.
// The loop does not stop at a match, so the one nearest the end of the list, listed longest, is
// returned and not the one closest in rate.
Poco::AutoPtr<VideoSourceInterface> VideoSourceFactory::lookupBestMatchingVSbySpec(VideoQualitySpec spec,
                                                                                   KivVideoStreamSpec streamSpec,
                                                                                   MacOSDisplayEntry* display)
{
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    Poco::AutoPtr<VideoSourceInterface> best;
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        VideoSource* source = handle->videoSource();
        if (!sameDisplay(source, display))
            continue;
        const VideoQualitySpec running = handle->getVQS();
        // Both rates are widened to signed 64 bits before the subtraction, so 30 against 60 gives
        // -30 and a distance of 30 instead of wrapping around.
        const long long difference =
            static_cast<long long>(running.m_frameRate) - static_cast<long long>(spec.m_frameRate);
        const long long distance = difference < 0 ? -difference : difference;
        if (running.m_outputWidth == spec.m_outputWidth && running.m_outputHeight == spec.m_outputHeight &&
            running.m_streamSpec == streamSpec && distance >= 1 && distance <= 399)
            best = handle;
    }
    return best;
}

// Finds the first source on the display at list position from or later. When there is none,
// streamSpec keeps the value it came with.
bool VideoSourceFactory::lookupEncodingOnDisplay(KivVideoStreamSpec& streamSpec, int from, MacOSDisplayEntry* display)
{
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    int position = 0;
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        VideoSource* source = handle->videoSource();
        // The position is counted up for sources of other displays too, so from is an index into
        // the whole list.
        if (position++ >= from && sameDisplay(source, display))
        {
            streamSpec = source->getVQS().m_streamSpec;
            return true;
        }
    }
    return false;
}

// Adding at the front keeps the list newest first, which decides what the lookups return when
// several sources match.
void VideoSourceFactory::addVSToList(Poco::AutoPtr<VideoSourceInterface> handle)
{
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    s_activeVideoSources.push_front(handle);
}

// Takes the handle by value, so the interface outlives the removal of its list entry until this
// call returns. Users still counted stop the removal unless enforce is set.
void VideoSourceFactory::removeVSFromList(Poco::AutoPtr<VideoSourceInterface> handle, bool enforce)
{
    if (handle.isNull())
        return;
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    VideoSource* source = handle->videoSource();
    const std::string id = source != nullptr ? source->id() : handle->id();
    KIV_COMP_DEBUG(VS, "VSF (" + id + "): " + "Unlinking VS");
    const int count = handle->useCount(false);
    if (count > 0)
    {
        if (!enforce)
        {
            KIV_COMP_DEBUG(VS, "VSF (" + id + "): " + "VS still in use, " + std::to_string(count) +
                                   " client(s) still connected");
            return;
        }
        KIV_COMP_DEBUG(VS, "VSF (" + id + "): " + "Releasing VS, which is still in use, " + std::to_string(count) +
                               " client(s) connected");
    }
    for (auto it = s_activeVideoSources.begin(); it != s_activeVideoSources.end(); ++it)
    {
        // Compares the sources behind the handles, so another handle to the same source finds the
        // entry as well. The loop must end after the erase, which makes the iterator invalid.
        if ((*it)->videoSource() == source)
        {
            s_activeVideoSources.erase(it);
            break;
        }
    }
}

void VideoSourceFactory::lockVideoSources()
{
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        // Marks only what is listed now; a source created later starts with the mark clear.
        if (handle->videoSource() != nullptr)
            handle->videoSource()->m_locked = true;
    }
}

void VideoSourceFactory::logActiveVideoSources()
{
    // Tested before the lock, so that nothing waits for the list when debug output is off.
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    KivLogger::debug("Active VideoSources:");
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        VideoSource* source = handle->videoSource();
        if (source != nullptr)
            KivLogger::debug("Display " + std::to_string(source->displayIndex()) + ": " + "VS:" + source->vsNumber() +
                             " " + source->getVQS().m_streamSpec.toString(false));
    }
}

int VideoSourceFactory::activeVideoSourceCount()
{
    KivScopedLock lock(&s_activeVideoSourcesListMutex);
    return static_cast<int>(s_activeVideoSources.size());
}

// Deferred deletion.

void VideoSourceFactory::deleteVS(VideoSource* source)
{
    // Hands ownership of the source to the job, so the caller must not use it afterwards. The job
    // is made and listed under one hold of the lock, which keeps the reaping and the counting from
    // missing it.
    KivScopedLock lock(&s_vsfVSDeleteListMutex);
    s_vsCleanJobs.push_back(new KivAsyncParamJob(source->id() + " DEL", &VideoSourceFactory::deleteVSJob, source));
}

bool VideoSourceFactory::deleteVSJob(void* parameter)
{
    auto* source = static_cast<VideoSource*>(parameter);
    // A copy, because the last log line needs the name once the source is gone.
    const std::string id = source->id();
    KIV_COMP_TRACE(VS, "VSF: Deleting " + id);
    // Has to come before the delete: teardown joins the source's thread, which would otherwise
    // still be running on a destroyed object.
    source->teardown();
    KIV_COMP_DEBUG(VS, "VSF: Teardown " + id);
    delete source;
    KIV_COMP_DEBUG(VS, "VSF: Deleted " + id);
    return true;
}

void VideoSourceFactory::cleanVSDeleteVSJob()
{
    // Finished jobs are taken off the list under its lock and joined without it.
    std::list<KivAsyncParamJob*> finished;
    {
        KivScopedLock lock(&s_vsfVSDeleteListMutex);
        for (auto it = s_vsCleanJobs.begin(); it != s_vsCleanJobs.end();)
        {
            // A job that is still at work stays listed and is looked at again in the next round,
            // so the joins below do not wait for a whole teardown.
            if (((*it)->state() & THREAD_STOPPING_MASK) != 0)
            {
                finished.push_back(*it);
                it = s_vsCleanJobs.erase(it);
            }
            else
            {
                ++it;
            }
        }
        // Counted under the same hold of the lock that took the jobs off the list, so the pending
        // number does not dip. With three jobs of which two have finished, it stays at 1 + 2 = 3
        // and drops to 1 as they are deleted.
        s_reapingJobs += static_cast<int>(finished.size());
    }
    for (KivAsyncParamJob* job : finished)
    {
        // The thread may still be on its way out, so the job must not be deleted before the join.
        job->join();
        delete job;
        KivScopedLock lock(&s_vsfVSDeleteListMutex);
        --s_reapingJobs;
    }
}

int VideoSourceFactory::pendingDeleteJobCount()
{
    KivScopedLock lock(&s_vsfVSDeleteListMutex);
    // Jobs being joined count until they are gone.
    return static_cast<int>(s_vsCleanJobs.size()) + s_reapingJobs;
}

// The factory thread and its monitor.

void VideoSourceFactory::sendMonitorEvent()
{
    VideoSourceFactory* monitor = m_monitorInstance.load();
    // The thread is started by the first event, and anew by the first one after stopMonitor has
    // cleared the pointer.
    if (monitor == nullptr)
    {
        monitor = new VideoSourceFactory();
        m_monitorInstance.store(monitor);
    }
    // The event is only queued here; the checks run on the factory thread, in work().
    monitor->addEvent(new ClientInternalEvent(KivEvent::Evt_MonitorComponents, -1));
}

void VideoSourceFactory::stopMonitor()
{
    // The exchange gives the pointer to one caller only, so a repeated call finds null and does
    // not delete twice. The thread is stopped before its object goes.
    VideoSourceFactory* monitor = m_monitorInstance.exchange(nullptr);
    if (monitor == nullptr)
        return;
    monitor->stopThread();
    delete monitor;
}

void VideoSourceFactory::work()
{
    // The thread can get here while its state is still THREAD_STARTING; accepting only
    // THREAD_RUNNING could end it at once.
    while (state() == THREAD_RUNNING || state() == THREAD_STARTING)
    {
        KIV_CHECKPOINT(this);
        BaseEvent* taken = takeEvent();
        if (taken == nullptr)
            break;
        // An event of another kind gives null here and is logged without its text. It is released
        // below like the expected ones.
        auto* event = dynamic_cast<BaseInternalEvent*>(taken);
        if (event != nullptr && event->eventType() == KivEvent::Evt_MonitorComponents)
        {
            monitorVideoSources();
            cleanVSDeleteVSJob();
        }
        else
        {
            KivLogger::error(id() + ": Unexpected event " + (event != nullptr ? event->toString() : std::string()));
        }
        taken->release();
    }
}

void VideoSourceFactory::monitorVideoSources()
{
    const auto now = static_cast<int64_t>(getTickCount());
    // Lets the first call through: at tick 5000 the last time becomes 3999, and 5000 is not below
    // 4999. A call at 5600 then returns early, and one at 6000 runs.
    if (m_lastTimeVSMonitored.load() == 0)
        m_lastTimeVSMonitored = now - 1001;
    if (now < m_lastTimeVSMonitored.load() + 1000)
        return;
    m_lastTimeVSMonitored = now;
    // This lock may come back not held, so that the monitor skips a round when an acquire or
    // release keeps the list busy. The time is already noted, so the next try is a second away,
    // and the stall counts stay as they are.
    KivScopedLock lock(&s_activeVideoSourcesListMutex, 1);
    if (!lock.held())
    {
        KIV_COMP_DEBUG(VS, id() + ": Not monitoring VideoSources, list busy");
        return;
    }
    if (s_activeVideoSources.empty())
        return;
    KIV_COMP_TRACE(VS, id() + ": Monitoring VideoSources");
    const int timeout = m_vsRestartInactiveVSTimeout.get();
    for (Poco::AutoPtr<VideoSourceInterface>& handle : s_activeVideoSources)
    {
        VideoSource* source = handle->videoSource();
        // While a quality change is pending, the source is not judged and its counts stay
        // untouched.
        if (source == nullptr || source->m_vqsChangePending)
            continue;
        // Goes by frames, not checkpoints, so it can warn about a source whose loop is still
        // turning over.
        source->warnIfEncoderSilent(static_cast<uint64_t>(now));
        const uint64_t counter = source->cpCount();
        // Swaps in the new count and gets that of the previous round. Done before the test for
        // viewers, so that an idle source has a recent count to compare with once it is watched
        // again.
        const uint64_t seen = source->m_cpLastSeen.exchange(counter);
        // A source that nobody watches may wait for a frame that its capture
        // no longer makes (every viewer stopped or hid its stream): it is
        // idle, not stalled, and its count starts afresh once it is watched.
        if (source->activeConnectedClients() == 0)
        {
            source->m_stallCount = 0;
            continue;
        }
        if (counter != seen)
        {
            source->m_stallCount = 0;
            continue;
        }
        // With a timeout of 6, the first six silent rounds see 0 to 5 here and go on. The seventh
        // sees 6 and reports 7 seconds. The count then starts again, so a lasting stall is
        // reported every seventh round.
        const int missed = source->m_stallCount.load();
        source->m_stallCount = missed + 1;
        if (missed < timeout)
            continue;
        KIV_COMP_DEBUG(VS, source->id() + ": Missed VideoSource status updates, last update " +
                               std::to_string(missed + 1) + " intervals ago");
        KivLogger::warning(source->id() + ": VideoSource currently not responding, last time active " +
                           std::to_string(missed + 1) + " seconds ago");
        // Fewer than two frames handed out counts as a source that did not start, more as one that
        // got stuck. Only a report goes out; nothing is restarted here.
        VideoHub::reportVideoSource(source->framesDistributed() < 2 ? KivEvent::VS_ErrorNotStarting
                                                                    : KivEvent::VS_ErrorBlocked,
                                    source->id(), source->displayIndex());
        source->m_stallCount = 0;
    }
}

// Settings and start-up.

int VideoSourceFactory::maxVideoSourceNumber()
{
    return sourceLimit();
}

void VideoSourceFactory::configureInstance()
{
    m_vsRestartInactiveVSTimeout.registerValue(2, true, false, nullptr);
    if (m_vsRestartInactiveVSTimeout.get() != 6)
        KIV_COMP_DEBUG(VS,
                       "Setting videosource restart interval to " + std::to_string(m_vsRestartInactiveVSTimeout.get()));
    m_maxVideoSourceNumber.registerValue(2, true, false, nullptr);
    m_maxAllowedWidth.registerValue(1, true, false, nullptr);
    m_maxAllowedHeight.registerValue(1, true, false, nullptr);
    StreamVideoSourceH264::configureInstance();
    VideoSource::configureInstance();
}

bool VideoSourceFactory::configureVideoSourceFactory()
{
    m_maxVideoSourceNumber.registerValue(2, true, false, nullptr);
    logSettings();
    // Refreshed first, so that the check sees current sizes. At start-up the check gives false for
    // a display above the limit under every action but 0.
    refreshDisplayList();
    return checkSystemResolution(true);
}

void VideoSourceFactory::logSettings()
{
    const int limit = sourceLimit();
    if (m_maxVideoSourceNumber.get() != -2)
        KIV_COMP_DEBUG(VS, "MaxVideoSourceNumber set to " + std::to_string(limit));
}

bool VideoSourceFactory::logVideoDrivers()
{
    const bool encoderFound = StreamVideoSourceH264::configureEncoderParameter();
    VideoSource::doLogAdapters();
    if (encoderFound)
        return true;
    // A missing encoder is a failure only when the configuration selects the stream source;
    // otherwise the result is still true.
    if (streamVideoSourceSelected())
    {
        KivLogger::critical("Can't find StreamVideoSource capture interfaces, please check setup ...");
        return false;
    }
    KivLogger::notice("StreamVideoSource disabled");
    return true;
}

bool VideoSourceFactory::streamVideoSourceSelected()
{
    return getConfigVideoSourceType() == VideoSourceTypes::StreamVideoSourceString;
}

// Maximum stream size and screen-size checks.

bool VideoSourceFactory::configureScreenSize()
{
    int width = m_maxAllowedWidth.get();
    int height = m_maxAllowedHeight.get();
    // Keeps the longer side as the width: 1080x1920 becomes 1920x1080. The settings themselves are
    // changed, so later readers see the swapped values.
    if (width < height)
    {
        KIV_COMP_DEBUG(VS, "Swapping max. Width (" + std::to_string(width) + ") and max. Height (" +
                               std::to_string(height) + ")");
        m_maxAllowedWidth.m_value.store(height);
        m_maxAllowedHeight.m_value.store(width);
        std::swap(width, height);
    }
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    m_maxSceenSizeExceededAction =
        base != nullptr ? base->m_config.getInt("Server.Video.ScreenSizeExceededAction", 2) : 2;
    const int action = m_maxSceenSizeExceededAction.load();
    KIV_COMP_DEBUG(VS, "MaxWidth x MaxHeight = " + std::to_string(width) + "x" + std::to_string(height));
    if (width > 2560)
        KivLogger::warning("Max width (" + std::to_string(width) + ") is higher than the recommended value (" +
                           std::to_string(2560) + ").");
    if (height > 1440)
        KivLogger::warning("Max height (" + std::to_string(height) + ") is higher than the recommended value (" +
                           std::to_string(1440) + ").");
    // Only action 2 goes on to the rounding below; the others keep the limits as configured.
    if (action != 2)
    {
        const char* word = nullptr;
        switch (action)
        {
        case 0:
            word = "ignore";
            break;
        case 1:
            word = "warn";
            break;
        case 3:
            word = "limit access";
            break;
        case 4:
            word = "terminate";
            break;
        // An unlisted value is kept without a warning.
        default:
            break;
        }
        if (word != nullptr)
            KivLogger::warning(std::string("Screen size exceeded action is set to ") + "\"" + word + "\"" + " (" +
                               std::to_string(action) + ").");
        return true;
    }
    if (width % 16 != 0)
    {
        // Integer division rounds down, so the result stays within the configured maximum: 1366
        // becomes 85 * 16 = 1360.
        width = width / 16 * 16;
        m_maxAllowedWidth.m_value.store(width);
        KivLogger::warning("Max width must be a multiple of " + std::to_string(16) + ".  Setting value to " +
                           std::to_string(width) + ".");
    }
    if (height % 4 != 0)
    {
        // Rounded down likewise, to a multiple of 4: 1050 becomes 262 * 4 = 1048.
        height = height / 4 * 4;
        m_maxAllowedHeight.m_value.store(height);
        KivLogger::warning("Max height must be a multiple of " + std::to_string(4) + ".  Setting value to " +
                           std::to_string(height) + ".");
    }
    return true;
}

// At start-up, false means that some display is above the limit. Later, only action 4 gives false,
// and ending the server is left to the caller.
bool VideoSourceFactory::checkSystemResolution(bool atStartup)
{
    const int action = m_maxSceenSizeExceededAction.load();
    if (action == 0)
        return true;
    // The limit is an area, not a bound on each side. With 2560x1440 it is 3,686,400 pixels: a
    // 3000x1200 display passes with 3,600,000, a 3440x1440 one does not with 4,953,600.
    const int32_t limit = m_maxAllowedWidth.get() * m_maxAllowedHeight.get();
    bool above = false;
    for (int index = 0;; ++index)
    {
        MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(index, nullptr);
        // The first index without a display ends the loop, so the indexes have to run from 0
        // without a gap.
        if (display == nullptr)
            break;
        const int w = display->width();
        const int h = display->height();
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const int32_t pixels = static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(h));
        if (pixels <= limit)
        {
            KIV_COMP_TRACE(VS, "Resolution of display " + std::to_string(index) + " " + size + " supported");
            continue;
        }
        KivLogger::warning("Resolution of display " + std::to_string(index) + " " + size + " unsupported");
        above = true;
        const std::string stream =
            std::to_string(display->m_streamWidth) + "x" + std::to_string(display->m_streamHeight);
        switch (action)
        {
        case 1:
            // Returns at the first display that is too large; those after it are not checked,
            // unlike with actions 2 and 3.
            return !atStartup;
        case 2:
            KivLogger::warning("Adjusted display " + std::to_string(index) + " output stream to " + stream);
            break;
        case 3:
            // Access is limited once and not again at each later check while the display stays too
            // large.
            if (!atStartup && !VideoHub::isAccessLimited(false))
            {
                KivLogger::warning("Resolution of display " + std::to_string(index) + "  " + stream +
                                   " unsupported, disabling access to server");
                VideoHub::limitAccess(false);
            }
            break;
        case 4:
            if (!atStartup)
            {
                KivLogger::fatal("Server will exit now ...");
                return false;
            }
            break;
        default:
            break;
        }
    }
    if (above)
        return !atStartup;
    // Reached only when all displays fit, so access comes back after the last oversized one has
    // gone or shrunk.
    if (action == 3 && !atStartup && VideoHub::isAccessLimited(false))
    {
        KivLogger::information("All found resolutions supported, enabling access to server");
        VideoHub::unlimitAccess(false);
    }
    return true;
}

bool VideoSourceFactory::readSystemScreenSize()
{
    // The run-time counterpart of the start-up check: sizes are read afresh, and action 3 may now
    // limit or restore access.
    refreshDisplayList();
    return checkSystemResolution(false);
}

} // namespace kiv
