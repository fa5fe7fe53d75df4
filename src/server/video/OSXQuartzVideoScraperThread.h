#pragma once
// The screen capture thread of the native pipeline: once per frame period,
// while a capture session is attached, a picture of the source's display
// scaled to its output stream size goes to the colour-conversion thread.

#include "KivEventThread.h"
#include "NativeVideoConfigData.h"

#include <chrono>
#include <memory>

namespace kiv {

class NativeCursorOverlay;
class NativeVideoScraper;
class NativeVideoSource;
class ScreenCapture;
class VideoFrame;

/// Screen capture thread ("VS:<n> (Scraper)"). Its capture backend is made
/// and used on this thread only; configure may come from any thread and
/// waits for a running capture.
class OSXQuartzVideoScraperThread : public NativeVideoConfigData, public KivEventThread
{
public:
    OSXQuartzVideoScraperThread(NativeVideoSource* source, VideoQualitySpec* spec, MacOSDisplayEntry* display,
                                NativeVideoScraper* scraper);
    ~OSXQuartzVideoScraperThread() override;

    bool configure(VideoQualitySpec* spec) override;
    void work() override;

    /// One capture into a new frame (status error when none was possible),
    /// with the cursor drawn in while the hub asks for it.
    bool captureScreen(VideoFrame*& frame);
    VideoFrame* scrapeAndProcessFrame();

    /// The frame period in milliseconds for the current frame rate (for the log).
    unsigned long framePeriod() const;
    /// The frame period the capture is paced by, in microseconds.
    std::chrono::microseconds capturePeriod() const;

    /// The thread the frames go to; set by the scraper.
    KivEventThread* m_colorConvEventThread = nullptr;

private:
    NativeVideoSource* m_source;
    NativeVideoScraper* m_scraper;
    std::unique_ptr<ScreenCapture> m_capture;
    std::unique_ptr<NativeCursorOverlay> m_cursorOverlay;
};

} // namespace kiv
