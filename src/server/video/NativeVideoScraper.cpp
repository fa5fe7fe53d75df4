/*
 * Passes captured frames from the producing threads to one consumer through a slot that holds a
 * single frame. addFrame replaces what is in the slot and wakes the consumer, and
 * getNextVideoFrame waits for a frame and takes it out. start and shutdown wrap the subclass's
 * thread control and flip m_shuttingDown, which decides whether arriving frames are kept.
 * m_frameMutex guards the slot and both flags.
 */
#include "NativeVideoScraper.h"

#include "KivLogger.h"
#include "VideoFrame.h"

namespace kiv {

NativeVideoScraper::NativeVideoScraper(NativeVideoSource* source, VideoQualitySpec*, MacOSDisplayEntry*)
    : m_source(source)
{
}

NativeVideoScraper::~NativeVideoScraper()
{
    if (m_latestFrame != nullptr)
        m_latestFrame->release();
}

bool NativeVideoScraper::configure(VideoQualitySpec* spec)
{
    KIV_TRACE(m_scraperId + ": Running configure");
    return doConfigure(spec);
}

bool NativeVideoScraper::start()
{
    KIV_TRACE(m_scraperId + ": Starting");
    if (scraperIsRunning())
    {
        KivLogger::error(m_scraperId + ": Thread is still running");
        return true;
    }
    {
        // Cleared before the threads start; otherwise addFrame would release their first frames.
        Poco::Mutex::ScopedLock lock(m_frameMutex);
        m_shuttingDown = false;
    }
    scraperStartThread();
    KIV_DEBUG(m_scraperId + ": Started");
    return true;
}

void NativeVideoScraper::addFrame(VideoFrame* frame)
{
    VideoFrame* replaced = nullptr;
    {
        Poco::Mutex::ScopedLock lock(m_frameMutex);
        if (m_shuttingDown)
        {
            replaced = frame;
        }
        else
        {
            // If A and then B arrive before the consumer returns, A is released and the consumer
            // gets B.
            replaced = m_latestFrame;
            m_latestFrame = frame;
            if (m_consumerWaiting)
            {
                m_consumerWaiting = false;
                m_frameAvailable.signal();
            }
        }
    }
    // Released after the lock is dropped, so freeing a frame does not hold up the consumer.
    if (replaced != nullptr)
        replaced->release();
}

VideoFrame* NativeVideoScraper::getNextVideoFrame()
{
    Poco::Mutex::ScopedLock lock(m_frameMutex);
    // A wake-up without a frame (shutdown) ends the wait; one with the slot
    // still empty for any other reason waits again.
    while (m_latestFrame == nullptr && !m_shuttingDown)
    {
        m_consumerWaiting = true;
        m_frameAvailable.wait(m_frameMutex);
    }
    m_consumerWaiting = false;
    // Ownership passes to the caller, and emptying the slot keeps the same frame from being
    // released here too.
    VideoFrame* frame = m_latestFrame;
    m_latestFrame = nullptr;
    return frame;
}

void NativeVideoScraper::shutdown()
{
    KIV_TRACE(m_scraperId + ": Shutdown");
    VideoFrame* left = nullptr;
    {
        Poco::Mutex::ScopedLock lock(m_frameMutex);
        // Marked before the threads are told to stop, so a frame they still deliver is released
        // instead of refilling the slot emptied below.
        m_shuttingDown = true;
    }
    scraperSetIsShuttingDown();
    doShutdown();
    {
        Poco::Mutex::ScopedLock lock(m_frameMutex);
        left = m_latestFrame;
        m_latestFrame = nullptr;
        if (m_consumerWaiting)
        {
            m_consumerWaiting = false;
            m_frameAvailable.signal();
        }
    }
    if (left != nullptr)
        left->release();
    KIV_TRACE(m_scraperId + ": Stopping");
    scraperStopThread();
    KIV_DEBUG(m_scraperId + ": Stopped");
}

} // namespace kiv
