// Console session changes: an in-place update disconnects the clients of
// other OS users; a log-out or log-in ends the server with 1 or 2.

#include "ServerTestSupport.h"

#include "OSSession.h"
#include "StandinConsoleUser.h"

#include <thread>

using namespace kiv;
using namespace server_test;

class ConsoleSessionIntegration : public HubTest
{
protected:
    tessel_test::TempDir standin;

    void SetUp() override
    {
        StandinConsoleUser::writeState(standin.path(), StandinConsoleUser::recordFor("carol", "Carol C", 4242),
                                       ConsoleUser::OK);
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(standin.path()));
        OSSession::resetForTest();
        OSSession::checkCurrentSessionState();
        HubTest::SetUp();
    }
    void TearDown() override
    {
        // The hub stops first, so its thread is gone before the console user source and the
        // session state are changed under it.
        HubTest::TearDown();
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
    }

    std::unique_ptr<TestClient> connectAs(const std::string& user, bool admin = false,
                                          Poco::AutoPtr<GuestInvite> invite = Poco::AutoPtr<GuestInvite>())
    {
        SocketOptions options;
        options.userName = user;
        options.admin = admin;
        options.invite = invite;
        return connectClient(options);
    }
};

TEST_F(ConsoleSessionIntegration, UserSwitchDisconnectsOtherOSUsersOnly)
{
    ASSERT_FALSE(OSSession::isLoginSession());
    auto alice = connectAs("alice");
    auto bob = connectAs("bob");
    auto admin = connectAs("root-admin", true);
    auto carol = connectAs("carol");
    auto guest = connectAs("visitor", false, Poco::AutoPtr<GuestInvite>(new GuestInvite("visitor", "k")));
    ASSERT_FALSE(guest->id.empty());
    ASSERT_EQ(Server::clientListSize(), 5u);

    Server::updateComponents(SessionChangeUpdate, "carol");
    EXPECT_TRUE(capture.channel().contains("New user logged in 'carol', disconnecting other OS users"));
    EXPECT_TRUE(capture.channel().contains("Disconnecting session of 'alice' because a different user logged into OS"));
    // Of the five listed, alice and bob go. The admin, the guest with an invite and carol, who is
    // the new console user, stay, which leaves 3.
    EXPECT_TRUE(capture.channel().contains("Server: Disconnecting other logins: 2 clients to remove"));
    EXPECT_TRUE(capture.channel().contains("Server: Disconnected 2 os clients"));
    for (TestClient* gone : {alice.get(), bob.get()})
    {
        const KivMessage* error = gone->waitFor(KvlCSCom::SVR_ERROR);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 211);
        EXPECT_TRUE(gone->waitClosed());
    }
    EXPECT_EQ(Server::clientListSize(), 3u);
    for (TestClient* stays : {admin.get(), carol.get(), guest.get()})
    {
        EXPECT_TRUE(listed(stays->id));
        EXPECT_TRUE(
            capture.channel().waitFor(stays->id + ": Client proxy processing VS_InitializeVideoSource", 3000ms));
    }
    // A second call finds nobody left to remove and answers false.
    EXPECT_FALSE(Server::disconnectOtherOSClients("carol"));
}

TEST_F(ConsoleSessionIntegration, UnknownChangeOnlyLogs)
{
    auto carol = connectAs("carol");
    // The cast gives a value the update does not handle: it is logged and carol stays connected.
    Server::updateComponents(static_cast<SessionChangeEvent>(3), "carol");
    EXPECT_TRUE(capture.channel().contains("Unexpected SessionChangeEvent, 3"));
    EXPECT_EQ(Server::clientListSize(), 1u);
    Server::doAutoLock();
    EXPECT_TRUE(capture.channel().contains("ScreenSaver activation not supported on MacOS"));
}

namespace {

// Runs in the death-test child and never returns: the exit code comes from the hub's thread, so
// the hub is neither stopped nor deleted here.
[[noreturn]] void endRunWith(SessionChangeEvent change)
{
    configuration();
    auto* hub = new Server();
    hub->startThread(-1);
    Server::updateComponents(change, "someone");
    // The hub's shutdown ends the process; this thread only waits for it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

TEST(ConsoleSessionDeathTest, LogOutEndsTheRunWithOne)
{
    // The threadsafe style runs the test binary anew for the child, so no threads or hub of
    // earlier tests exist there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endRunWith(SessionChangeRestart), ::testing::ExitedWithCode(1), "");
}

TEST(ConsoleSessionDeathTest, LogInEndsTheRunWithTwo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endRunWith(SessionChangeLogIn), ::testing::ExitedWithCode(2), "");
}
