/*
 * Keeps the figures of one stream consistent with each other. A spec begins with zeros or with a
 * client's values and takes its sizes from a display; when the output size or the encoding is set,
 * the average bit rate is computed anew from both, and the peak from the average. The peak has to
 * follow the average because comparisons look at both. Values from a message are stored as sent,
 * and limitRequest brings them into range.
 */
#include "VideoQualitySpec.h"

#include "DisplayConfig.h"
#include "KivConversions.h"
#include "KivMessage.h"
#include "KvlCSCom.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"

#include <algorithm>
#include <limits>

namespace kiv {

VideoQualitySpec::VideoQualitySpec() : VideoQualitySpec(KivVideoStreamSpec()) {}

VideoQualitySpec::VideoQualitySpec(KivVideoStreamSpec streamSpec)
    : m_frameRate(0), m_quality(0), m_avgBitRate(0), m_peakBitRate(0), m_defaultAvgBitRate(0), m_serverWidth(0),
      m_serverHeight(0), m_outputWidth(0), m_outputHeight(0), m_streamSpec(streamSpec)
{
}

// The stream spec is read from the message before the null test here; a null message leaves the
// other fields at 0. m_defaultAvgBitRate has no key and stays 0.
VideoQualitySpec::VideoQualitySpec(KivMessage* message) : VideoQualitySpec(KivVideoStreamSpec(message))
{
    if (message == nullptr)
        return;
    auto read = [message](const std::string& key) -> int {
        return message->isNotNull(key) ? message->getIntValue(key) : 0;
    };
    // A negative number wraps in the cast: -1 becomes 4294967295, which setFrameRate later brings
    // down to the maximum.
    m_frameRate = static_cast<unsigned int>(read(KvlCSCom::KIV_VQS_FRAMERATE));
    m_quality = static_cast<unsigned int>(read(KvlCSCom::KIV_VQS_QUALITY));
    m_avgBitRate = read(KvlCSCom::KIV_VQS_AVGBITRATE);
    m_peakBitRate = read(KvlCSCom::KIV_VQS_MAXBITRATE);
    m_serverWidth = read(KvlCSCom::KIV_VQS_SVRWIDTH);
    m_serverHeight = read(KvlCSCom::KIV_VQS_SVRHEIGHT);
    m_outputWidth = read(KvlCSCom::KIV_VQS_ENCWIDTH);
    m_outputHeight = read(KvlCSCom::KIV_VQS_ENCHEIGHT);
}

void VideoQualitySpec::derivePeakBitRate()
{
    // The peak travels as a 32-bit figure; a client's average may be anything
    // (a negative one arrives as a 32-bit unsigned), and a product outside
    // the range has no value as an int.
    const double peak = static_cast<double>(m_avgBitRate) * QoS::m_peakFromAvgBitRateFactor.get();
    constexpr double kHighest = std::numeric_limits<int32_t>::max();
    constexpr double kLowest = std::numeric_limits<int32_t>::min();
    // The clamp works on the double, before the cast. With a factor of 1.5, an average of
    // 2,000,000,000 gives 3,000,000,000 and is stored as 2,147,483,647.
    m_peakBitRate = static_cast<int32_t>(std::clamp(peak, kLowest, kHighest));
}

long long VideoQualitySpec::mapAvgBitRate(int width, int height) const
{
    // Negative sides count as 0, since the cast to unsigned would turn them into huge ones.
    return QoS::defaultAvgBitRate(m_streamSpec)
        .getRate(static_cast<unsigned long long>(std::max(width, 0)),
                 static_cast<unsigned long long>(std::max(height, 0)));
}

// The limits belong to the current stream spec. With limits of 5 and 60, a rate of 0 becomes 5 and
// 100 becomes 60; callers use the returned value to see what was really stored.
unsigned int VideoQualitySpec::setFrameRate(unsigned int rate)
{
    const unsigned int maximum = QoS::maxFrameRate(m_streamSpec);
    const unsigned int minimum = QoS::minFrameRate(m_streamSpec);
    if (rate > maximum)
        rate = maximum;
    else if (rate < minimum)
        rate = minimum;
    // A family minimum of 0 would still reach the frame-period divisions.
    if (rate == 0)
        rate = 1;
    m_frameRate = rate;
    return m_frameRate;
}

// The numbers run against the names: m_maxQoSQuality is the lower bound and m_minQoSQuality the
// upper one. With settings of 10 and 40, a quality of 5 becomes 10 and 50 becomes 40. Comparing as
// int sends a wrapped negative value to the lower bound.
unsigned int VideoQualitySpec::setQuality(unsigned int quality)
{
    int value = static_cast<int>(quality);
    if (value < QoS::m_maxQoSQuality.get())
        value = QoS::m_maxQoSQuality.get();
    else if (value > QoS::m_minQoSQuality.get())
        value = QoS::m_minQoSQuality.get();
    m_quality = static_cast<unsigned int>(value);
    return m_quality;
}

void VideoQualitySpec::setAvgBitRate(long long bitRate)
{
    m_avgBitRate = bitRate;
    derivePeakBitRate();
}

// Without a display both sizes are set, the bit rates stay and the answer is always true. With
// one, the server size stays and the bit rates are computed anew even for an unchanged size, which
// replaces a rate set by setAvgBitRate. On a display with a stream width of 1920, a request for
// 1001 gives 1000, 2500 gives 1920 and 0 gives 2.
bool VideoQualitySpec::setOutputStreamSize(int width, int height, MacOSDisplayEntry* display)
{
    if (display == nullptr)
    {
        m_serverWidth = width;
        m_serverHeight = height;
        m_outputWidth = evenOutputSide(width);
        m_outputHeight = evenOutputSide(height);
        return true;
    }
    // A client's request is held within the display's output size and made
    // even: an odd or zero side would make the 4:2:0 planes of the native
    // pipeline larger than their halves, and no encoder takes it.
    const int newWidth = evenOutputSide(std::min(width, display->m_streamWidth.load()));
    const int newHeight = evenOutputSide(std::min(height, display->m_streamHeight.load()));
    const bool changed = newWidth != m_outputWidth || newHeight != m_outputHeight;
    m_outputWidth = newWidth;
    m_outputHeight = newHeight;
    m_avgBitRate = mapAvgBitRate(m_outputWidth, m_outputHeight);
    derivePeakBitRate();
    return changed;
}

// The frame rate is not touched here, so it is held to the new spec's limits only at the next
// setFrameRate.
void VideoQualitySpec::setEncoding(KivVideoStreamSpec spec)
{
    m_streamSpec = spec;
    m_avgBitRate = mapAvgBitRate(m_outputWidth, m_outputHeight);
    derivePeakBitRate();
}

// Needs a display. When all four sizes already match, it returns false and leaves the bit rates
// alone, so a rate adjusted meanwhile survives.
bool VideoQualitySpec::setToServerResolution(MacOSDisplayEntry* display)
{
    // The display itself may have odd sides; the picture sent never has.
    const int width = display->width();
    const int height = display->height();
    const int outputWidth = evenOutputSide(display->m_streamWidth.load());
    const int outputHeight = evenOutputSide(display->m_streamHeight.load());
    if (width == m_serverWidth && height == m_serverHeight && outputWidth == m_outputWidth &&
        outputHeight == m_outputHeight)
        return false;
    m_serverWidth = width;
    m_serverHeight = height;
    m_outputWidth = outputWidth;
    m_outputHeight = outputHeight;
    m_avgBitRate = mapAvgBitRate(m_outputWidth, m_outputHeight);
    derivePeakBitRate();
    // Remembers the rate that belongs to this size; later calls of setAvgBitRate, setEncoding or
    // setOutputStreamSize leave it as it is.
    m_defaultAvgBitRate = m_avgBitRate;
    return true;
}

void VideoQualitySpec::limitRequest(MacOSDisplayEntry* display)
{
    // Sets each value to itself, which runs it through the setter's limits.
    setFrameRate(m_frameRate);
    setQuality(m_quality);
    const int maxWidth = display != nullptr ? display->m_streamWidth.load() : 8192;
    const int maxHeight = display != nullptr ? display->m_streamHeight.load() : 8192;
    m_outputWidth = evenOutputSide(std::min(m_outputWidth, maxWidth));
    m_outputHeight = evenOutputSide(std::min(m_outputHeight, maxHeight));
    if (display != nullptr)
    {
        m_serverWidth = display->width();
        m_serverHeight = display->height();
    }
    if (m_avgBitRate < 0)
        m_avgBitRate = 0;
    // Also covers a peak the client left out: an average of 5,000,000 with a peak of 0 gets a
    // derived one. A peak at or above the average is kept. A negative average has to become 0
    // before this comparison.
    if (m_peakBitRate < m_avgBitRate)
        derivePeakBitRate();
}

// Covers the server size but neither the output size nor the stream spec; isIdentical adds those.
// m_defaultAvgBitRate is compared by neither.
bool VideoQualitySpec::isQoSEqualTo(const VideoQualitySpec& other) const
{
    return m_frameRate == other.m_frameRate && m_quality == other.m_quality && m_serverWidth == other.m_serverWidth &&
           m_serverHeight == other.m_serverHeight && m_avgBitRate == other.m_avgBitRate &&
           m_peakBitRate == other.m_peakBitRate;
}

bool VideoQualitySpec::isIdentical(VideoQualitySpec other) const
{
    return m_streamSpec == other.m_streamSpec && isQoSEqualTo(other) && m_outputWidth == other.m_outputWidth &&
           m_outputHeight == other.m_outputHeight;
}

bool VideoQualitySpec::isSameEncoding(VideoQualitySpec& other) const
{
    return m_streamSpec == other.m_streamSpec;
}

void VideoQualitySpec::initVideoQualitySpec(VideoQualitySpec& spec, KivVideoStreamSpec&, MacOSDisplayEntry* display,
                                            bool reduceForSize)
{
    // Comes first because the bit rate below is computed from the output size that it sets.
    spec.setToServerResolution(display);
    spec.m_frameRate = static_cast<unsigned int>(QoS::startFrameRate(spec, reduceForSize));
    spec.m_quality = static_cast<unsigned int>(QoS::m_defaultQuality.get());
    // Computed again because setToServerResolution skips the bit rates when the sizes already
    // matched.
    spec.m_avgBitRate = spec.mapAvgBitRate(spec.m_outputWidth, spec.m_outputHeight);
    spec.derivePeakBitRate();
    spec.m_defaultAvgBitRate = spec.m_avgBitRate;
}

VideoQualitySpec VideoQualitySpec::getCurrent(int displayIndex, KivVideoStreamSpec streamSpec, bool reduceForSize)
{
    return getCurrent(DisplayConfig::g_currentConfig.getDisplayByIdx(displayIndex, nullptr), streamSpec, reduceForSize);
}

// A null display, which the lookup by index may pass on, gives a spec with nothing but the stream
// spec filled in.
VideoQualitySpec VideoQualitySpec::getCurrent(MacOSDisplayEntry* display, KivVideoStreamSpec streamSpec,
                                              bool reduceForSize)
{
    VideoQualitySpec spec(streamSpec);
    if (display != nullptr)
        initVideoQualitySpec(spec, streamSpec, display, reduceForSize);
    return spec;
}

std::string VideoQualitySpec::toString() const
{
    std::string text = std::to_string(m_frameRate) + "FR/" + std::to_string(m_quality) + "Q/" +
                       std::to_string(m_serverWidth) + "W/" + std::to_string(m_serverHeight) + "H";
    // The output size shows only where it differs: a server size of 1921 by 1080 reads
    // "1921W/1080H(=>1920/1080)".
    if (m_serverWidth != m_outputWidth || m_serverHeight != m_outputHeight)
        text += "(=>" + std::to_string(m_outputWidth) + "/" + std::to_string(m_outputHeight) + ")";
    return text + "/" + bitrateToString(m_avgBitRate, true) + " ABR" + "/" + bitrateToString(m_peakBitRate, true) +
           " PBR";
}

// Writes the keys that the message constructor reads, so a spec survives the round trip except for
// m_defaultAvgBitRate, which is not sent.
void VideoQualitySpec::addToJSONMessage(KivMessage* message) const
{
    if (message == nullptr)
        return;
    message->addField(KvlCSCom::KIV_VQS_FRAMERATE, static_cast<long long>(m_frameRate));
    message->addField(KvlCSCom::KIV_VQS_QUALITY, static_cast<long long>(m_quality));
    message->addField(KvlCSCom::KIV_VQS_SVRWIDTH, static_cast<long long>(m_serverWidth));
    message->addField(KvlCSCom::KIV_VQS_SVRHEIGHT, static_cast<long long>(m_serverHeight));
    message->addField(KvlCSCom::KIV_VQS_ENCWIDTH, static_cast<long long>(m_outputWidth));
    message->addField(KvlCSCom::KIV_VQS_ENCHEIGHT, static_cast<long long>(m_outputHeight));
    message->addField(KvlCSCom::KIV_VQS_AVGBITRATE, m_avgBitRate);
    message->addField(KvlCSCom::KIV_VQS_MAXBITRATE, m_peakBitRate);
    m_streamSpec.addToJSONMessage(message);
}

} // namespace kiv
