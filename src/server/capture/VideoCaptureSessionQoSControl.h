#pragma once
// The quality-of-service state of one video session: the quality spec it
// asks for and what its client reported.

#include "KivMessage.h"
#include "KivVideoStreamSpec.h"
#include "RemoteClientStats.h"
#include "StatRequestStats.h"
#include "VideoQualitySpec.h"

#include <string>

namespace kiv {

class KivThread;
class VideoCaptureSession;

/// Lives inside its video session and is used on the session's thread; the
/// stat-request history is also marked from the control receive thread and
/// locks itself.
class VideoCaptureSessionQoSControl
{
public:
    VideoCaptureSessionQoSControl(VideoCaptureSession& session, KivVideoStreamSpec spec, bool webClient);

    /// Log id: the session's id and " (QoS)".
    void setId();
    /// Reads one client statistics message into the rings; false when rejected.
    bool parseClientStatMessage(KivMessage message, int currentConfigNo, int svrRecvFrameNr, KivThread* thread);
    void resetQoSCalc(int initialFrameRate);
    void resetQoSCalcHard(int initialFrameRate);
    /// Newest reported average decode time, 0 without reports.
    double newestDecodeAvg();
    /// Frames sent but not yet reported received, from the two newest reports; 0 when unknown.
    int64_t framesOnTheWire();

    VideoCaptureSession& m_session;
    std::string m_id;
    VideoQualitySpec m_vqs;
    bool m_webClient;
    RemoteClientStats m_remoteClientStats;
    StatRequestStats m_statRequestStats;
    int32_t m_frameRateEstimate = 0;

private:
    bool readInt(KivMessage& message, const std::string& key, const char* constant, int& value);
    bool readDouble(KivMessage& message, const std::string& key, const char* constant, double& value);
    /// Guards the two frame-number rings, which the frame intake reads on the source thread.
    KivMutex m_frameNumberMutex;
};

} // namespace kiv
