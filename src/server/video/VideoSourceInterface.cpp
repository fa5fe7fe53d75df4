/*
 * Builds a video source of the requested type, wraps it in a handle and forwards session calls to
 * it. Two counts run side by side: m_refCount keeps the handle alive, while the source's own user
 * count decides whether calls reach it. After creation a caller therefore needs acquireVS() first,
 * because the forwarding calls do nothing while there are no users. A new quality spec takes two
 * steps, updateVQS() to store it and applyVQS() to put it into effect.
 */
#include "VideoSourceInterface.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "MacOSDisplayEntry.h"
#include "StreamVideoSourceH264.h"
#include "VideoHub.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"

#include <atomic>

namespace kiv {

namespace {

constexpr unsigned long long VS = KIV_COMP_VS;

// Stays null until a builder is registered; atomic, so registration and creation may happen on
// different threads.
std::atomic<NativeVideoSourceBuilder> s_nativeBuilder{nullptr};

} // namespace

KivMutex VideoSourceInterface::s_vsiEntityMutex;

void registerNativeVideoSourceBuilder(NativeVideoSourceBuilder builder)
{
    s_nativeBuilder.store(builder);
}

VideoSourceInterface* createVideoSourceInterface(VideoSourceTypes::VSType type, VideoQualitySpec& spec,
                                                 KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display)
{
    // The count starts at 1, so the single release() on each failure path below destroys the
    // handle.
    VideoSourceInterface* handle = new VideoSourceInterface();
    try
    {
        switch (static_cast<int>(type))
        {
        case VideoSourceTypes::StreamVideoSource:
            KIV_COMP_DEBUG(VS, display->m_label + ": Creating Stream VideoSource");
            handle->m_videoSource = new StreamVideoSourceH264(spec, streamSpec, display);
            break;
        case VideoSourceTypes::OSXQuartzVideoSource:
        {
            KIV_COMP_DEBUG(VS, display->m_label + ": Creating OSX Quartz VideoSource");
            NativeVideoSourceBuilder builder = s_nativeBuilder.load();
            if (builder != nullptr)
                handle->m_videoSource = builder(spec, streamSpec, display);
            break;
        }
        default:
            KivLogger::critical(display->m_label + ": Invalid AutoDetect VideoSource type, exiting ...");
            // Should this call return, the source is still null and the check below returns null.
            VideoHub::exit(-1, "Conf: Invalid AutoDetect VideoSource type");
        }
    }
    catch (...)
    {
        // The constructor threw before the assignment, so m_videoSource is null and the destructor
        // skips deleteVS().
        handle->release();
        throw;
    }
    if (handle->m_videoSource == nullptr)
    {
        handle->release();
        return nullptr;
    }
    handle->m_id = handle->m_videoSource->id() + " (IF)";
    return handle;
}

VideoSourceInterface::VideoSourceInterface() : m_videoSource(nullptr), m_refCount(1) {}

VideoSourceInterface::~VideoSourceInterface()
{
    KIV_COMP_TRACE(VS, m_id + ": Deleting");
    // Runs within release(), so s_vsiEntityMutex is still held during this call.
    if (m_videoSource != nullptr)
        VideoSourceFactory::deleteVS(m_videoSource);
    m_videoSource = nullptr;
}

void VideoSourceInterface::duplicate()
{
    KivScopedLock lock(&s_vsiEntityMutex);
    ++m_refCount;
}

void VideoSourceInterface::release()
{
    // The mutex must be static: the lock is released after "delete this", when a member mutex
    // would already be gone.
    KivScopedLock lock(&s_vsiEntityMutex);
    if (--m_refCount == 0)
        delete this;
}

int VideoSourceInterface::refCount()
{
    KivScopedLock lock(&s_vsiEntityMutex);
    return m_refCount;
}

std::string VideoSourceInterface::id()
{
    return m_id;
}

int VideoSourceInterface::useCount(bool logIfGone)
{
    // A null source and a source without users both give 0.
    const int count = m_videoSource != nullptr ? m_videoSource->users() : 0;
    if (count == 0 && logIfGone)
        KivLogger::error(m_id + ": VideoSource already deallocated");
    return count;
}

int VideoSourceInterface::acquireVS()
{
    // Tests only the pointer, not useCount(), since the first acquire starts from zero users.
    if (m_videoSource == nullptr)
    {
        KivLogger::error(m_id + ": VideoSource is deallocated");
        return 0;
    }
    const int count = m_videoSource->acquire();
    KIV_COMP_DEBUG(VS, m_id + ": Acquired VideoSource");
    return count;
}

int VideoSourceInterface::releaseVS()
{
    if (useCount(true) <= 0)
        return 0;
    const int count = m_videoSource->release();
    KIV_COMP_DEBUG(VS, m_id + ": Released VideoSource");
    return count;
}

bool VideoSourceInterface::updateVQS(VideoQualitySpec* spec)
{
    if (useCount(true) <= 0)
        return false;
    // A session's spec is held to what a source can run before the source
    // takes it.
    VideoQualitySpec limited = *spec;
    // Limits the copy, so the caller's spec stays as it was.
    limited.limitRequest(m_videoSource->display());
    if (m_videoSource->updateVSCaptureQualityData(limited))
    {
        m_videoSource->m_vqsChangePending = true;
        return true;
    }
    KIV_COMP_TRACE(VS, m_id + ": VQS unchanged");
    return false;
}

bool VideoSourceInterface::applyVQS()
{
    if (useCount(true) <= 0)
        return false;
    KIV_COMP_DEBUG(VS, m_id + ": Applying VQS");
    // Cleared before applying, so a change that arrives meanwhile sets the flag again and is not
    // lost.
    m_videoSource->m_vqsChangePending = false;
    return m_videoSource->applyVQSToVS();
}

bool VideoSourceInterface::doStart()
{
    if (useCount(true) <= 0)
        return false;
    // Held across the state check and play(), so two sessions cannot both see THREAD_CREATED and
    // start the source twice.
    KivScopedLock lock(&m_videoSource->controlMutex());
    const int state = m_videoSource->state();
    if (state != KivThread::THREAD_CREATED)
    {
        KIV_COMP_DEBUG(VS, m_id + ": VideoSource is already running (" + std::to_string(state) + ")");
    }
    else
    {
        KIV_COMP_DEBUG(VS, m_id + ": Starting VideoSource (" + std::to_string(refCount()) + ")");
        m_videoSource->play();
        KIV_COMP_DEBUG(VS, m_id + ": Started " + m_videoSource->vsIdAndState(true));
    }
    return (m_videoSource->state() & KivThread::THREAD_ACTIVE_MASK) != 0;
}

bool VideoSourceInterface::updateVideoSource(VideoSourceEvent event)
{
    if (useCount(true) <= 0)
        return false;
    // True here means that no restart was needed.
    if (!m_videoSource->heRequiresExternalRestart(event))
        return true;
    return m_videoSource->doRestart();
}

VideoQualitySpec VideoSourceInterface::getVQS()
{
    // The cast selects the KivMessage* constructor for the placeholder result.
    if (useCount(true) <= 0)
        return VideoQualitySpec(static_cast<KivMessage*>(nullptr));
    return m_videoSource->getVQS();
}

int VideoSourceInterface::getConfigVersion()
{
    // The version is the source's start count; -1 means no source in use.
    if (useCount(true) <= 0)
        return -1;
    return m_videoSource->startCount();
}

} // namespace kiv
