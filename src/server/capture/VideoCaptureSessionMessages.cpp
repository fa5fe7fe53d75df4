// A video session's side of the control dialogue: start and stop, the
// stream parameters (102), the statistics requests (122) with the slow and
// dead client rules, and the client's quality-change requests (88).

#include "VideoCaptureSession.h"

#include "CSWarningEvent.h"
#include "CaptureSessionProxy.h"
#include "DisplayConfig.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "KvlCSCom.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "QoSClock.h"
#include "StreamVideoSourceH264.h"
#include "VideoSource.h"
#include "VideoSourceInterface.h"

#include <Poco/Exception.h>

#include <algorithm>

// Ties the session's messages together through one number, m_vsParamConfigNo: sendVSParameter()
// raises it, and each statistics request is recorded under the number current when it goes out. An
// unanswered request counts against the client only while its number is still current; then the
// stream is first paused as slow, and the client is dropped once the dead interval has passed.
// Quality-change requests edit the session's copy of the source's parameters, which is then
// applied to the running source or, for another stream kind, by reinitializing the stream. The
// number and the tick fields are plain members without a lock, so these methods must stay on the
// session thread.
#define KIV_CP_FILE 219

namespace kiv {

namespace {

// User messages the quality-change request raises.
constexpr int kLosslessOnScaledDisabled = 14;
constexpr int kLosslessOnH264ScaledDisabled = 16;
constexpr int kEncodingNotSupported = 17;
constexpr int kTenBitEncodingNotSupported = 18;
// Only withdrawn here, when the client moves to a stream kind that is not lossless.
constexpr int kNetworkBandwidthLowLossless = 20;
constexpr int kCantChangeSharedVideo = 30;
// Unlike the refusals above, this one accompanies a change that is carried out.
constexpr int kLosslessRequestedWithoutQoS = 31;

// Encodings 9 and 24 count whatever their colour format, encoding 6 only together with colour
// format 6. The result decides whether the scaling restrictions apply and whether the
// low-bandwidth warning may be withdrawn.
bool isLosslessClass(const KivVideoStreamSpec& spec)
{
    return spec.encoding == 9 || spec.encoding == 24 || (spec.encoding == 6 && spec.colorFormat == 6);
}

// Only these three fields make a stream kind. Specs equal in them can be served by adjusting the
// running source; a difference in just one, such as bits 8 against 10, takes the path that
// reinitializes the stream.
bool sameStreamKind(const KivVideoStreamSpec& a, const KivVideoStreamSpec& b)
{
    return a.encoding == b.encoding && a.colorFormat == b.colorFormat && a.bits == b.bits;
}

} // namespace

// Returns done unchanged so that callers can bind, log and return in one statement. The source is
// looked up only after success, and a null one is logged with an empty id.
bool VideoCaptureSession::logBindingResult(bool done, const char* failure)
{
    if (done)
    {
        VideoSource* source = vsPtr();
        KIV_DEBUG(logTag() + "VideoSource " + (source != nullptr ? source->id() : std::string()) +
                  "/Config: " + std::to_string(m_vsParamConfigNo));
    }
    else
    {
        KIV_DEBUG(logTag() + failure);
    }
    return done;
}

bool VideoCaptureSession::processStartMessage()
{
    // m_vsParamSentTick was set when the last parameters went out, so the difference is the
    // client's set-up time: sent at tick 5000 and started at 5420 gives 420 ms.
    m_clientInitTime = static_cast<int64_t>(getTickCount()) - m_vsParamSentTick;
    KIV_CHECKPOINT(this);
    KIV_DEBUG(logTag() + "Init of client took " + std::to_string(m_clientInitTime) + " ms, connecting to VS ...");
    return logBindingResult(connectToVideoSource(), "Can't connect to VideoSource");
}

bool VideoCaptureSession::processStopMessage()
{
    KIV_CHECKPOINT(this);
    return logBindingResult(disconnectFromVideoSource(), "Can't disconnect from VideoSource");
}

// Describes the source as it runs now, not the values the session would like, so it needs a bound
// source and a configured display. Returns whether the control message was sent.
bool VideoCaptureSession::sendVSParameter()
{
    // Raised before the checks, so even a call that returns false makes an earlier unanswered
    // request belong to an old parameter set. sendStatRequest() then discards that request instead
    // of pausing the stream for it.
    ++m_vsParamConfigNo;
    VideoSource* source = vsPtr();
    if (source == nullptr)
        return false;
    const VideoQualitySpec sourceSpec = source->getVQS();
    KivMessage message(KvlCSCom::SVR_VS_PARAM);
    MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(m_displayIndex, nullptr);
    if (display == nullptr)
    {
        KivLogger::error(logTag() + "Display " + std::to_string(m_displayIndex) + " currently not configured");
        return false;
    }
    message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(m_displayIndex));
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_CONFIG_NO, static_cast<long long>(m_vsParamConfigNo));
    message.addField(KvlCSCom::KIV_VCONF, sourceSpec.m_streamSpec.toConfigString());
    // The rate the encoder runs at, which may be below the one asked for:
    // what the client can expect to get.
    const unsigned int encoderRate = source->encoderFrameRate();
    // Stored only once source and display are known. After an earlier return the old value stays,
    // and announceEncoderRate() still sees a difference and tries again at the next request.
    m_announcedFrameRate = encoderRate;
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_FRAMERATE, static_cast<long long>(encoderRate));
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_QUALITY, static_cast<long long>(sourceSpec.m_quality));
    // Two sizes go out, that of the stream and that of the display itself; they differ when the
    // output is scaled.
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_WIDTH, static_cast<long long>(display->m_streamWidth.load()));
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_HEIGHT, static_cast<long long>(display->m_streamHeight.load()));
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_SERVER_WIDTH, static_cast<long long>(display->width()));
    message.addField(KvlCSCom::KIV_SVR_VS_PARAM_SERVER_HEIGHT, static_cast<long long>(display->height()));
    const std::string text = message.toString();
    KIV_DEBUG(logTag() + "Sending VS parameter \"" + text + "\"");
    const bool sent = m_proxy->sendControlMessage(text, "vs parameter", true);
    // Taken after the send, so the time spent sending does not count towards the client's set-up
    // time in processStartMessage().
    m_vsParamSentTick = static_cast<int64_t>(getTickCount());
    return sent;
}

// Sends a request only when no earlier one is open under the current parameters. With a dead
// interval of 5000 ms, a request open for 1000 ms pauses the stream and one open for 5001 ms drops
// the client. Returns true only when a new request went out.
bool VideoCaptureSession::sendStatRequest()
{
    VideoSource* source = (!m_connectedToVS || m_VideoSourceInterface.isNull()) ? nullptr : vsPtr();
    if (source == nullptr)
    {
        KIV_DEBUG(logTag() + "Currently not connected to VideoSource, skipping stat request");
        return false;
    }
    StatRequestStats& history = m_qosControl.m_statRequestStats;
    int64_t elapsed = 0;
    bool currentConfig = false;
    // One unanswered request is enough to act on: by the time the next one falls due, the client
    // should have replied.
    if (outstandingStatRequest(elapsed, currentConfig))
    {
        if (currentConfig)
        {
            const int deadInterval = QoS::g_clientDeadInterval.get();
            if (elapsed <= deadInterval)
            {
                KIV_DEBUG(logTag() + "Stat request outstanding (send " + std::to_string(elapsed) +
                          "ms ago), waiting for response, vs config " + std::to_string(m_vsParamConfigNo));
                // The pause is recorded only after the source was really disconnected. The open
                // request stays in the history, so awaitEventWhilePausedAsSlow() goes on measuring
                // its age from the original send time.
                if (processStopMessage())
                {
                    pauseVSStream(CLIENT_SLOW);
                    KIV_DEBUG(logTag() + "Client overloaded, video paused.");
                }
                else
                {
                    KIV_DEBUG(logTag() + "Can't stop VS");
                }
                return false;
            }
            dropUnreachableClient(deadInterval);
            return false;
        }
        // The open request belongs to an earlier parameter set, so its missing answer is not held
        // against the client. Without clearing, it would remain in the history beside the new
        // request.
        history.clear();
    }
    // An encoder restarted at another rate is announced before the request
    // that reports it.
    const unsigned int encoderRate = announceEncoderRate(source);
    // Read once, so that the message and the history entry carry the same number even if the
    // sender counts on in between.
    const int32_t frameNumber = m_frameNumber.load();
    KivMessage message(KvlCSCom::SVR_STAT_REQUEST);
    message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(m_displayIndex));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_SVR_FRNO, static_cast<long long>(frameNumber));
    // With quality control off, the client is asked for an acknowledgement only; the request is
    // still sent because the slow and dead client rules depend on its answer.
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_ONLY_ACK, static_cast<long long>(QoS::g_qosEnabled ? 0 : 1));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_CLIENT_COUNT,
                     static_cast<long long>(source->activeConnectedClients()));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_BPI, static_cast<long long>(m_sendQoS.newestBytesPerInterval()));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_CURR_FPI, static_cast<long long>(encoderRate));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_SUPP_FPI, static_cast<long long>(m_maxSvrFrameRate.load()));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_FPI, static_cast<long long>(m_sendQoS.newestFramesPerInterval()));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_MIN_PING, static_cast<long long>(m_proxy->minPing()));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_CURR_PING, static_cast<long long>(m_proxy->recentMinPing()));
    message.addField(KvlCSCom::KIV_SVR_STAT_REQUEST_AUDIO_BPI, m_proxy->audioBitsPerInterval());
    // Entered before the send: a client that answers at once would otherwise
    // have its answer credited to the previous request, and this one would
    // count as unanswered and pause the stream as slow.
    history.markStatRequestSent(frameNumber, m_vsParamConfigNo);
    m_proxy->sendControlMessage(message.toString(), "stat request", false);
    return true;
}

// Must run before the request is recorded: sendVSParameter() raises m_vsParamConfigNo, and a
// request entered under the previous number would be taken for an outdated one. Since the
// announced rate starts at 0, the first nonzero encoder rate also counts as a change.
unsigned int VideoCaptureSession::announceEncoderRate(VideoSource* source)
{
    const unsigned int encoderRate = source->encoderFrameRate();
    if (encoderRate != m_announcedFrameRate.load())
    {
        KIV_DEBUG(logTag() + "Encoder frame rate now " + std::to_string(encoderRate) + ", was " +
                  std::to_string(m_announcedFrameRate.load()));
        sendVSParameter();
    }
    return encoderRate;
}

// Looks at the newest history entry only. A negative response time marks it as unanswered, and a
// send time of 0 or less means there is nothing to measure. The output arguments are written only
// when the result is true.
bool VideoCaptureSession::outstandingStatRequest(int64_t& elapsed, bool& currentConfig)
{
    int64_t responseTime = 0, sendTime = 0;
    int32_t frameNr = 0, configNo = -1;
    if (!m_qosControl.m_statRequestStats.newest(responseTime, frameNr, sendTime, configNo) || sendTime <= 0 ||
        responseTime >= 0)
        return false;
    // Must use the same clock that stamped the request, which is why QoSClock is read here and not
    // getTickCount().
    elapsed = static_cast<int64_t>(QoSClock::tickCount()) - sendTime;
    currentConfig = configNo == m_vsParamConfigNo;
    return true;
}

// Only posts the timeout to the proxy, which ends the client as a whole, and asks this session's
// own loop to stop. Nothing is torn down here, so callers have to return to the loop afterwards.
void VideoCaptureSession::dropUnreachableClient(int deadInterval)
{
    KivLogger::warning(logTag() + "Disconnecting unreachable client after " + std::to_string(deadInterval) + " ms");
    m_proxy->postEvent(new ClientInternalEvent(KivEvent::CP_Timeout, -1));
    requestStopIfActive();
}

// Keeps the dead interval running while the stream is paused and the loop might otherwise block in
// its take with no event coming. A result of true lets the loop go on to its take, also when there
// is no request to judge; false means that the wait ran out or the client was dropped.
bool VideoCaptureSession::awaitEventWhilePausedAsSlow()
{
    // Only a pause for slowness alone: a hidden stream is not asked for
    // statistics, so its client is not judged by them either.
    if (m_streamStatus != CLIENT_SLOW)
        return true;
    int64_t elapsed = 0;
    bool currentConfig = false;
    if (!outstandingStatRequest(elapsed, currentConfig) || !currentConfig)
        return true;
    const int deadInterval = QoS::g_clientDeadInterval.get();
    if (elapsed > deadInterval)
    {
        dropUnreachableClient(deadInterval);
        return false;
    }
    // Looked at again at least once a second, as often as an unpaused
    // session's requests fall due, so that a changed setting takes hold.
    const long wait = static_cast<long>(std::min<int64_t>(deadInterval - elapsed + 1, 1000));
    if (!m_eventQueue.tryWaitSignal(wait))
        return false;
    // The signal belongs to the take that follows.
    m_eventQueue.signal();
    return true;
}

// Reads all fields first, then takes one of three ways: a shared source accepts at most a frame
// rate ceiling, the same stream kind is adjusted in place, and another kind is checked for support
// and reinitialized. A numeric field of 0 means not asked for. Returns true when a change was
// started or a shared viewer's ceiling was set.
bool VideoCaptureSession::processQualityChangeMessage(KivMessage& message)
{
    KIV_DEBUG(logTag() + "Received encoding update");
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    if (source == nullptr)
    {
        KIV_DEBUG(logTag() + "Not connected to VideoSource, ignoring");
        return false;
    }
    const VideoQualitySpec sourceSpec = source->getVQS();
    // Starts as the source's own spec, so a message without an encoding field compares as the same
    // stream kind.
    KivVideoStreamSpec requestedSpec = sourceSpec.m_streamSpec;
    int quality = 0, width = 0, height = 0;
    unsigned frameRate = 0;
    uint32_t bitRate = 0;

    struct Member
    {
        const std::string& key;
        const char* constant;
    };
    // A missing field is a success that leaves out untouched, so the caller's initial value stands
    // for not asked for. Only a present but unreadable value fails, and that ends the whole
    // request before anything was changed.
    auto readInt = [&](const std::string& key, const char* constant, int& out) {
        if (!message.isNotNull(key))
            return true;
        try
        {
            out = message.getIntValue(key);
            return true;
        }
        catch (Poco::Exception&)
        {
            KivLogger::error(logTag() + "Retrieved invalid value for " + key + " " + constant);
            return false;
        }
    };
    try
    {
        int value = 0;
        if (!readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_QTY, "(KIV_CLNT_PARAM_CHANGE_QTY)", quality))
            return false;
        if (quality != 0 && quality != static_cast<int>(sourceSpec.m_quality))
            KIV_DEBUG(logTag() + "Quality update " + std::to_string(quality));
        if (!readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_FR, "(KIV_CLNT_PARAM_CHANGE_FR)", value))
            return false;
        frameRate = static_cast<unsigned>(value);
        if (frameRate != 0 && frameRate != sourceSpec.m_frameRate)
            KIV_DEBUG(logTag() + "Framerate update " + std::to_string(frameRate));
        // value is shared by two fields. Without the reset, a message with frame rate 30 and no
        // bit rate would be read as asking for bit rate 30.
        value = 0;
        if (!readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_BR, "(KIV_CLNT_PARAM_CHANGE_BR)", value))
            return false;
        bitRate = static_cast<uint32_t>(value);
        if (bitRate != 0 && bitRate != static_cast<uint32_t>(sourceSpec.m_avgBitRate))
            KIV_DEBUG(logTag() + "BitRate update " + std::to_string(bitRate));
        if (!readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_WIDTH_INC, "(KIV_CLNT_PARAM_CHANGE_WIDTH_INC)", width))
            return false;
        if (width != 0)
            KIV_DEBUG(logTag() + "Width update " + std::to_string(width));
        if (!readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_HEIGHT_INC, "(KIV_CLNT_PARAM_CHANGE_HEIGHT_INC)", height))
            return false;
        if (height != 0)
            KIV_DEBUG(logTag() + "Height update " + std::to_string(height));
        if (message.isNotNull(KvlCSCom::KIV_VCONF))
        {
            const std::string text = message.getStringValue(KvlCSCom::KIV_VCONF);
            if (requestedSpec.fromString(text) && !sameStreamKind(requestedSpec, sourceSpec.m_streamSpec))
                KIV_DEBUG(logTag() + "Encoding change '" + sourceSpec.m_streamSpec.toString(false) + "' => '" +
                          requestedSpec.toString(false) + "'");
        }
    }
    catch (Poco::Exception& e)
    {
        KivLogger::error(logTag() + "Caught: " + e.displayText() + " protocol error");
    }

    if (source->activeConnectedClients() >= 2)
    {
        // A shared stream takes no one viewer's parameters; a frame rate
        // asked for alone is that viewer's ceiling, which the stream's
        // multi-user control keeps to while the viewer stays.
        const bool moreThanFrameRate = (quality != 0 && quality != static_cast<int>(sourceSpec.m_quality)) ||
                                       (bitRate != 0 && static_cast<long long>(bitRate) != sourceSpec.m_avgBitRate) ||
                                       width != 0 || height != 0 ||
                                       !sameStreamKind(requestedSpec, sourceSpec.m_streamSpec);
        // Values equal to the source's own do not count as a change, so a client that repeats the
        // current quality along with a new frame rate still gets its ceiling.
        if (moreThanFrameRate)
        {
            m_proxy->postWarning(kCantChangeSharedVideo, true, m_displayIndex);
            KIV_DEBUG(logTag() + "Can't change shared VideoSource");
            return false;
        }
        if (frameRate == 0)
            return false;
        // Only this session's limit is stored; the shared source is left as it is, and
        // frameRateCeiling() hands the limit out to it.
        m_qosControl.setClientFrameRateCeiling(frameRate);
        KIV_DEBUG(logTag() + "Frame rate ceiling " + std::to_string(frameRate) + " on a shared VideoSource");
        return true;
    }

    // spec is a reference into the quality control, because adjustVideoSource() applies m_vqs. The
    // edits below therefore change live session state, and saved holds what an unsuccessful
    // request has to put back.
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    const VideoQualitySpec saved = spec;
    // Starting from what the source runs at keeps every parameter the client did not mention at
    // its present value.
    spec = sourceSpec;

    if (frameRate != 0)
    {
        const unsigned minRate = QoS::minFrameRate(sourceSpec.m_streamSpec);
        const unsigned maxRate = QoS::maxFrameRate(sourceSpec.m_streamSpec);
        // Bounded before the comparison, so that a request beyond the limits is no change when the
        // source already runs at the limit: 90 asked for with a maximum of 60 and a source at 60
        // leaves the rate alone.
        const unsigned bounded = frameRate > maxRate ? maxRate : (frameRate < minRate ? minRate : frameRate);
        if (bounded != sourceSpec.m_frameRate)
        {
            const unsigned set = spec.setFrameRate(frameRate);
            if (set == frameRate)
                KIV_DEBUG(logTag() + "Changed frame rate to " + std::to_string(frameRate));
            else
                KIV_DEBUG(logTag() + std::to_string(frameRate) + " requested framerate, adjusting to " +
                          std::to_string(set));
        }
    }

    MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(m_displayIndex, nullptr);
    if (display == nullptr)
    {
        KivLogger::error(logTag() + "Can't update VideoSource, display " + std::to_string(m_displayIndex) +
                         " currently not configured");
        return false;
    }
    if (width != 0 || height != 0)
    {
        // A dimension that is 0 keeps its present value, so a client may change width or height
        // alone.
        const int w = width != 0 ? width : spec.m_outputWidth;
        const int h = height != 0 ? height : spec.m_outputHeight;
        if (spec.setOutputStreamSize(w, h, display))
            KIV_DEBUG(logTag() + "adjusted output stream format to " + std::to_string(spec.m_outputWidth) + "x" +
                      std::to_string(spec.m_outputHeight));
    }
    if (bitRate != 0 && static_cast<long long>(bitRate) != spec.m_avgBitRate)
        spec.setAvgBitRate(static_cast<long long>(bitRate));
    if (quality != 0 && quality != static_cast<int>(spec.m_quality))
    {
        const int best = QoS::m_maxQoSQuality.get();
        const int worst = QoS::m_minQoSQuality.get();
        // Smaller numbers mean better quality, so the maximum quality is the lower bound. With
        // limits of 1 and 5, a request for 7 becomes 5.
        const int bounded = quality < best ? best : std::min(quality, worst);
        if (bounded != quality)
            KIV_DEBUG(logTag() + std::to_string(quality) + " adjusting quality to " + std::to_string(bounded));
        spec.setQuality(static_cast<unsigned>(bounded));
    }

    if (sameStreamKind(requestedSpec, sourceSpec.m_streamSpec))
    {
        // The rate asked for becomes the client's ceiling even when the
        // source already runs at it: the quality control must not raise it.
        if (frameRate != 0)
            m_qosControl.setClientFrameRateCeiling(frameRate);
        // After bounding, the request may come to nothing. The previous parameters are then
        // restored and the source is not touched, but the ceiling set above remains in force.
        if (spec.isQoSEqualTo(sourceSpec))
        {
            spec = saved;
            return false;
        }
        KIV_DEBUG(logTag() + "Change requested by client");
        // Noted before the source is adjusted, with the current interval count, so the quality
        // control knows when the parameters last changed.
        m_qosControl.noteParameterChange(QoSClock::globalIntervalCount());
        // Uses the default stepped mode: a raised frame rate approaches the requested value one
        // step of the increase matrix at a time.
        adjustVideoSource();
        adjustToVideoSource();
        return true;
    }

    // Every refusal warns the client, undoes the edits to m_vqs and yields false, so it can be
    // returned directly. It must come before reinitializeVideoStream(), while restoring m_vqs is
    // still enough.
    auto refuse = [&](int code) {
        m_proxy->postWarning(code, true, m_displayIndex);
        spec = saved;
        return false;
    };
    const bool lossless = isLosslessClass(requestedSpec);
    const bool scaledAllowed = static_cast<bool>(s_bFeatureLosslessScaledEnabled);
    // Tested before the general size comparison, so that a scaled H.264 output gets its own
    // message even when the sizes differ as well.
    if (lossless && display->isH264ScaledOutput() && !scaledAllowed)
        return refuse(kLosslessOnH264ScaledDisabled);
    // Scaling shows as a difference between display and stream size: 2560x1440 streamed as
    // 1280x720 is refused for a lossless kind unless the feature is enabled.
    if (lossless &&
        (display->width() != display->m_streamWidth.load() || display->height() != display->m_streamHeight.load()) &&
        !scaledAllowed)
        return refuse(kLosslessOnScaledDisabled);
    if (!display->supportsEncoding(requestedSpec))
    {
        KIV_DEBUG("Display does not support " + requestedSpec.toString(false));
        return refuse(requestedSpec.bits == 10 ? kTenBitEncodingNotSupported : kEncodingNotSupported);
    }
    // The display's support is not enough; the H.264 source has to accept the kind for this
    // display too.
    if (!StreamVideoSourceH264::supportsEncoding(requestedSpec, m_displayIndex))
        return refuse(kEncodingNotSupported);

    spec.setEncoding(requestedSpec);
    // A new stream kind starts at its own start rate, or at the rate asked
    // for with it, which becomes the ceiling; never above the ceiling.
    VideoQualitySpec fresh(requestedSpec);
    // Setting the ceiling along with the rate keeps the quality control from later raising the new
    // stream above what the client asked for.
    if (frameRate != 0)
    {
        m_qosControl.setClientFrameRateCeiling(frameRate);
        spec.setFrameRate(frameRate);
    }
    else
    {
        spec.setFrameRate(
            m_qosControl.holdToCeiling(static_cast<unsigned>(QoS::startFrameRate(fresh, m_proxy->isWebClient()))));
    }
    reinitializeVideoStream();
    // Returns before the withdrawal below, since a low-bandwidth warning for lossless video still
    // applies to a lossless kind.
    if (lossless)
    {
        if (!QoS::g_qosEnabled)
            m_proxy->postWarning(kLosslessRequestedWithoutQoS, true, m_displayIndex);
        return true;
    }
    if (m_networkWarningSet)
    {
        // The flag is reset along with the withdrawal, so later changes do not withdraw the
        // warning again. It goes through the session's own event queue, unlike the refusals, which
        // go straight to the proxy.
        m_networkWarningSet = false;
        addEvent(new CSWarningEvent(kNetworkBandwidthLowLossless, false, m_displayIndex));
    }
    return true;
}

} // namespace kiv
