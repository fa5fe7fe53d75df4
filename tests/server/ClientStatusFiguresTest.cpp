// The video figures of a client's entry in the multi-user status list: one
// value per video session, in display order, from what the session's quality
// control holds and what its sender sent.

#include "ServerTestSupport.h"

#include "ClientProxy.h"
#include "DisplayConfig.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "VideoCaptureSession.h"

#include <Poco/JSON/Object.h>

#include <vector>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

/// A display of the given size in the current configuration while it lives.
class StatusDisplay
{
public:
    StatusDisplay(int index, int width, int height) : m_entry(new MacOSDisplayEntry())
    {
        m_entry->m_screenWidth = width;
        m_entry->m_screenHeight = height;
        m_entry->setDisplayIdx(index);
        m_entry->adjustStreamParameter(true);
        KivScopedLock lock(&DisplayConfig::m_configMutex);
        DisplayConfig::g_currentConfig.m_displays.push_back(m_entry.get());
    }
    ~StatusDisplay()
    {
        KivScopedLock lock(&DisplayConfig::m_configMutex);
        DisplayConfig::g_currentConfig.m_displays.remove(m_entry.get());
    }
    MacOSDisplayEntry* get() const { return m_entry.get(); }

private:
    std::unique_ptr<MacOSDisplayEntry> m_entry;
};

struct SessionState
{
    unsigned int frameRate;
    std::vector<int32_t> reportedFrames; ///< oldest first
    int32_t lastIntervalBytes;
    int32_t serverFrameRate;
};

VideoCaptureSession* sessionWith(ClientProxy& proxy, int display, const SessionState& state)
{
    auto* session = new VideoCaptureSession(&proxy, display, KivVideoStreamSpec(3, 0, 8));
    session->m_qosControl.m_vqs.m_frameRate = state.frameRate;
    session->m_qosControl.publishTargets();
    {
        KivScopedLock lock(&session->m_qosControl.m_statsMutex);
        for (int32_t frames : state.reportedFrames)
            session->m_qosControl.m_remoteClientStats.framesPerInterval.addValue(frames);
    }
    {
        KivScopedLock lock(&session->m_sendQoS.m_mutex);
        session->m_sendQoS.m_bpInt.addValue(state.lastIntervalBytes);
    }
    session->m_maxSvrFrameRate = state.serverFrameRate;
    return session;
}

} // namespace

TEST(ClientStatusFigures, OneValuePerSessionInDisplayOrder)
{
    server_test::configuration();
    StatusDisplay display0(0, 1920, 1080);
    StatusDisplay display2(2, 1280, 720);
    ClientProxy proxy("hugo", false, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
    proxy.m_minPing.store(4);
    proxy.m_hasKBMAccess.store(true);
    // A floor above 1, so that a rate below the range can be shown.
    const int oldFloor = QoS::m_minFrameRateH264.get();
    server_test::setSetting(QoS::m_minFrameRateH264, 5);
    const KivVideoStreamSpec h264(3, 0, 8);
    const unsigned int highest = QoS::maxFrameRate(h264);
    const unsigned int lowest = QoS::minFrameRate(h264);
    ASSERT_EQ(lowest, 5u);
    // Display 0: reports 24, 25, 26 (newest), 12800 bytes, the source at most 45.
    // Display 1: no session. Display 2: a rate above the range, one frame in
    // the last three reports (average 0, so shown as 1), nothing sent.
    // Display 3: below the range and no report yet.
    {
        KivScopedLock lock(&proxy.m_videoSessionsMutex);
        ASSERT_GE(proxy.m_videoSessions.size(), 4u);
        proxy.m_videoSessions[0] = sessionWith(proxy, 0, {30, {24, 25, 26}, 12800, 45});
        proxy.m_videoSessions[2] = sessionWith(proxy, 2, {highest + 50, {9, 0, 0, 1}, 0, 0});
        proxy.m_videoSessions[3] = sessionWith(proxy, 3, {lowest - 1, {}, 255, 60});
    }
    const auto target = [](int width, int height) {
        StatusDisplay probe(7, width, height);
        return QoS::defaultAvgBitRate(KivVideoStreamSpec(3, 0, 8))
                   .getRate(static_cast<unsigned long long>(probe.get()->m_streamWidth.load()),
                            static_cast<unsigned long long>(probe.get()->m_streamHeight.load())) /
               128;
    };
    const long long target0 = target(1920, 1080);
    const long long target2 = target(1280, 720);
    ASSERT_GT(target0, target2);

    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    std::string summary;
    ASSERT_TRUE(proxy.assembleClientInfo(entry, summary));
    EXPECT_EQ(entry->getValue<std::string>("CSFr"), "25, 1, 0");
    EXPECT_EQ(entry->getValue<std::string>("CSSuppFr"),
              "30, " + std::to_string(highest) + ", " + std::to_string(lowest));
    EXPECT_EQ(entry->getValue<std::string>("CSSvrFr"), "45, 0, 60");
    EXPECT_EQ(entry->getValue<std::string>("CSCurrBr"), "100, 0, 1");
    // Display 3 has no display entry: no target.
    EXPECT_EQ(entry->getValue<std::string>("CSTargetBr"),
              std::to_string(target0) + ", " + std::to_string(target2) + ", 0");
    EXPECT_EQ(entry->getValue<int>("CSPingTime"), 4);
    EXPECT_NE(
        summary.find(" host kbm fr: 30, " + std::to_string(highest) + ", " + std::to_string(lowest) + " ping: 4/"),
        std::string::npos)
        << summary;

    // A client whose video is paused shows no figures.
    proxy.m_videoPaused.store(true);
    Poco::JSON::Object::Ptr paused(new Poco::JSON::Object);
    summary.clear();
    ASSERT_TRUE(proxy.assembleClientInfo(paused, summary));
    for (const char* member : {"CSFr", "CSSuppFr", "CSSvrFr", "CSCurrBr", "CSTargetBr"})
        EXPECT_EQ(paused->getValue<std::string>(member), "") << member;
    EXPECT_EQ(summary.find(" fr: "), std::string::npos);

    // Taken out under the lock, deleted (their sender threads joined) outside it.
    std::vector<VideoCaptureSession*> sessions;
    {
        KivScopedLock lock(&proxy.m_videoSessionsMutex);
        for (VideoCaptureSession*& session : proxy.m_videoSessions)
        {
            sessions.push_back(session);
            session = nullptr;
        }
    }
    for (VideoCaptureSession* session : sessions)
        delete session;
    server_test::setSetting(QoS::m_minFrameRateH264, oldFloor);
}
