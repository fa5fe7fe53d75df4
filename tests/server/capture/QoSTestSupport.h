#pragma once
// Shared pieces of the quality-control tests: settings changed for one test,
// a video source that records each quality change applied to it, a video
// session bound to that source, and client statistics reports.

#include "../video/VideoTestSupport.h"
#include "CaptureTestSupport.h"
#include "ClientJSONMessageEvent.h"
#include "DisplayConfig.h"
#include "KivBaseConfig.h"
#include "KivServerGlobals.h"
#include "KivVideoStreamSpec.h"
#include "KvlCSCom.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "QoSClock.h"
#include "ServerConfig.h"
#include "VideoSource.h"
#include "VideoSourceInterface.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace capture_test {

/// The process's configuration object, so that settings read like a server's.
inline void qosConfiguration()
{
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
}

/// Sets a setting's cached value for the life of the object, then restores it.
template <typename Entry, typename Value>
class SettingOverride
{
public:
    SettingOverride(Entry& entry, Value value) : m_entry(entry)
    {
        qosConfiguration();
        m_old = m_entry.get();
        m_entry.m_value.store(value);
    }
    ~SettingOverride() { m_entry.m_value.store(m_old); }

private:
    Entry& m_entry;
    Value m_old{};
};

template <typename Entry, typename Value>
std::unique_ptr<SettingOverride<Entry, Value>> setting(Entry& entry, Value value)
{
    return std::make_unique<SettingOverride<Entry, Value>>(entry, value);
}

/// A manual QoS clock for the life of the object.
struct ManualClock
{
    explicit ManualClock(uint64_t start = 1000000) { kiv::QoSClock::setManual(start); }
    ~ManualClock() { kiv::QoSClock::useSystem(); }
    void advance(uint64_t ms) { kiv::QoSClock::advance(ms); }
};

/// A source that never runs its thread; each quality change applied to it is recorded.
class RecordingQoSSource : public kiv::VideoSource
{
public:
    RecordingQoSSource(kiv::VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display)
        : VideoSource(kiv::VideoSourceTypes::StreamVideoSource, spec, spec.m_streamSpec, display)
    {
    }
    bool heProcessEvent(kiv::VideoSourceEvent) override { return true; }
    bool doSetup() override { return true; }
    void doCleanup() override {}
    bool doTeardown() override { return true; }
    Poco::AutoPtr<kiv::VideoFrame> getNextVideoFrame() override
    {
        return new kiv::VideoFrame(kiv::VideoFrame::FS_ERROR);
    }
    bool isAvailable() override { return true; }
    bool doRestart() override { return true; }
    bool applyVQSToVS() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_applied.push_back(getVQS());
        return true;
    }
    bool vsSupportsEncoding(kiv::KivVideoStreamSpec) override { return true; }
    /// The rate its encoder runs at: m_encoderRate when set, else the quality settings' rate.
    unsigned int encoderFrameRate() override
    {
        const unsigned int rate = m_encoderRate.load();
        return rate != 0 ? rate : VideoSource::encoderFrameRate();
    }
    std::atomic<unsigned int> m_encoderRate{0};

    /// Marks the source as just set up, so that it refuses quality changes for a while.
    void justSetUp() { m_lastSetupInterval.store(kiv::getGlobalIntervalCount() + 1000000); }
    void settled() { m_lastSetupInterval.store(0); }

    std::vector<kiv::VideoQualitySpec> applied()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_applied;
    }
    /// One interval's statistics as bound sessions that are not in the test
    /// would leave them: the rate and bit rate they want, how many are stable.
    void interval(unsigned int minFrameRate, long long minBitRate, int stable, int served)
    {
        m_maxQueueBacklog = 0;
        m_minSessionFrameRate = minFrameRate;
        m_minSessionBitRate = minBitRate;
        m_minPageFrameRate = kNoPageLimit;
        m_stableSessions = stable;
        m_servedSessions = served;
    }
    /// Sets the rates the source runs with, as if a change had been applied.
    void runAt(unsigned int frameRate, long long bitRate)
    {
        kiv::VideoQualitySpec spec = getVQS();
        spec.m_frameRate = frameRate;
        spec.setAvgBitRate(bitRate);
        updateVSCaptureQualityData(spec);
    }

private:
    std::mutex m_mutex;
    std::vector<kiv::VideoQualitySpec> m_applied;
};

/// Adds a display to the current configuration for the life of the object.
using QoSDisplay = tessel_test::TestDisplay;

/// A client statistics report (type 16).
struct Report
{
    int backlog = 0;     ///< frames sent that the client had not received
    int clntFrameNo = 0; ///< set from the backlog when replayed
    int svrFrameNo = 0;
    double decodeAvg = 10.0;
    double decodeStd = 4.0;
    int framesPerInterval = 24; ///< pictures the client painted in its interval

    kiv::KivMessage message() const
    {
        kiv::KivMessage m(kiv::KvlCSCom::CLNT_STATS);
        m.addFieldDbl(kiv::KvlCSCom::KIV_CLNT_STATS_DECODE_AVG, decodeAvg);
        m.addFieldDbl(kiv::KvlCSCom::KIV_CLNT_STATS_DECODE_STD, decodeStd);
        m.addField(kiv::KvlCSCom::KIV_CLNT_STATS_CLNT_FRAMENO, static_cast<long long>(clntFrameNo));
        m.addField(kiv::KvlCSCom::KIV_CLNT_STATS_SVR_FRAMENO, static_cast<long long>(svrFrameNo));
        m.addField(kiv::KvlCSCom::KIV_CLNT_STATS_CLNT_FRPINT, static_cast<long long>(framesPerInterval));
        return m;
    }
};

/// A video session on display 0 (1920x1080), bound to a recording source
/// that runs at the given rates and may take a change. Its thread runs
/// unless threaded is false: then the events it posts to itself (a new
/// set-up after a change of stream kind) wait unhandled.
struct QoSRig
{
    QoSRig(unsigned int frameRate, long long bitRate,
           kiv::KivVideoStreamSpec streamSpec = kiv::KivVideoStreamSpec(3, 0, 8), bool webClient = true,
           bool threaded = true)
        : display(0, 1920, 1080)
    {
        qosConfiguration();
        rig.proxy.m_webClient = webClient;
        if (threaded)
        {
            client = &rig.addSession(0, false);
        }
        else
        {
            rig.clients.push_back(std::make_unique<SessionClient>());
            client = rig.clients.back().get();
            client->session = new kiv::VideoCaptureSession(&rig.proxy, 0, kiv::KivVideoStreamSpec(3, 0, 8));
        }
        session = client->session;
        bind(frameRate, bitRate, streamSpec);
        // Enough global intervals since the source's set-up for a change.
        for (int i = 0; i < 8; ++i)
            kiv::incrGlobalIntervalCount();
    }
    ~QoSRig() { unbind(); }

    /// Binds the session to a new recording source of that stream kind, as
    /// a set-up would.
    void bind(unsigned int frameRate, long long bitRate, kiv::KivVideoStreamSpec streamSpec)
    {
        kiv::VideoQualitySpec spec = kiv::VideoQualitySpec::getCurrent(0, streamSpec, rig.proxy.m_webClient.load());
        spec.m_frameRate = frameRate;
        spec.setAvgBitRate(bitRate);
        source = new RecordingQoSSource(spec, display.get());
        source->acquire();
        handle = new kiv::VideoSourceInterface();
        handle->m_videoSource = source;
        session->m_VideoSourceInterface = handle;
        session->m_qosControl.m_vqs = spec;
        session->m_qosControl.resetQoSCalc(static_cast<int>(frameRate));
        session->m_connectedToVS = true;
    }
    void unbind()
    {
        session->m_connectedToVS = false;
        session->m_VideoSourceInterface = nullptr;
        if (!handle.isNull())
            handle->m_videoSource = nullptr;
        handle = nullptr;
        delete source;
        source = nullptr;
    }
    /// The client's parameter change (88) as the session handles it.
    bool ask(const std::string& json)
    {
        kiv::KivMessage change(json);
        return session->processQualityChangeMessage(change);
    }

    /// One report through the session's statistics handler: the server's
    /// frame counter moves on by sent frames, the client lags by backlog.
    /// With request set, the report answers a stat request sent just before.
    bool report(Report r, int sent = 24, bool request = true)
    {
        if (request)
        {
            control().m_statRequestStats.markStatRequestSent(frameCounter, 0);
            r.svrFrameNo = frameCounter;
        }
        frameCounter += sent;
        r.clntFrameNo = frameCounter - 1 - r.backlog;
        auto* event = new kiv::ClientStatMessageEvent(0, r.message(), frameCounter);
        const size_t before = source->applied().size();
        session->processStatsAndHandleQoSChanges(event);
        event->release();
        return source->applied().size() > before;
    }
    /// Pushes one interval's average send-queue length, as the proxy would.
    void sendQueue(double length)
    {
        kiv::KivScopedLock lock(&session->m_sendQoS.m_mutex);
        session->m_sendQoS.m_queAvgLen.addValue(length);
    }
    kiv::VideoCaptureSessionQoSControl& control() { return session->m_qosControl; }

    QoSDisplay display;
    SessionRig rig;
    SessionClient* client = nullptr;
    kiv::VideoCaptureSession* session = nullptr;
    RecordingQoSSource* source = nullptr;
    Poco::AutoPtr<kiv::VideoSourceInterface> handle;
    int frameCounter = 1000;
};

} // namespace capture_test
