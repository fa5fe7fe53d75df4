#pragma once
// The middle stage of the native pipeline: converts each captured picture to
// the encoder's colour format and output size on the task threads of a
// conversion context and puts the result into the scraper's latest-frame slot.

#include "KivEventThread.h"
#include "KivLibAv.h"
#include "NativeVideoOutStreamInfo.h"

namespace kiv {

class ConfigIntValue;
class MacOSDisplayEntry;
class NativeVideoScraper;
class NativeVideoSource;
class VideoFrame;
class VideoQualitySpec;

/// Server.Video.H264.Encoder.ColorConvThreads
extern ConfigIntValue s_colorConvThreads;

/// Colour-conversion thread ("VS:<n> (Color conv)"). Only this thread
/// consumes its queue and uses the conversion context; the screen capture
/// thread alone posts to it, with addSingleEvent, so at most one picture
/// waits. configure may come from any thread and waits for a running
/// conversion.
class NativeVideoSourceColorConv : public NativeVideoOutStreamInfo, public KivEventThread
{
public:
    /// Registers the thread-count setting and loads the FFmpeg libraries;
    /// start-up.
    static bool configureInstance();

    NativeVideoSourceColorConv(NativeVideoSource* source, VideoQualitySpec* spec, MacOSDisplayEntry* display,
                               NativeVideoScraper* scraper);
    /// Releases the frames of events still queued; stop the thread first.
    ~NativeVideoSourceColorConv() override;

    bool configure(VideoQualitySpec* spec) override;
    void work() override;

    /// Sets the conversion context up for an input size (and the current
    /// output size and format). Takes m_mutex only to read the output values:
    /// a rebuild of the context joins its task threads.
    bool initNVSColorConv(unsigned long width, unsigned long height);
    /// Waits for one event and converts its frame into out (null when
    /// nothing was converted).
    bool convertFrame(VideoFrame*& out);

private:
    /// initNVSColorConv with the output values read before.
    bool initContext(unsigned long width, unsigned long height, unsigned long outWidth, unsigned long outHeight,
                     KivColorFormat outFormat);
    /// Converts the captured frame into the laid-out output frame; false
    /// when it cannot (the frame is then dropped).
    bool convertInto(VideoFrame* in, VideoFrame* frame, unsigned long width, unsigned long height);

    NativeVideoSource* m_source;
    NativeVideoScraper* m_scraper;
    KivConvertContext m_convertContext;
    unsigned long m_inWidth = 0;
    unsigned long m_inHeight = 0;
    /// Output size and format the context was last set up for; the frames
    /// are laid out by them.
    unsigned long m_ctxOutWidth = 0;
    unsigned long m_ctxOutHeight = 0;
    KivColorFormat m_ctxOutFormat = -1;
    bool m_contextReady = false;
};

} // namespace kiv
