// The client statistics reader of a video session's QoS control.

#include "VideoCaptureSessionQoSControl.h"

#include "KivLogger.h"
#include "KvlCSCom.h"
#include "QoS.h"
#include "VideoCaptureSession.h"

#include <Poco/Exception.h>

#define KIV_CP_FILE 220

namespace kiv {

VideoCaptureSessionQoSControl::VideoCaptureSessionQoSControl(VideoCaptureSession& session, KivVideoStreamSpec spec,
                                                             bool webClient)
    : m_session(session),
      m_vqs(VideoQualitySpec::getCurrent(session.m_displayIndex, spec, webClient)),
      m_webClient(webClient),
      m_remoteClientStats(8),
      m_statRequestStats(60)
{
    setId();
    m_frameRateEstimate = QoS::startFrameRate(m_vqs, webClient);
}

void VideoCaptureSessionQoSControl::setId()
{
    m_id = m_session.id() + " (QoS)";
}

namespace {

// Reads one member; an unreadable value logs the member's error line.
template <typename T, typename Getter>
bool readMember(KivMessage& message, const std::string& key, const std::string& quotedKey, const char* constant,
                T& value, Getter get)
{
    try {
        value = (message.*get)(key);
        return true;
    } catch (Poco::Exception&) {
        KivLogger::error("Retrieved invalid value for " + quotedKey + " (" + constant + ")");
        return false;
    }
}

} // namespace

bool VideoCaptureSessionQoSControl::readInt(KivMessage& message, const std::string& key, const char* constant,
                                            int& value)
{
    return readMember(message, key, key, constant, value, &KivMessage::getIntValue);
}

bool VideoCaptureSessionQoSControl::readDouble(KivMessage& message, const std::string& key, const char* constant,
                                               double& value)
{
    return readMember(message, key, "'" + key + "'", constant, value, &KivMessage::getDoubleValue);
}

bool VideoCaptureSessionQoSControl::parseClientStatMessage(KivMessage message, int currentConfigNo,
                                                           int svrRecvFrameNr, KivThread* thread)
{
    KIV_CHECKPOINT(thread);
    RemoteClientStats& stats = m_remoteClientStats;
    ++stats.m_reportsParsed;
    if (QoS::g_qosDebugEnabled)
        KIV_TRACE(m_id + ": Parsing client information");
    if (message.isNotNull(KvlCSCom::KIV_SVR_VS_PARAM_CONFIG_NO)) {
        int configNo = 0;
        if (!readInt(message, KvlCSCom::KIV_SVR_VS_PARAM_CONFIG_NO, "KIV_SVR_VS_PARAM_CONFIG_NO", configNo))
            return false;
        if (configNo < currentConfigNo)
            KIV_DEBUG(m_id + ": Stats for config " + std::to_string(configNo) + " currently at " +
                      std::to_string(currentConfigNo));
    }
    {
        KivScopedLock lock(&m_frameNumberMutex);
        stats.svrRecvFrameNr.addValue(svrRecvFrameNr);
    }
    KIV_CHECKPOINT(thread);
    double value = 0.0;
    if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_DECODE_AVG))
        KIV_DEBUG(m_id + ": KIV_CLNT_STATS_DECODE_AVG is missing in stat message");
    else if (readDouble(message, KvlCSCom::KIV_CLNT_STATS_DECODE_AVG, "KIV_CLNT_STATS_DECODE_AVG", value))
        stats.decodeAvg.addValue(value);
    if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_DECODE_MAX) &&
        readDouble(message, KvlCSCom::KIV_CLNT_STATS_DECODE_MAX, "KIV_CLNT_STATS_DECODE_MAX", value))
        stats.decodeMax.addValue(static_cast<int32_t>(value));
    if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_DECODE_STD))
        KIV_DEBUG(m_id + ": KIV_CLNT_STATS_DECODE_STD is missing in stat message");
    else if (readDouble(message, KvlCSCom::KIV_CLNT_STATS_DECODE_STD, "KIV_CLNT_STATS_DECODE_STD", value))
        stats.decodeStd.addValue(value);
    if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_AVG) &&
        readDouble(message, KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_AVG, "KIV_CLNT_STATS_FRAMESIZE_AVG", value))
        stats.frameSizeAvg.addValue(value);
    int number = 0;
    if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_MAX) &&
        readInt(message, KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_MAX, "KIV_CLNT_STATS_FRAMESIZE_MAX", number))
        stats.frameSizeMax.addValue(number);
    if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_STD) &&
        readDouble(message, KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_STD, "KIV_CLNT_STATS_FRAMESIZE_STD", value))
        stats.frameSizeStd.addValue(value);
    KIV_CHECKPOINT(thread);
    if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_CLNT_FRAMENO)) {
        KivLogger::error(m_id + ": Client stat message incomplete KIV_CLNT_STATS_CLNT_FRAMENO missing");
        KivLogger::error(m_id + ": Received stat message: " + message.toString());
        return false;
    }
    if (!readInt(message, KvlCSCom::KIV_CLNT_STATS_CLNT_FRAMENO, "KIV_CLNT_STATS_CLNT_FRAMENO", number))
        return false;
    {
        KivScopedLock lock(&m_frameNumberMutex);
        stats.clntRecvFrameNr.addValue(number);
    }
    if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_SVR_FRAMENO)) {
        KivLogger::error(m_id + ": Client stat message incomplete KIV_CLNT_STATS_SVR_FRAMENO missing");
        return false;
    }
    if (!readInt(message, KvlCSCom::KIV_CLNT_STATS_SVR_FRAMENO, "KIV_CLNT_STATS_SVR_FRAMENO", number))
        return false;
    stats.svrFrameSendNr.addValue(number);
    if (number > 0)
        m_statRequestStats.markStatsReceived(number);
    if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_CLNT_FRPINT)) {
        if (!readInt(message, KvlCSCom::KIV_CLNT_STATS_CLNT_FRPINT, "KIV_CLNT_STATS_CLNT_FRPINT", number))
            return false;
        stats.framesPerInterval.addValue(number);
    } else {
        KivLogger::error(m_id + ": Client stat message incomplete KIV_CLNT_STATS_CLNT_FRPINT missing");
        KivLogger::error(m_id + ": Received stat message: " + message.toString());
    }
    return true;
}

void VideoCaptureSessionQoSControl::resetQoSCalc(int initialFrameRate)
{
    KIV_DEBUG(m_id + ": Reset QoS calculation, new initial frame rate " + std::to_string(initialFrameRate));
    m_frameRateEstimate = initialFrameRate;
    m_session.m_qosBadCycles = 0;
    m_session.m_qosGoodCycles = 0;
}

void VideoCaptureSessionQoSControl::resetQoSCalcHard(int initialFrameRate)
{
    KIV_DEBUG(m_id + ": Hard reset QoS calculation");
    resetQoSCalc(initialFrameRate);
}

double VideoCaptureSessionQoSControl::newestDecodeAvg()
{
    const ValueContainer<double>& ring = m_remoteClientStats.decodeAvg;
    return ring.getCount() > 0 ? ring.getValue(0) : 0.0;
}

int64_t VideoCaptureSessionQoSControl::framesOnTheWire()
{
    KivScopedLock lock(&m_frameNumberMutex);
    const RemoteClientStats& stats = m_remoteClientStats;
    if (stats.clntRecvFrameNr.getCount() < 2 || stats.svrRecvFrameNr.getCount() < 2)
        return 0;
    const int64_t onTheWire =
        static_cast<int64_t>(stats.svrRecvFrameNr.getValue(0)) - stats.clntRecvFrameNr.getValue(0) - 1;
    return onTheWire < 0 ? 0 : onTheWire;
}

} // namespace kiv
