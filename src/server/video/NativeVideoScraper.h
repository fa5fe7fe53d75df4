#pragma once
// The capture half of a native video source: whatever captures and converts
// the display on threads of its own hands each converted frame to the
// latest-frame slot, which keeps only the newest one for the source thread.

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <string>

namespace kiv {

class MacOSDisplayEntry;
class NativeVideoSource;
class VideoFrame;
class VideoQualitySpec;

/// Scraper base with the latest-frame slot. Producers (the pipeline
/// threads) call addFrame; one consumer (the source thread) calls
/// getNextVideoFrame; start and shutdown come from the source thread or the
/// thread tearing the source down.
class NativeVideoScraper
{
public:
    NativeVideoScraper(NativeVideoSource* source, VideoQualitySpec* spec, MacOSDisplayEntry* display);
    /// Releases a frame left in the slot.
    virtual ~NativeVideoScraper();
    NativeVideoScraper(const NativeVideoScraper&) = delete;
    NativeVideoScraper& operator=(const NativeVideoScraper&) = delete;

    virtual bool doConfigure(VideoQualitySpec* spec) = 0;
    virtual void doStart() = 0;
    virtual void doShutdown() = 0;
    virtual VideoFrame* scrapeNextVideoFrameInternal() = 0;
    virtual std::string scraperId() { return m_scraperId; }
    virtual void scraperSetId(std::string id) { m_scraperId = std::move(id); }
    virtual bool scraperIsRunning() = 0;
    virtual void scraperStartThread() = 0;
    virtual void scraperSetIsShuttingDown() = 0;
    virtual void scraperStopThread() = 0;

    virtual bool configure(VideoQualitySpec* spec);
    /// Starts the pipeline threads; clears the shut-down mark of an earlier
    /// run, so that a source restarted in place gets frames again.
    virtual bool start();
    /// Stops the pipeline threads and empties the slot; a waiting consumer
    /// wakes without a frame. From here until the next start every
    /// arriving frame is released.
    virtual void shutdown();
    /// The newest frame, waiting while the slot is empty; null after shutdown.
    virtual VideoFrame* getNextVideoFrame();

    /// Puts a frame into the slot (the slot owns it); a frame not yet taken
    /// is released unseen.
    void addFrame(VideoFrame* frame);

protected:
    NativeVideoSource* m_source;
    std::string m_scraperId;
    Poco::Mutex m_frameMutex;
    VideoFrame* m_latestFrame = nullptr;
    Poco::Condition m_frameAvailable;
    bool m_shuttingDown = false;
    bool m_consumerWaiting = false;
};

} // namespace kiv
