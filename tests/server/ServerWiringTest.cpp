// The start-up wiring puts the hub behind every lower folder's interface, and
// the shutdown the lower folders ask for is the hub's orderly one.

#include "ServerWiring.h"
#include "ClientHub.h"
#include "ClipboardHost.h"
#include "DisplayHost.h"
#include "KivExit.h"
#include "LocalCursorHost.h"
#include "Server.h"
#include "ServerClientHub.h"
#include "ServerClipboardHost.h"
#include "ServerCursorHost.h"
#include "ServerDisplayHost.h"
#include "ServerWebHub.h"
#include "WebServerHub.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;

TEST(ServerWiring, EveryInterfaceAnswersWithTheServersAdapter)
{
    wireServer();
    EXPECT_NE(dynamic_cast<ServerWebHub*>(&WebServerHub::get()), nullptr);
    EXPECT_NE(dynamic_cast<ServerClientHub*>(&ClientHub::get()), nullptr);
    EXPECT_EQ(ClipboardHost::get(), &ServerClipboardHost::instance());
    EXPECT_EQ(LocalCursorHost::get(), &ServerCursorHost::instance());
    EXPECT_NE(dynamic_cast<ServerDisplayHost*>(DisplayHost::get()), nullptr);
    DisplayHost::install(nullptr);
}

TEST(ServerWiring, TheClientHubAnswersWithTheHubsSettings)
{
    wireServer();
    ClientHub& hub = ClientHub::get();
    const int32_t timeout = Server::m_ctrlReceiveTimeout.load();
    Server::m_ctrlReceiveTimeout.store(4321);
    EXPECT_EQ(hub.ctrlReceiveTimeout(), 4321);
    Server::m_ctrlReceiveTimeout.store(timeout);
    Server::m_guestVideoPaused.store(true);
    EXPECT_TRUE(hub.guestVideoPaused());
    Server::m_guestVideoPaused.store(false);
    EXPECT_FALSE(hub.guestVideoPaused());
    // An empty client list: no client satisfies any test.
    EXPECT_FALSE(hub.anyClient([](ClientProxy*) { return true; }));
}

TEST(ServerWiring, WithoutAHandlerAShutdownEndsWithTheFinalCodeAndWithOneTheHandlerRuns)
{
    // Each in a child of its own: the handler the wiring set lives in this
    // process, and both end the process.
    EXPECT_EXIT(
        {
            setShutdownHandler(nullptr);
            shutdownServer(0, 9);
        },
        ::testing::ExitedWithCode(9), "");
    EXPECT_EXIT(
        {
            setShutdownHandler([](int messageId, int finalCode) { _exit(messageId + finalCode); });
            shutdownServer(30, 4);
        },
        ::testing::ExitedWithCode(34), "");
}
