// A client's display closed (90), or the client gone, while that display's
// video set-up (12) is still on its way: the set-up is held in the source
// factory until the client proxy has begun to end the session, then falls
// back to the client's other decode capabilities. The proxy must end the
// session without a deadlock, and the hub must stay responsive: after every
// round a new control socket gets its client id within 2 s.
// A video socket handed to its display's session while the client's proxy
// ends that session must find the session alive.

#include "XvfbHubTest.h"

#include "KvlCSCom.h"
#include "client/ClientProxyHandOverHook.h"
#include "video/VideoSourceFactory.h"

#include <atomic>
#include <thread>

using namespace kiv;
using namespace server_test;

namespace {

/// A browser's client info that decodes only 10-bit streams, which no
/// display here carries: every source lookup of its set-up is refused.
KivMessage tenBitClientInfo()
{
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
    info.addField(KvlCSCom::KIV_VCONF, "3,0,10;0,0,10");
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
    return info;
}

enum class Ending
{
    DisplayClosed,
    ClientGone,
};

/// Every round admits a client and two probes.
class ClientProxyTeardownIntegration : public XvfbHubTest
{
protected:
    bool logged(const std::string& text) { return capture.channel().contains(text); }

    /// The hub takes a multi-user update (which reads every client's video
    /// sessions), then admits a new control socket: its id must come in time.
    bool hubAnswers()
    {
        hub->addEvent(new BaseInternalEvent(KivEvent::CP_UpdateClients));
        auto probe = openSocket(SocketOptions());
        return probe->waitFor(KvlCSCom::SVR_CLNT_ID, nullptr, 2000ms) != nullptr;
    }
};

} // namespace

TEST_F(ClientProxyTeardownIntegration, EndingADisplayDuringItsSetUpFreezesNeitherTheClientNorTheHub)
{
    const Ending rounds[] = {Ending::DisplayClosed, Ending::ClientGone, Ending::DisplayClosed, Ending::ClientGone};
    int round = 0;
    for (Ending ending : rounds)
    {
        SCOPED_TRACE("round " + std::to_string(++round) +
                     (ending == Ending::DisplayClosed ? ": display closed" : ": client gone"));
        auto client = connectClient();
        ASSERT_FALSE(client->id.empty());
        client->send(tenBitClientInfo());
        ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
        const std::string session = client->id + " (Video, CS 0): ";
        {
            // The set-up waits in the factory until the proxy ends its session.
            KivScopedLock factory(&VideoSourceFactory::s_activeVideoSourcesListMutex);
            KivMessage setup(KvlCSCom::CLNT_VIDEO_SETUP);
            setup.addField(KvlCSCom::KIV_MSG_SCREEN_ID, 0LL);
            setup.addField(KvlCSCom::KIV_VCONF, "3,0,10");
            client->send(setup);
            ASSERT_TRUE(tessel_test::waitUntil([&] { return logged(session + "Acquiring VideoSource for display 0"); },
                                               10000ms));
            if (ending == Ending::DisplayClosed)
            {
                KivMessage close(KvlCSCom::CLNT_CLOSE);
                close.addField(KvlCSCom::KIV_MSG_SCREEN_ID, 0LL);
                client->send(close);
            }
            else
            {
                client->socket->shutdown();
            }
            ASSERT_TRUE(tessel_test::waitUntil([&] { return logged(session + "Called VideoCaptureSession shutdown"); },
                                               10000ms));
        }
        EXPECT_TRUE(hubAnswers());
        // The set-up gave up on every capability, and the client ended.
        EXPECT_TRUE(tessel_test::waitUntil([&] { return logged(session + "Can't acquire video source"); }, 10000ms));
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
        EXPECT_TRUE(hubAnswers());
    }
}

TEST_F(ClientProxyTeardownIntegration, AVideoSocketHandedOverWhileTheClientEndsReachesALiveSession)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    std::atomic<bool> reached{false};
    std::atomic<bool> staged{false};
    // Between the session's look-up and the hand-over the client goes away;
    // the hand-over goes on once the proxy's teardown has ended its sessions,
    // or once it is plain that it cannot: another thread finds the sessions
    // lock taken, last by this thread.
    VideoHandOverHook hook = [&](KivMutex& sessionsLock) {
        if (reached.exchange(true))
            return;
        const Poco::Thread* self = Poco::Thread::current();
        const int me = self != nullptr ? self->id() : 0;
        const auto heldHere = [&] {
            bool taken = false;
            std::thread probe([&] {
                taken = sessionsLock.tryLock();
                if (taken)
                    sessionsLock.unlock();
            });
            probe.join();
            return !taken && sessionsLock.owner() == me;
        };
        client->socket->shutdown();
        staged.store(tessel_test::waitUntil([&] { return logged(client->id + ": ClientProxy deleted") || heldHere(); },
                                            10000ms));
    };
    g_videoHandOverHook.store(&hook);
    struct Unhook
    {
        ~Unhook() { g_videoHandOverHook.store(nullptr); }
    } unhook;
    SocketOptions video;
    video.clientId = client->id;
    video.video = true;
    video.display = 0;
    auto videoSocket = openSocket(video);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return reached.load(); }, 10000ms));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
    EXPECT_TRUE(staged.load());
    EXPECT_TRUE(hubAnswers());
}
