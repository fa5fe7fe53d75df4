#pragma once
// A video source that produces its H.264 frames in process: a scraper
// captures and converts the display on threads of its own and keeps the
// newest converted frame, an encoder turns it into an encoded frame.

#include "KivMutex.h"
#include "VideoSource.h"

#include <atomic>

namespace kiv {

class NativeVideoEncoder;
class NativeVideoScraper;

/// Native video source (abstract: applyVQSToVS is the subclass's). The
/// source thread sets up, pulls and encodes frames and cleans up; sessions
/// send events and key-picture requests from their threads. It owns its
/// scraper and encoder.
class NativeVideoSource : public VideoSource
{
public:
    /// Registers the colour-conversion setting and loads the FFmpeg
    /// libraries, then the encoder settings and libx264; start-up.
    static bool configureInstance();

    NativeVideoSource(VideoSourceTypes::VSType type, VideoQualitySpec& spec, KivVideoStreamSpec streamSpec,
                      MacOSDisplayEntry* display);
    /// Stops the pipeline and deletes scraper and encoder.
    ~NativeVideoSource() override;

    bool heEventActive(VideoSourceEvent event, long long tick) override;
    bool heProcessEvent(VideoSourceEvent event) override;
    bool doSetup() override;
    void doCleanup() override;
    bool doTeardown() override;
    Poco::AutoPtr<VideoFrame> getNextVideoFrame() override;
    bool isAvailable() override { return true; }
    bool doRestart() override;
    bool vsSupportsEncoding(KivVideoStreamSpec) override { return false; }

    /// Also shuts the scraper down, so that a source thread waiting for a
    /// frame wakes and sees the stop (teardown joins the thread after this).
    void prepareStopThread() override;

    virtual bool generateIDFrame();
    virtual void shutdownScraper();
    virtual void prepareTeardown();

    /// Frames converted since the source was created; numbers the converted
    /// frames. Written by the colour-conversion thread only.
    std::atomic<int> m_convertedFrameCount{0};

protected:
    NativeVideoEncoder* m_encoder = nullptr;
    NativeVideoScraper* m_scraper = nullptr;
    KivMutex m_mutex;
    /// Scraper shutdowns under way (under m_mutex); doSetup starts no
    /// pipeline thread while one joins them.
    int m_scraperShutdowns = 0;
    /// Frames encoded and handed out since the source was created.
    std::atomic<int> m_processedFrameCount{0};
};

} // namespace kiv
