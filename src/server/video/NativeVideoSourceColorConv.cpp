/*
 * Runs the thread that turns captured BGRA pictures into frames for the encoder. Each pass of work
 * waits for one queued event in convertFrame, which lays out an output frame and has convertInto
 * fill it; work then counts the frame and hands it to the scraper. The conversion context is kept
 * between frames and rebuilt by initContext when a size or the format changes. An event carries
 * the configuration version it was captured under, and convertFrame drops it when that differs
 * from this thread's own version. configureInstance must have loaded the FFmpeg libraries
 * beforehand.
 */
#include "NativeVideoSourceColorConv.h"

#include "ConfigIntValue.h"
#include "EncodeVideoFrameEvent.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "NativeVideoScraper.h"
#include "NativeVideoSource.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"

namespace kiv {

// Default 4, allowed 1 to 64. initContext reads it when it builds a context, so a changed value
// has no effect until a size or format changes.
ConfigIntValue s_colorConvThreads("Server.Video.H264.Encoder.ColorConvThreads", 4, 1, 64, 6, KIV_COMP_VS);

namespace {

std::atomic<bool> s_registered{false};

} // namespace

bool NativeVideoSourceColorConv::configureInstance()
{
    // exchange returns the previous value, so the setting is registered once even if two callers
    // arrive together; loading the libraries below is attempted on each call.
    if (!s_registered.exchange(true))
        s_colorConvThreads.registerValue(2, false, true, nullptr);
    if (!initLibAv())
    {
        KivLogger::error("Can't load one or more libav libraries");
        return false;
    }
    KIV_DEBUG("Successfully initialized libav libraries");
    return true;
}

// source may be null: the id then has no source number, frames get sequence number -1 and nothing
// is counted. scraper must not be null, because work uses it unchecked.
NativeVideoSourceColorConv::NativeVideoSourceColorConv(NativeVideoSource* source, VideoQualitySpec* spec,
                                                       MacOSDisplayEntry*, NativeVideoScraper* scraper)
    : NativeVideoOutStreamInfo(spec), m_source(source), m_scraper(scraper)
{
    m_id = source != nullptr ? "VS:" + source->vsNumber() + " (Color conv)" : std::string("(Color conv)");
}

NativeVideoSourceColorConv::~NativeVideoSourceColorConv()
{
    int removed = 0;
    BaseEvent* event = nullptr;
    std::size_t remaining = 0;
    // The frame and its event are released separately here, as in convertFrame, so a queued frame
    // would leak if only its event were released. Events of another type are released without
    // being counted.
    while (m_eventQueue.takeFront(event, remaining))
    {
        if (event == nullptr)
            continue;
        if (auto* frameEvent = dynamic_cast<EncodeVideoFrameEvent*>(event))
        {
            if (frameEvent->m_frame != nullptr)
                frameEvent->m_frame->release();
            ++removed;
        }
        event->release();
    }
    if (removed > 0)
        KIV_DEBUG(id() + ": Deleted, " + std::to_string(removed) + " frames removed from queue");
    else
        KIV_TRACE(id() + ": Deleted");
}

bool NativeVideoSourceColorConv::configure(VideoQualitySpec* spec)
{
    const bool result = NativeVideoOutStreamInfo::configure(spec);
    KIV_DEBUG(id() + ": Configured, version " + std::to_string(m_configVersion.load()) + ", " + spec->toString());
    return result;
}

void NativeVideoSourceColorConv::work()
{
    KIV_TRACE(id() + ": Starting");
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        // A null frame means a wake-up without an event, a dropped picture or a failed allocation.
        // The loop condition is then tested again, which is how a stop request ends the thread.
        VideoFrame* out = nullptr;
        convertFrame(out);
        if (out == nullptr)
            continue;
        // Counted after the conversion, while convertFrame reads the count before it: the first
        // frame gets number 0, the second 1. A dropped picture uses up no number.
        if (m_source != nullptr && out->m_status == VideoFrame::FS_OK)
            m_source->m_convertedFrameCount.fetch_add(1);
        m_scraper->addFrame(out);
    }
    KIV_TRACE(id() + ": Stopped, " + std::to_string(m_source != nullptr ? m_source->m_convertedFrameCount.load() : -1) +
              " frames processed");
}

bool NativeVideoSourceColorConv::initNVSColorConv(unsigned long width, unsigned long height)
{
    unsigned long outWidth = 0;
    unsigned long outHeight = 0;
    KivColorFormat outFormat = 0;
    {
        // The three values are copied under one lock so that size and format come from the same
        // configuration; a mix of old and new would set up a context nobody asked for.
        KivScopedLock lock(&m_mutex);
        outWidth = m_outWidth;
        outHeight = m_outHeight;
        outFormat = m_outColorFormat;
    }
    return initContext(width, height, outWidth, outHeight, outFormat);
}

bool NativeVideoSourceColorConv::initContext(unsigned long width, unsigned long height, unsigned long outWidth,
                                             unsigned long outHeight, KivColorFormat outFormat)
{
    // Any change of the input size, the output size or the output format
    // rebuilds the context, so that it never writes another geometry than
    // the output frame has.
    if (width == m_inWidth && height == m_inHeight && m_ctxOutWidth == outWidth && m_ctxOutHeight == outHeight &&
        m_ctxOutFormat == outFormat)
        return true;
    // Stored before the build, so a geometry that failed is not tried again for each frame. The
    // early return above therefore means unchanged, not usable; m_contextReady tells whether the
    // context can convert.
    m_inWidth = width;
    m_inHeight = height;
    m_ctxOutWidth = outWidth;
    m_ctxOutHeight = outHeight;
    m_ctxOutFormat = outFormat;
    const int threads = s_colorConvThreads.get();
    if (width == outWidth && height == outHeight)
        KIV_DEBUG(id() + ": Context initializing, resolution " + std::to_string(width) + "x" + std::to_string(height) +
                  ", " + std::to_string(threads) + " thd(s)");
    else
        KIV_DEBUG(id() + ": Context initializing, scaling " + std::to_string(width) + "x" + std::to_string(height) +
                  " => " + std::to_string(outWidth) + "x" + std::to_string(outHeight) + ", " + std::to_string(threads) +
                  " thd(s)");
    m_contextReady =
        m_convertContext.initConversion(threads, 0, KIV_COLOR_BGRA, outFormat, width, height, outWidth, outHeight);
    if (!m_contextReady)
    {
        KivLogger::error(id() + ": Context failed to initialize");
        return false;
    }
    KIV_DEBUG(id() + ": Context initialized");
    return true;
}

bool NativeVideoSourceColorConv::convertFrame(VideoFrame*& out)
{
    out = nullptr;
    // Blocks until the queue is signalled. A signal without an event, such as one sent to end the
    // wait, returns with out still null, and work checks its state.
    m_eventQueue.waitSignal();
    BaseEvent* taken = nullptr;
    std::size_t remaining = 0;
    if (!m_eventQueue.takeFront(taken, remaining) || taken == nullptr)
    {
        KIV_TRACE(id() + ": Received empty frame, continuing ...");
        return true;
    }
    // The capture thread replaces a waiting event instead of adding a second one, so nothing
    // should remain here; if something does, it is logged and taken on the next pass.
    if (remaining > 0)
        KivLogger::error("More packets");
    // The unchecked cast relies on the capture thread posting nothing but EncodeVideoFrameEvent to
    // this queue.
    auto* event = static_cast<EncodeVideoFrameEvent*>(taken);
    VideoFrame* in = event->m_frame;
    bool result = true;
    // While a new configuration is being handed to the two threads one after the other, their
    // versions differ. Pictures taken in that window are skipped, and both references are still
    // released at the end.
    if (event->m_configVersion != m_configVersion.load())
    {
        KIV_DEBUG(id() + ": Configuration not up to date, ignoring frame, have conf " +
                  std::to_string(m_configVersion.load()) + ", received " + std::to_string(event->m_configVersion));
    }
    else
    {
        const unsigned long width = static_cast<unsigned long>(in->m_width);
        const unsigned long height = static_cast<unsigned long>(in->m_height);
        // The frame is laid out by the values the context was set up for.
        initNVSColorConv(width, height);
        // Stays valid until work raises the counter, since no other thread writes it.
        const int sequence = m_source != nullptr ? m_source->m_convertedFrameCount.load() : -1;
        VideoFrame* frame = new VideoFrame(static_cast<int>(m_ctxOutWidth), static_cast<int>(m_ctxOutHeight), sequence,
                                           VideoFrame::FS_OK, in->m_captureTick);
        if (!frame->initPacket(m_ctxOutWidth, m_ctxOutHeight, m_ctxOutFormat, 0))
        {
            // No image data: such a frame must never reach the encoder.
            m_state.store(THREAD_STOP_REQUESTED);
            frame->release();
            result = false;
        }
        else if (convertInto(in, frame, width, height))
        {
            out = frame;
        }
        else
        {
            frame->release();
        }
    }
    // Reached on each path that took an event, whether the picture was converted, dropped or
    // failed, so neither reference leaks.
    in->release();
    event->release();
    return result;
}

bool NativeVideoSourceColorConv::convertInto(VideoFrame* in, VideoFrame* frame, unsigned long width,
                                             unsigned long height)
{
    const unsigned long w = m_ctxOutWidth;
    const unsigned long h = m_ctxOutHeight;
    const KivColorFormat format = m_ctxOutFormat;
    // Decides whether the converters without a context can stand in, as they write exactly as many
    // pixels as they read.
    const bool sameSize = width == w && height == h;
    if (!m_contextReady)
    {
        // Without a context only the own converters run, which cannot scale.
        if (!sameSize)
        {
            KIV_DEBUG(id() + ": Can't scale " + std::to_string(width) + "x" + std::to_string(height) + " => " +
                      std::to_string(w) + "x" + std::to_string(h) + ", frame dropped");
            return false;
        }
        unsigned char* src = in->m_planes[0];
        if (format == KIV_COLOR_YUV444P)
            RGBAToYUV444(w, h, src, 4 * w, frame->m_planes[0], w, frame->m_planes[1], frame->m_planes[2], w, 0, h);
        else if (format == KIV_COLOR_RGB24)
            BGRAToRGB24Simple(src, w * h, frame->m_planes[0]);
        else
            RGBAToYUV420p(w, h, src, 4 * w, frame->m_planes[0], w, frame->m_planes[1], frame->m_planes[2], w / 4, 0, h);
        return true;
    }
    KivConvertParam param;
    param.inWidth = width;
    param.inHeight = height;
    param.inData = in->m_planes[0];
    // The captured rows are 4 x their own width.
    param.inStride = 4 * width;
    param.outWidth = w;
    param.outHeight = h;
    param.outPlane0 = frame->m_planes[0];
    if (format == KIV_COLOR_RGB24)
    {
        // RGB24 is one packed plane of 3 bytes a pixel, so a width of 1280 gives rows of 3840
        // bytes and the other two planes stay unset.
        param.outStride0 = 3 * w;
    }
    else
    {
        param.outStride0 = w;
        param.outPlane1 = frame->m_planes[1];
        param.outPlane2 = frame->m_planes[2];
        param.chromaStep = format == KIV_COLOR_YUV444P ? w : w / 4;
    }
    return m_convertContext.convert(&param);
}

} // namespace kiv
