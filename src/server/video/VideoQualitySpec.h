#pragma once
// One video stream as a client wants it and as a video source produces it:
// stream spec, frame rate, quality, bit rates, server and output size.

#include "KivVideoStreamSpec.h"

#include <cstdint>
#include <string>

namespace kiv {

class KivMessage;
class MacOSDisplayEntry;

/// A small value type, copied wherever a component needs its own view; each
/// copy belongs to one thread at a time. Its setters keep every value within
/// the quality-of-service limits.
class VideoQualitySpec
{
public:
    VideoQualitySpec();
    explicit VideoQualitySpec(KivVideoStreamSpec streamSpec);
    /// Reads the keys a client sent; missing or null keys stay 0. A key that
    /// is no integer throws Poco::Exception.
    explicit VideoQualitySpec(KivMessage* message);

    /// Stores the rate within the encoding family's minimum and maximum.
    unsigned int setFrameRate(unsigned int rate);
    unsigned int setQuality(unsigned int quality);
    void setAvgBitRate(long long bitRate);
    /// With a display, each side is held to the display's output stream size
    /// (and to at least 2), rounded down to even; true when the output size
    /// changed. Without a display the output size is the even form of the
    /// server size.
    bool setOutputStreamSize(int width, int height, MacOSDisplayEntry* display);
    void setEncoding(KivVideoStreamSpec spec);
    bool setToServerResolution(MacOSDisplayEntry* display);
    /// Holds a requested spec within what a source can run: frame rate and
    /// quality within their settings' limits (so the frame rate is at least
    /// 1), output size even, 2 up to the display's output stream size (the
    /// whole range without a display). Every spec that reaches a source passes
    /// here.
    void limitRequest(MacOSDisplayEntry* display);

    /// An output side as the encoders take it: 4:2:0 pictures halve both
    /// sides, so a side is even and at least 2 (odd sides are rounded down).
    static int evenOutputSide(int side) { return side < 2 ? 2 : side & ~1; }

    bool isQoSEqualTo(const VideoQualitySpec& other) const;
    bool isIdentical(VideoQualitySpec other) const;
    bool isSameEncoding(VideoQualitySpec& other) const;

    static void initVideoQualitySpec(VideoQualitySpec& spec, KivVideoStreamSpec& streamSpec, MacOSDisplayEntry* display,
                                     bool reduceForSize);
    static VideoQualitySpec getCurrent(int displayIndex, KivVideoStreamSpec streamSpec, bool reduceForSize);
    static VideoQualitySpec getCurrent(MacOSDisplayEntry* display, KivVideoStreamSpec streamSpec, bool reduceForSize);

    std::string toString() const;
    void addToJSONMessage(KivMessage* message) const;

    /// The frame rate, never below 1: the divisor for frame periods.
    unsigned int safeFrameRate() const { return m_frameRate > 0 ? m_frameRate : 1; }

    unsigned int m_frameRate;
    unsigned int m_quality;
    long long m_avgBitRate;
    long long m_peakBitRate;
    long long m_defaultAvgBitRate;
    int m_serverWidth;
    int m_serverHeight;
    int m_outputWidth;
    int m_outputHeight;
    KivVideoStreamSpec m_streamSpec;

private:
    void derivePeakBitRate();
    long long mapAvgBitRate(int width, int height) const;
};

} // namespace kiv
