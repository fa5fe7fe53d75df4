// The housekeeping worker's delayed requests and the resolution access limit.

#include "ServerTestSupport.h"

#include "Invite.h"
#include "KivKeyMapper.h"
#include "KvlServerWorkThread.h"
#include "OSSession.h"
#include "StandinConsoleUser.h"
#include "UserSpaceServerInterface.h"
#include "UserSpaceTestSupport.h"
#include "XvfbDisplay.h"

#include <Poco/Timer.h>

using namespace kiv;
using namespace server_test;

// Runs the housekeeping worker against the test hub and checks what its cycles do with requests
// that were left for it. The fixture shortens two intervals to 1 and creates the worker, but
// leaves starting it to each test, so a test can set up flags, clients or displays before the
// first cycle. Requests travel through shared state of the server and worker classes, and results
// are read back from messages to connected clients, captured log lines or that same state. As the
// worker acts on its own thread, its effects are mostly polled with a time limit. Teardown stops
// the worker first and then restores the shared settings and flags.
class WorkerIntegration : public HubTest
{
protected:
    KvlServerWorkThread* worker = nullptr;

    void SetUp() override
    {
        HubTest::SetUp();
        setSetting(Server::m_muClientUpdateInterval, 1);
        setSetting(Server::m_muHostReconnectedInterval, 1);
        worker = new KvlServerWorkThread();
        // From here the server reaches the worker through this pointer. The fixture never deletes
        // it; teardown goes through the server and expects the pointer to be null afterwards.
        Server::m_worker.store(worker);
    }
    void TearDown() override
    {
        // The worker has to stop before the settings and flags below are reset, or a late cycle
        // could still read or change them.
        Server::shutdownWorkerThread();
        EXPECT_EQ(Server::m_worker.load(), nullptr);
        setSetting(Server::m_muClientUpdateInterval, 4);
        setSetting(Server::m_muHostReconnectedInterval, 60);
        // These flags belong to the classes and not to the worker object, so a request left set
        // would carry over into the next test.
        KvlServerWorkThread::m_updateClientsRequested.store(false);
        Server::m_autoLockIsLimited.store(false);
        HubTest::TearDown();
    }
};

TEST_F(WorkerIntegration, PendingReservationExpiresOnTheSecondCycle)
{
    // Set before the start, so the first cycle already finds three pending requests. The test
    // checks that the count reaches 0 in time, not in which cycle that happens.
    Server::m_clientRequestPending.store(3);
    worker->startThread();
    EXPECT_TRUE(tessel_test::waitUntil([] { return Server::m_clientRequestPending.load() == 0; }, 5000ms));
}

TEST_F(WorkerIntegration, ClientListIsRefreshedWhileClientsAreConnected)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // Connecting may already have brought status messages, so the baseline is counted first and
    // only later ones matter.
    const int before = client->count(KvlCSCom::MU_SVR_CLNT_STATUS, 100ms);
    KvlServerWorkThread::addUpdateClientRequest();
    worker->startThread();
    // Two more messages are needed: with one counted before, the total must reach 3. A single
    // answer to the one request above is not enough.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return client->count(KvlCSCom::MU_SVR_CLNT_STATUS, 200ms) >= before + 2; },
                                       8000ms));
}

TEST_F(WorkerIntegration, AutoLockRunsWhenNoClientIsLeft)
{
    worker->addAutoLockRequest();
    worker->startThread();
    EXPECT_TRUE(capture.channel().waitFor("ScreenSaver activation not supported on MacOS", 5000ms));
    // The log line does not prove that the request flag is already cleared, so the flag is polled
    // separately.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !worker->m_autoLockRequested.load(); }, 3000ms));
}

TEST_F(WorkerIntegration, GuestsWithoutHostAreRemovedAfterTheReconnectInterval)
{
    // The test keeps its own reference to the invite, so its state can still be read after the
    // guest's connection has closed.
    Poco::AutoPtr<GuestInvite> entry(new GuestInvite("visitor", "k"));
    SocketOptions options;
    options.userName = "visitor";
    options.invite = entry;
    auto guest = connectClient(options);
    ASSERT_FALSE(guest->id.empty());
    // No host connects in this test, and the reconnect interval is 1 from the fixture, so the
    // removal comes due within the default wait.
    KvlServerWorkThread::addRemoveGuestsRequest();
    worker->startThread();
    const KivMessage* kicked = guest->waitFor(KvlCSCom::SVR_ERROR);
    ASSERT_NE(kicked, nullptr);
    EXPECT_EQ(kicked->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 70);
    EXPECT_TRUE(guest->waitClosed());
    EXPECT_EQ(entry->state(), GuestRejected);
}

TEST_F(WorkerIntegration, AccessLimitAlternatesAndRestoresTheClientLimit)
{
    worker->startThread();
    setSetting(Server::m_maxClientCount, 5);
    // With false the call tells whether the limit is armed; with true, whether access is revoked
    // at this moment. The two differ between arming and the first tick, as checked below.
    EXPECT_FALSE(Server::accessLimited(false));
    EXPECT_TRUE(Server::enableAccessLimitation(false));
    // Arming only leaves a request. The worker creates the timer in a cycle of its own, hence the
    // wait.
    EXPECT_TRUE(tessel_test::waitUntil([] { return KvlServerWorkThread::hasAccessLimitTimer(); }, 5000ms));
    EXPECT_TRUE(Server::accessLimited(false));
    EXPECT_FALSE(Server::accessLimited(true));
    // Arming again while armed returns false and changes nothing that a caller would have to undo.
    EXPECT_FALSE(Server::enableAccessLimitation(false));

    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // This timer is never started and only fills the callback's parameter. The ticks are called by
    // hand on the test's thread, so their effects can be checked right after each call.
    Poco::Timer timer(0, 0);
    AccesssLimitTimer().onTimer(timer); // first tick: revoke
    EXPECT_TRUE(Server::accessLimited(true));
    // Admission goes by 0; the configured maximum stays, also in a save.
    EXPECT_EQ(Server::effectiveMaxClientCount(), 0);
    EXPECT_EQ(Server::m_maxClientCount.get(), 5);
    EXPECT_EQ(Server::m_maxClientCount.configFileValue(), "5");
    EXPECT_TRUE(capture.channel().contains("Disabled access to server"));
    const KivMessage* error = client->waitFor(KvlCSCom::SVR_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 72);
    EXPECT_FALSE(Server::enableAccessLimitation(true));
    // The client connected earlier was told to go with code 72; this one arrives while the
    // effective maximum is 0 and is closed on arrival.
    auto refused = openSocket(SocketOptions());
    EXPECT_TRUE(refused->waitClosed());

    AccesssLimitTimer().onTimer(timer); // second tick: allow
    EXPECT_FALSE(Server::accessLimited(true));
    EXPECT_EQ(Server::m_maxClientCount.get(), 5);
    EXPECT_TRUE(capture.channel().contains("Enabled access to server"));

    // Disarming returns true because the limit was armed. The worker removes the timer later, so
    // that is polled as well.
    EXPECT_TRUE(Server::disableAccessLimitation(false));
    EXPECT_TRUE(tessel_test::waitUntil([] { return !KvlServerWorkThread::hasAccessLimitTimer(); }, 5000ms));
    EXPECT_FALSE(Server::accessLimited(false));
    EXPECT_EQ(Server::m_maxClientCount.get(), 5);
}

TEST_F(WorkerIntegration, ADisplayThatFitsAgainBeforeTheTimerStartsLeavesNoTimerBehind)
{
    // Armed and disarmed before the worker's next cycle: the start request
    // is withdrawn, so no timer revokes access a minute later.
    setSetting(Server::m_maxClientCount, 5);
    // The worker is never started in this test, so no cycle can pick up the request, and it is
    // certain to be pending when it is withdrawn.
    ASSERT_TRUE(Server::enableAccessLimitation(false));
    EXPECT_TRUE(Server::accessLimited(false));
    EXPECT_FALSE(Server::enableAccessLimitation(false)) << "a pending start counts as armed";
    ASSERT_TRUE(Server::disableAccessLimitation(false));
    EXPECT_FALSE(KvlServerWorkThread::m_accessTimerStartRequest.load());
    EXPECT_FALSE(KvlServerWorkThread::hasAccessLimitTimer());
    EXPECT_FALSE(Server::accessLimited(false));
    EXPECT_EQ(Server::effectiveMaxClientCount(), 5);
}

TEST_F(WorkerIntegration, AccessLimitTimerTicksAgainAfterBeingDisarmedAndArmedAgain)
{
    // The real timer, with a short period: each arming must revoke and then
    // grant access again, not only the first one.
    const long savedPeriod = KvlServerWorkThread::m_accessTimerIntervalMS.load();
    // Set before the worker starts and before the first arming, so each timer made in the loop
    // gets the short period.
    KvlServerWorkThread::m_accessTimerIntervalMS.store(150);
    setSetting(Server::m_maxClientCount, 5);
    worker->startThread();
    for (int arming = 1; arming <= 2; ++arming)
    {
        SCOPED_TRACE("arming " + std::to_string(arming));
        ASSERT_TRUE(Server::enableAccessLimitation(false));
        // The state flips with each tick, about every 150 ms. This wait needs a revoking tick and
        // the next one a granting tick, so one arming has to tick at least twice to pass.
        EXPECT_TRUE(tessel_test::waitUntil([] { return Server::accessLimited(true); }, 10000ms));
        EXPECT_TRUE(tessel_test::waitUntil(
            [] { return !Server::accessLimited(true) && Server::m_maxClientCount.get() == 5; }, 10000ms));
        ASSERT_TRUE(Server::disableAccessLimitation(false));
        // The old timer must be gone before the next round, otherwise its ticks could pass for
        // those of the second arming.
        EXPECT_TRUE(tessel_test::waitUntil([] { return !KvlServerWorkThread::hasAccessLimitTimer(); }, 5000ms));
        EXPECT_FALSE(Server::accessLimited(true));
        EXPECT_EQ(Server::m_maxClientCount.get(), 5);
    }
    KvlServerWorkThread::m_accessTimerIntervalMS.store(savedPeriod);
}

TEST_F(WorkerIntegration, KeyboardLayoutChangeIsSentToEveryClient)
{
    tessel_test::XvfbDisplay display;
    if (!display.ok())
        TESSEL_SKIP("Xvfb could not be started");
    ASSERT_TRUE(display.setKeyboardLayout("us"));
    // Makes "us" the layout the mapper knows before the worker's first cycle, so the later log
    // line reads "us => de" and the start itself is no change.
    KivKeyMapper::getMapper()->setLayoutName();
    auto first = connectClient();
    auto second = connectClient();
    ASSERT_FALSE(first->id.empty());
    ASSERT_FALSE(second->id.empty());
    worker->startThread();
    // A steady layout sends nothing.
    EXPECT_EQ(first->waitFor(KvlCSCom::SVR_KB_LAYOUT_CHANGE, nullptr, 1500ms), nullptr);

    ASSERT_TRUE(display.setKeyboardLayout("de"));
    for (auto* client : {first.get(), second.get()})
    {
        const KivMessage* change = client->waitFor(KvlCSCom::SVR_KB_LAYOUT_CHANGE);
        ASSERT_NE(change, nullptr);
        EXPECT_EQ(change->getStringValue(KvlCSCom::KIV_SVR_PARAM_KEYBOARD), "German");
    }
    EXPECT_TRUE(capture.channel().contains("KeyboardLayout changed: us => de"));
    // Still one message after several more cycles: the change is reported once, not in each cycle
    // that sees "de".
    EXPECT_EQ(first->count(KvlCSCom::SVR_KB_LAYOUT_CHANGE, 1500ms), 1);
    // The worker reads the layout from this display: it stops before the
    // display goes, or Xlib ends the process on the broken connection.
    Server::shutdownWorkerThread();
}

TEST_F(WorkerIntegration, ALayoutChangeLetsTheKeyMapperGoBeforeItTakesTheClientList)
{
    // The hub takes the key mapper's lock under the client list's: a leaving
    // controller's keys are released while it is taken off the list. The
    // worker telling the clients of a new layout must not hold the key
    // mapper's lock while it waits for the client list, or the two freeze.
    // Here the test holds the client list as the hub would, and asks for the
    // key mapper's lock once the worker has taken it for the change.
    tessel_test::XvfbDisplay display;
    if (!display.ok())
        TESSEL_SKIP("Xvfb could not be started");
    ASSERT_TRUE(display.setKeyboardLayout("us"));
    KivKeyMapper::getMapper()->setLayoutName();
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    worker->startThread();
    // The thread number is empty until the worker runs. It is needed below to recognise the worker
    // as owner of the key mapper's lock.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return !worker->threadNumber().empty(); }, 5000ms));
    const int workerThread = std::stoi(worker->threadNumber());
    {
        // Taken before the layout changes, so the worker cannot send the news and finish before
        // the test has looked at the locks.
        KivScopedLock clients(&Server::m_clientListMutex);
        ASSERT_TRUE(display.setKeyboardLayout("de"));
        ASSERT_TRUE(capture.channel().waitFor("KeyboardLayout changed: us => de", 10000ms));
        ASSERT_TRUE(
            tessel_test::waitUntil([&] { return KivKeyMapper::m_keyMapperMutex.owner() == workerThread; }, 10000ms));
        // The attempt has a time limit, so a worker that keeps the lock shows up as a failed check
        // and not as a test that hangs. Both locks are released at the end of this block, and only
        // then can the worker reach the clients.
        KivScopedLock keys(&KivKeyMapper::m_keyMapperMutex,
                           static_cast<int>(tessel_test::scaled(std::chrono::milliseconds(10000)).count()));
        EXPECT_TRUE(keys.held()) << "the worker kept the key mapper's lock while it waited for the client list";
    }
    const KivMessage* change = client->waitFor(KvlCSCom::SVR_KB_LAYOUT_CHANGE);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->getStringValue(KvlCSCom::KIV_SVR_PARAM_KEYBOARD), "German");
    Server::shutdownWorkerThread();
}

TEST_F(WorkerIntegration, UserSpaceServerGoingOnlineAndOfflineUpdatesTheClients)
{
    tessel_test::TempDir standin;
    const std::string user = user_space_test::uniqueUser();
    StandinConsoleUser::writeState(standin.path(), StandinConsoleUser::recordFor(user, "", 4242));
    OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(standin.path()));
    OSSession::resetForTest();
    UserSpaceServerInterface::shutdown();
    // Starts from a known offline state, so that going online is a change the worker has to
    // report.
    UserSpaceServerInterface::setIsOffline();
    user_space_test::FakeUserSpaceServer peer(user);
    ASSERT_TRUE(peer.makePipes());
    ASSERT_TRUE(peer.openCommandEnd());

    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // The client's proxy logs this line with the client's id, which ties the update to this
    // connection.
    const std::string updateSeen = client->id + ": Client proxy processing CP_UpdateConfig";
    worker->startThread();
    // The first cycle's ping starts the connection; the fake then opens its end.
    ASSERT_TRUE(peer.openResponseEnd());
    EXPECT_TRUE(capture.channel().waitFor("User-space server went online", 10000ms));
    EXPECT_TRUE(tessel_test::waitUntil([] { return UserSpaceServerInterface::isOnline(); }, 3000ms));
    EXPECT_TRUE(capture.channel().waitFor(updateSeen, 3000ms));

    // Later pings reach the fake and change nothing.
    int32_t code = -1;
    // A ping arrives as a 32-bit 0. The variable starts at -1, so a 0 can only have come through
    // the pipe.
    ASSERT_TRUE(peer.readExact(&code, sizeof(code), 8000ms));
    EXPECT_EQ(code, 0);
    size_t onlineLines = 0;
    for (const std::string& text : capture.channel().texts())
        onlineLines += text.find("User-space server went online") != std::string::npos ? 1 : 0;
    EXPECT_EQ(onlineLines, 1u);

    // With both ends of the fake closed, a later ping cycle finds no peer, and the worker reports
    // the change to offline.
    peer.closeEnds();
    EXPECT_TRUE(capture.channel().waitFor("User-space server went offline", 15000ms));
    EXPECT_TRUE(tessel_test::waitUntil([] { return !UserSpaceServerInterface::isOnline(); }, 3000ms));

    // The worker stops first, so no cycle pings or asks for the console user while both are taken
    // down. Teardown calls the same shutdown again, which must therefore work without a running
    // worker.
    Server::shutdownWorkerThread();
    UserSpaceServerInterface::shutdown();
    OSSession::setConsoleUserSource(nullptr);
    OSSession::resetForTest();
}
