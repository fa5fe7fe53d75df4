#pragma once
// The scraper of the screen-capture video source: owns the screen capture
// thread and the colour-conversion thread, starts and stops them together
// and hands their configuration on.

#include "NativeVideoScraper.h"

#include <memory>

namespace kiv {

class NativeVideoSourceColorConv;
class OSXQuartzVideoScraperThread;

/// Scraper with its two pipeline threads, which it owns and deletes.
/// Started and shut down by the source thread (or the tearing-down thread);
/// configure may also come from a quality change.
class OSXQuartzVideoScraper : public NativeVideoScraper
{
public:
    OSXQuartzVideoScraper(NativeVideoSource* source, VideoQualitySpec* spec, MacOSDisplayEntry* display);
    /// Stops and joins both threads, then deletes them.
    ~OSXQuartzVideoScraper() override;

    bool doConfigure(VideoQualitySpec* spec) override;
    void doStart() override;
    void doShutdown() override;
    VideoFrame* scrapeNextVideoFrameInternal() override { return nullptr; }
    bool scraperIsRunning() override;
    void scraperStartThread() override;
    void scraperSetIsShuttingDown() override;
    void scraperStopThread() override;

private:
    std::unique_ptr<OSXQuartzVideoScraperThread> m_quartzScraperThd;
    std::unique_ptr<NativeVideoSourceColorConv> m_colorConvThd;
};

} // namespace kiv
