/*
 * Runs a video source as a chain of scraper and encoder. doSetup configures both from a copy of
 * the quality settings and starts the scraper; getNextVideoFrame then pulls converted frames,
 * encodes them and answers with an encoded frame, an error marker or a size-change marker. The
 * stop, cleanup and teardown paths all go through shutdownScraper, which also wakes a thread
 * waiting for a frame. m_mutex and m_scraperShutdowns keep a setup from starting capture while a
 * shutdown is under way.
 */
#include "NativeVideoSource.h"

#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "Libx264VideoEncoder.h"
#include "MacOSDisplayEntry.h"
#include "NativeVideoEncoder.h"
#include "NativeVideoScraper.h"
#include "NativeVideoSourceColorConv.h"
#include "OSXQuartzVideoSource.h"
#include "VideoFrame.h"
#include "VideoSourceFactory.h"
#include "VideoSourceInterface.h"

#define KIV_CP_FILE 95

namespace kiv {

namespace {

VideoSource* buildQuartzVideoSource(VideoQualitySpec& spec, KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display)
{
    return new OSXQuartzVideoSource(spec, streamSpec, display);
}

} // namespace

bool NativeVideoSource::configureInstance()
{
    // Without the FFmpeg libraries libx264 is not loaded either.
    // The factory creates screen-capture sources through this builder.
    registerNativeVideoSourceBuilder(&buildQuartzVideoSource);
    if (!NativeVideoSourceColorConv::configureInstance())
        return false;
    return Libx264VideoEncoder::configureInstance();
}

NativeVideoSource::NativeVideoSource(VideoSourceTypes::VSType type, VideoQualitySpec& spec,
                                     KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display)
    : VideoSource(type, spec, streamSpec, display)
{
    KIV_DEBUG(id() + ": Create NativeVideoSource: " + m_vqs.toString());
}

NativeVideoSource::~NativeVideoSource()
{
    // The pipeline threads use scraper and encoder: they go after the threads.
    shutdownScraper();
    // Scraper and encoder belong to this source, so nobody else may delete them.
    delete m_scraper;
    m_scraper = nullptr;
    delete m_encoder;
    m_encoder = nullptr;
    KIV_DEBUG(id() + ": Deleted, " + std::to_string(m_processedFrameCount.load()) + " frames processed");
}

bool NativeVideoSource::heEventActive(VideoSourceEvent event, long long tick)
{
    // These two are never active here whatever the base class would say; other events follow its
    // rule.
    if (event == VSE_CAPTURE_CURSOR_CHANGE || event == VSE_SCREEN_POSITION_CHANGE)
        return false;
    return VideoSource::heEventActive(event, tick);
}

bool NativeVideoSource::heProcessEvent(VideoSourceEvent event)
{
    switch (event)
    {
    case VSE_CAPTURE_CURSOR_CHANGE:
        return true;
    case VSE_SCREEN_SIZE_CHANGE:
    case VSE_SCREEN_POSITION_CHANGE:
        KivLogger::error(id() + ": Invalid event received " + vseToString(event));
        return false;
    // Resetting the stream needs no new capture: both events only ask the encoder for a key
    // picture.
    case VSE_GENERATE_IDFRAME:
    case VSE_RESET_STREAM:
        return generateIDFrame();
    default:
        KIV_DEBUG("heProcessEvent, unknown event: " + vseToString(event));
        return true;
    }
}

bool NativeVideoSource::doSetup()
{
    // The quality spec is guarded by the sessions' lock: encoder and scraper
    // get a copy.
    VideoQualitySpec spec = getVQS();
    // Held until the scraper has started. shutdownScraper counts itself under the same mutex, so
    // it either comes first and is seen by the check below, or waits and then stops what was
    // started here.
    KivScopedLock lock(&m_mutex);
    KIV_DEBUG(id() + ": Started doSetup()");
    // The count covers a shutdown still running; the state bit covers a stop request whose
    // shutdown has already finished.
    if (m_scraperShutdowns > 0 || (state() & THREAD_STOP_REQUESTED) != 0)
    {
        KIV_DEBUG(id() + ": Stopping, no setup");
        return false;
    }
    // Both configure steps come before the start, so a failure in either leaves no capture thread
    // running.
    if (!m_encoder->configure(&spec))
    {
        KivLogger::critical(id() + ": Configure of video encoder (" + m_encoder->name() + ") failed");
        return false;
    }
    if (!m_scraper->configure(&spec))
    {
        KivLogger::critical(id() + ": Configure of video frame capture (" + m_scraper->scraperId() + ") failed.");
        return false;
    }
    m_scraper->start();
    m_startTick = static_cast<int64_t>(getTickCount());
    return true;
}

void NativeVideoSource::doCleanup()
{
    KIV_DEBUG(id() + ": NativeVS doCleanup()");
    shutdownScraper();
}

bool NativeVideoSource::doTeardown()
{
    KIV_DEBUG(id() + ": NativeVS doTeardown()");
    shutdownScraper();
    KIV_DEBUG(id() + ": NativeVS doTeardown() done");
    return true;
}

bool NativeVideoSource::doRestart()
{
    // Capture goes on untouched; a restart only requests a key picture.
    return generateIDFrame();
}

bool NativeVideoSource::generateIDFrame()
{
    KIV_DEBUG(id() + ": Generating ID-Frame");
    if (m_encoder == nullptr)
        return false;
    m_encoder->cmdGenerateIDF();
    return true;
}

void NativeVideoSource::shutdownScraper()
{
    // The scraper joins its threads: m_mutex is held only to count the
    // shutdown, so that doSetup starts nothing meanwhile.
    {
        KivScopedLock lock(&m_mutex);
        KIV_DEBUG(id() + ": NativeVS shutdownScraper()");
        if (m_scraper == nullptr)
            return;
        // A count rather than a flag, because shutdowns may overlap: with two running it goes 1,
        // 2, 1, 0, and doSetup is refused until the last one is done.
        ++m_scraperShutdowns;
    }
    m_scraper->shutdown();
    KivScopedLock lock(&m_mutex);
    --m_scraperShutdowns;
}

void NativeVideoSource::prepareStopThread()
{
    VideoSource::prepareStopThread();
    // A source thread blocked in the scraper's getNextVideoFrame is released by this and gets
    // null.
    shutdownScraper();
}

void NativeVideoSource::prepareTeardown()
{
    prepareStopThread();
}

// The result is never null: failures and size changes come back as new marker frames whose status
// tells them apart.
Poco::AutoPtr<VideoFrame> NativeVideoSource::getNextVideoFrame()
{
    VideoFrame* frame = m_scraper->getNextVideoFrame();
    VideoFrame* encoded = nullptr;
    bool sizeChanged = false;
    // A picture the encoder holds back is no error: the next one is taken.
    while (frame != nullptr && frame->m_status == VideoFrame::FS_OK)
    {
        // Saved first, because encodeVideoFrame takes the frame over and clears the pointer.
        const long long captureTick = frame->m_captureTick;
        encoded = m_encoder->encodeVideoFrame(frame);
        if (encoded == nullptr && m_encoder->pictureHeldBack())
        {
            frame = m_scraper->getNextVideoFrame();
            continue;
        }
        // With frame cleared and sizeChanged still false, this ends in the FS_ERROR result below
        // unless the screen size turns out to have changed.
        if (encoded == nullptr)
        {
            KivLogger::error(id() + ": Encoding error");
        }
        else
        {
            encoded->m_captureTick = captureTick;
            m_frameCounter++;
            m_processedFrameCount.fetch_add(1);
            KIV_CHECKPOINT(this);
            // A session's thread may replace the quality settings meanwhile: read them under their lock.
            const std::pair<int, int> size = serverSize();
            // The encoded frame goes out only while the display still has the size in the quality
            // settings; otherwise it is dropped below and the new size is reported.
            if (size.first == m_display->width() && size.second == m_display->height())
            {
                KIV_CHECKPOINT(this);
                // AutoPtr takes over the existing reference without adding one, so the frame is
                // not released here.
                return Poco::AutoPtr<VideoFrame>(encoded);
            }
            KIV_DEBUG(id() + ": Screen size changed");
            sizeChanged = true;
        }
        break;
    }
    // A frame is left here only if it was a marker and never reached the encoder. One that names
    // the size already in the settings is stale and does not count as a change.
    if (frame != nullptr && frame->m_status == VideoFrame::FS_SIZE_CHANGED)
    {
        const std::pair<int, int> size = serverSize();
        if (frame->m_width == size.first && frame->m_height == size.second)
        {
            KIV_DEBUG(id() + ": Screen size changed (ignored)");
        }
        else
        {
            KIV_DEBUG(id() + ": Screen size changed (vf)");
            sizeChanged = true;
        }
    }

    // No encoded frame can be pending in this branch: a successful encode has either returned or
    // set sizeChanged.
    if (!sizeChanged)
    {
        KIV_DEBUG(id() + ": Frame capture ended");
        if (frame != nullptr)
            frame->release();
        frame = nullptr;
        // The sizes are compared again after a fresh reading, since a resize can also end capture
        // without a marker. If they now differ, control falls through to the size-change result.
        VideoSourceFactory::readSystemScreenSize();
        const std::pair<int, int> size = serverSize();
        if (size.first == m_display->width() && size.second == m_display->height())
        {
            KIV_DEBUG(id() + ": Failed to grab a frame");
            return Poco::AutoPtr<VideoFrame>(new VideoFrame(-1, -1, -1, VideoFrame::FS_ERROR, 0));
        }
    }
    else
    {
        KIV_DEBUG(id() + ": Frame capture ended (screen size changed)");
        if (encoded != nullptr)
            encoded->release();
        if (frame != nullptr)
            frame->release();
    }
    const std::pair<int, int> size = serverSize();
    KIV_DEBUG(id() + ": Screen resolution changed: " + std::to_string(size.first) + "x" + std::to_string(size.second) +
              " -> " + std::to_string(m_display->width()) + "x" + std::to_string(m_display->height()));
    // The marker carries the display's size, not the old one: settings of 1920x1080 on a display
    // now at 2560x1440 give a frame of 2560x1440.
    return Poco::AutoPtr<VideoFrame>(new VideoFrame(static_cast<int>(m_display->width()),
                                                    static_cast<int>(m_display->height()), -1,
                                                    VideoFrame::FS_SIZE_CHANGED, 0));
}

} // namespace kiv
