#include "OSXQuartzVideoScraperThread.h"

#include "EncodeVideoFrameEvent.h"
#include "KivLibAv.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"
#include "NativeCursorOverlay.h"
#include "NativeVideoScraper.h"
#include "NativeVideoSource.h"
#include "ScreenCapture.h"
#include "VideoFrame.h"
#include "VideoHub.h"

#include <Poco/Thread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#define KIV_CP_FILE 96

namespace kiv {

OSXQuartzVideoScraperThread::OSXQuartzVideoScraperThread(NativeVideoSource* source, VideoQualitySpec* spec,
                                                         MacOSDisplayEntry* display, NativeVideoScraper* scraper)
    : NativeVideoConfigData(spec, display), m_source(source), m_scraper(scraper)
{
    m_id = source != nullptr ? "VS:" + source->vsNumber() + " (Scraper)" : std::string("OSXQuartzVideoScraperThread");
}

OSXQuartzVideoScraperThread::~OSXQuartzVideoScraperThread() = default;

unsigned long OSXQuartzVideoScraperThread::framePeriod() const
{
    // A frame rate of 0 (a client's unclamped spec) paces at one frame a second.
    const unsigned int rate = m_frameRate.load();
    return static_cast<unsigned long>(1000.0 / (rate == 0 ? 1 : rate) + 0.5);
}

std::chrono::microseconds OSXQuartzVideoScraperThread::capturePeriod() const
{
    const unsigned int rate = m_frameRate.load();
    return std::chrono::microseconds(1000000 / (rate == 0 ? 1 : rate));
}

bool OSXQuartzVideoScraperThread::configure(VideoQualitySpec* spec)
{
    const bool result = NativeVideoConfigData::configure(spec);
    KIV_DEBUG(id() + ": configure, version " + std::to_string(m_configVersion.load()) + ", ft " +
              std::to_string(framePeriod()));
    return result;
}

void OSXQuartzVideoScraperThread::work()
{
    KIV_DEBUG(id() + ": Started, initially " + std::to_string(framePeriod()) + "ms per frame");
    {
        BaseEvent* event = nullptr;
        std::size_t remaining = 0;
        while (m_eventQueue.takeFront(event, remaining))
        {
            if (event != nullptr)
                event->release();
            m_eventQueue.tryWaitSignal(1);
        }
    }
    // The connection to the window system belongs to this thread.
    m_capture = ScreenCapture::create();
    // Paced in microseconds: whole milliseconds would make 60 frames/s a
    // period of 17 ms, 58.8 frames/s at best.
    using Clock = std::chrono::steady_clock;
    Clock::time_point due = Clock::now() + capturePeriod();
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        if (m_source->activeConnectedClients() == 0)
        {
            Poco::Thread::sleep(50);
            continue;
        }
        const unsigned long unchangedBefore = m_capture != nullptr ? m_capture->unchangedCaptures() : 0;
        VideoFrame* frame = scrapeAndProcessFrame();
        const bool unchanged = m_capture != nullptr && m_capture->unchangedCaptures() != unchangedBefore;
        if (frame->m_status != VideoFrame::FS_OK)
        {
            m_scraper->addFrame(frame);
            continue;
        }
        auto* event = new EncodeVideoFrameEvent(frame, m_configVersion.load());
        if (BaseEvent* older = m_colorConvEventThread->addSingleEvent(event))
        {
            KIV_DEBUG(id() + ": ColorConv slow, dropped frames");
            auto* dropped = static_cast<EncodeVideoFrameEvent*>(older);
            if (dropped->m_frame != nullptr)
                dropped->m_frame->release();
            older->release();
        }
        const auto step = capturePeriod();
        // A screen that stood still is taken again as soon as it changes,
        // not at the next tick: what a key press or a click draws goes out
        // at once. The ticks start again from there.
        if (unchanged && m_capture->waitForChange(due))
        {
            due = Clock::now() + step;
            continue;
        }
        if (Clock::now() < due)
            std::this_thread::sleep_until(due);
        due += step;
        const Clock::time_point now = Clock::now();
        // Missed periods are skipped, not made up.
        while (due + step < now)
            due += step;
    }
    m_capture.reset();
    m_cursorOverlay.reset();
    KIV_DEBUG(id() + ": Stopped and exited run");
}

VideoFrame* OSXQuartzVideoScraperThread::scrapeAndProcessFrame()
{
    KivScopedLock lock(&m_mutex);
    VideoFrame* frame = nullptr;
    if (captureScreen(frame))
        frame->m_captureTick = static_cast<long long>(getTickCount());
    return frame;
}

bool OSXQuartzVideoScraperThread::captureScreen(VideoFrame*& frame)
{
    // The source's own display, scaled to its output stream size.
    MacOSDisplayEntry* display = m_displayEntry;
    const unsigned int width = static_cast<unsigned int>(display->m_streamWidth);
    const unsigned int height = static_cast<unsigned int>(display->m_streamHeight);
    frame = new VideoFrame(static_cast<int>(width), static_cast<int>(height), 0);
    const ScreenRect area{display->xoffset(), display->yoffset(), static_cast<unsigned int>(display->width()),
                          static_cast<unsigned int>(display->height())};
    // The backend and the cursor's connection belong to the thread that
    // captures (work() makes the backend before its loop).
    if (m_capture == nullptr)
        m_capture = ScreenCapture::create();
    if (m_capture != nullptr && width > 0 && height > 0)
    {
        // The conversion reads a few bytes past the picture's last row.
        unsigned char* data = frame->allocatePictureBuffer(4UL * width * height);
        frame->setupPlanes(width, height, KIV_COLOR_BGRA);
        if (m_capture->capture(area, data, width, height))
        {
            // The screen picture holds no cursor: draw it in unless local-cursor
            // mode shows it on the client instead.
            if (VideoHub::capturingCursor())
            {
                if (m_cursorOverlay == nullptr)
                    m_cursorOverlay = std::make_unique<NativeCursorOverlay>();
                m_cursorOverlay->draw(area, data, width, height);
            }
            return true;
        }
    }
    KIV_DEBUG(id() + ": Frame capture error, err '" + std::strerror(errno) + "' (" +
              std::to_string(display->m_displayID) + ", " + std::to_string(display->m_displayID) + ")");
    frame->m_status = VideoFrame::FS_ERROR;
    return false;
}

} // namespace kiv
