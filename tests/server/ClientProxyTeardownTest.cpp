// A client's display closed (90), or the client gone, while that display's
// video set-up (12) is still on its way: the set-up is held in the source
// factory until the client proxy has begun to end the session, then falls
// back to the client's other decode capabilities. The proxy must end the
// session without a deadlock, and the hub must stay responsive: after every
// round a new control socket gets its client id within 2 s.
// A video socket handed to its display's session while the client's proxy
// ends that session must find the session alive.
// A client info that arrives while a new session reads the client's decode
// capabilities under the sessions lock must wait for the read to end.

#include "XvfbHubTest.h"

#include "KvlCSCom.h"
#include "client/ClientProxyHandOverHook.h"
#include "video/VideoSourceFactory.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/syscall.h>

using namespace kiv;
using namespace server_test;

namespace {

/// A browser's client info with the given decode capabilities.
KivMessage browserClientInfo(const std::string& decodeCaps)
{
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
    info.addField(KvlCSCom::KIV_VCONF, decodeCaps);
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
    return info;
}

/// A browser's client info that decodes only 10-bit streams, which no
/// display here carries: every source lookup of its set-up is refused.
KivMessage tenBitClientInfo()
{
    return browserClientInfo("3,0,10;0,0,10");
}

/// Installs a test hook for a scope.
template <typename Hook>
class InstalledHook
{
public:
    InstalledHook(std::atomic<Hook*>& slot, Hook& hook) : m_slot(slot) { m_slot.store(&hook); }
    ~InstalledHook() { m_slot.store(nullptr); }
    InstalledHook(const InstalledHook&) = delete;
    InstalledHook& operator=(const InstalledHook&) = delete;

private:
    std::atomic<Hook*>& m_slot;
};

/// True when some thread of this process sleeps in the kernel on a futex word
/// inside the given lock, i.e. waits to take it. Read from each thread's
/// current system call and its first argument, the futex address.
bool someThreadWaitsFor(const KivMutex& lock)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(&lock);
    const auto end = begin + sizeof lock;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        std::string address;
        if (!(call >> number >> address) || number != SYS_futex)
            continue;
        const std::uintptr_t word = std::stoull(address, nullptr, 16);
        if (word >= begin && word < end)
            return true;
    }
    return false;
}

/// The line the proxy logs for a client's decode capabilities once it took them.
std::string decodeCapsLine(const std::string& decodeCaps)
{
    std::list<KivVideoStreamSpec> list;
    configStringToVideoStreamSpecList(decodeCaps, list);
    return " Client decode cap       : " + videoStreamSpecListToString(list) + " (" + decodeCaps + ")";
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

    std::unique_ptr<TestClient> openVideoSocket(const std::string& clientId, int display)
    {
        SocketOptions video;
        video.clientId = clientId;
        video.video = true;
        video.display = display;
        return openSocket(video);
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
    InstalledHook<VideoHandOverHook> installed(g_videoHandOverHook, hook);
    auto videoSocket = openVideoSocket(client->id, 0);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return reached.load(); }, 10000ms));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
    EXPECT_TRUE(staged.load());
    EXPECT_TRUE(hubAnswers());
}

TEST_F(ClientProxyTeardownIntegration, ClientInfoArrivingWhileANewSessionReadsTheDecodeCapsWaitsForTheRead)
{
    const std::string firstCaps = "0,0,8";
    const std::string secondCaps = "3,0,8;2,0,8";
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    client->send(browserClientInfo(firstCaps));
    ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
    ASSERT_TRUE(logged(decodeCapsLine(firstCaps)));
    client->received.clear();
    const std::string processing = client->id + ": Client proxy processing RC_CP_Info";
    const auto infosProcessed = [&] {
        int n = 0;
        for (const std::string& text : capture.channel().texts())
            n += text.find(processing) != std::string::npos ? 1 : 0;
        return n;
    };
    const int infosBefore = infosProcessed();
    ASSERT_GE(infosBefore, 1) << "the proxy logs no line per event";

    std::atomic<bool> reached{false};
    std::atomic<bool> done{false};
    std::atomic<bool> staged{false};
    std::atomic<bool> unchanged{false};
    // While the new session of the video socket reads the caps (hub thread,
    // sessions lock held), the client sends new ones. The read goes on once
    // the proxy has taken them, or once its thread is seen waiting for the
    // sessions lock with the new info in hand; the list must not have changed.
    DecodeCapsReadHook hook = [&](KivMutex& sessionsLock, const std::list<KivVideoStreamSpec>& decodeCaps) {
        if (reached.exchange(true))
            return;
        const std::list<KivVideoStreamSpec> seen = decodeCaps;
        client->send(browserClientInfo(secondCaps));
        staged.store(tessel_test::waitUntil(
            [&] {
                return logged(decodeCapsLine(secondCaps)) ||
                       (infosProcessed() > infosBefore && someThreadWaitsFor(sessionsLock));
            },
            10000ms));
        unchanged.store(decodeCaps == seen);
        done.store(true);
    };
    InstalledHook<DecodeCapsReadHook> installed(g_decodeCapsReadHook, hook);
    auto videoSocket = openVideoSocket(client->id, 0);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return done.load(); }, 20000ms));
    EXPECT_TRUE(staged.load());
    EXPECT_TRUE(unchanged.load()) << "the decode caps changed under the sessions lock";
    // Once the read is over, the held-back info goes through.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return logged(decodeCapsLine(secondCaps)); }, 10000ms));
    EXPECT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM, nullptr, 10000ms), nullptr);
    EXPECT_TRUE(hubAnswers());
}
