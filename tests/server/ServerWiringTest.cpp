// The start-up wiring puts the hub behind every lower folder's interface, and
// the shutdown the lower folders ask for is the hub's orderly one.

#include "ServerWiring.h"
#include "ClientHub.h"
#include "ClipboardHub.h"
#include "DisplayHub.h"
#include "KivExit.h"
#include "CursorHub.h"
#include "Server.h"
#include "ServerClientHub.h"
#include "ServerClipboardHub.h"
#include "ServerCursorHub.h"
#include "ServerDisplayHub.h"
#include "ServerWebHub.h"
#include "WebHub.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;

TEST(ServerWiring, EveryInterfaceAnswersWithTheServersAdapter)
{
    wireServer();
    EXPECT_NE(dynamic_cast<ServerWebHub*>(&WebHub::get()), nullptr);
    EXPECT_NE(dynamic_cast<ServerClientHub*>(&ClientHub::get()), nullptr);
    EXPECT_EQ(ClipboardHub::get(), &ServerClipboardHub::instance());
    EXPECT_EQ(CursorHub::get(), &ServerCursorHub::instance());
    EXPECT_NE(dynamic_cast<ServerDisplayHub*>(DisplayHub::get()), nullptr);
    DisplayHub::install(nullptr);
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
