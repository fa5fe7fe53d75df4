// Naming of client proxies and the audio figure of their stat requests.

#include "ServerTestSupport.h"

#include "webserver/UserSession.h"

using namespace kiv;
using namespace server_test;

TEST(ClientProxyNaming, SuffixCountsInBijectiveBase26)
{
    // Letters count from a = 1 to z = 26, the last one being the units: 52 is 1*26 + 26, so "az";
    // 53 is 2*26 + 1, so "ba"; 676 is 25*26 + 26, so "yz". Zero adds no suffix.
    const std::pair<int, const char*> rows[] = {{0, ""},    {1, "a"},   {2, "b"},    {26, "z"},   {27, "aa"},
                                                {52, "az"}, {53, "ba"}, {676, "yz"}, {677, "a`a"}};
    for (const auto& row : rows)
        EXPECT_EQ(clientIdSuffix(row.first), row.second) << row.first;
}

TEST(ClientProxyNaming, ProxiesOfOneSessionAndWithoutSession)
{
    // Must exist before the proxies, whose constructors log the lines checked below.
    tessel_test::LogCapture capture("debug");
    configuration();
    auto session = std::make_shared<UserSession>("alice", false, false, "sid-naming", "csrf", Poco::Timestamp(),
                                                 Poco::AutoPtr<GuestInvite>(), ROLE_USER);
    const std::string base = session->m_clientName;
    // Fatal while no proxy exists yet: a return from here leaks nothing, as the raw pointers are
    // deleted only at the end.
    ASSERT_FALSE(base.empty());
    std::vector<ClientProxy*> proxies;
    for (int i = 0; i < 3; ++i)
        proxies.push_back(new ClientProxy("alice", false, Poco::AutoPtr<GuestInvite>(), false, false, session, "en"));
    EXPECT_EQ(proxies[0]->id(), base);
    EXPECT_EQ(proxies[1]->id(), base + "a");
    EXPECT_EQ(proxies[2]->id(), base + "b");
    EXPECT_TRUE(capture.channel().contains(base + "a: Reconnected"));
    EXPECT_TRUE(capture.channel().contains(base + "b: Reconnected (2. time)"));

    auto* first = new ClientProxy("bob", true, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
    auto* second = new ClientProxy("bob", true, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
    // Read from the first proxy instead of fixed, so the test relies only on the next number being
    // one higher.
    const int firstNumber = std::stoi(first->id().substr(7));
    EXPECT_EQ(first->id().substr(0, 7), "Client_");
    EXPECT_EQ(second->id(), "Client_" + std::to_string(firstNumber + 1));
    EXPECT_TRUE(capture.channel().contains(first->id() + ": Host signed on: 'bob' (admin)"));
    proxies.push_back(first);
    proxies.push_back(second);

    // Messages before a control socket is attached are dropped.
    EXPECT_FALSE(first->sendClientID());
    // True does not mean delivered: no control socket is attached here.
    EXPECT_TRUE(first->sendMUUpdate("{}"));
    EXPECT_FALSE(first->sendDisconnectMessage(-1, 999999));
    EXPECT_TRUE(first->sendDisconnectMessage(-1, 111)); // sent once: later calls do nothing
    for (ClientProxy* proxy : proxies)
        delete proxy;
    // The count is static, so a proxy left alive by an earlier test in the same process would fail
    // this too.
    EXPECT_EQ(ClientProxy::s_liveCount.load(), 0);
}

TEST(ClientProxyStatRequest, AudioFigureIsTheRoundedRingAverageFrom25On)
{
    struct Row
    {
        const char* name;
        std::vector<long long> values;
        long long figure;
    };
    // Rounding comes before the threshold: 123 / 5 = 24.6 becomes 25 and is kept, while 24.5
    // becomes 24 and is sent as 0. Both halves lie above an even number, so these rows don't tell
    // rounding down from rounding to even.
    const Row rows[] = {
        {"empty ring", {}, 0},
        {"average 24.5 rounds to 24, sent as 0", {24, 25}, 0},
        {"average 24.6 rounds to 25", {24, 25, 25, 24, 25}, 25},
        {"exactly 25", {25}, 25},
        {"average 4000.5 rounds down", {4000, 4001}, 4000},
        {"silence", {0, 0, 0}, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new ring for each row keeps earlier values out of the average.
        ValueContainer<long long> ring(12);
        for (long long value : row.values)
            ring.addValue(value);
        EXPECT_EQ(ClientProxy::statAudioBits(ring), row.figure);
    }
}
