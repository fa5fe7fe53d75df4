// The host, guest and keyboard-and-mouse rules as one table of cases, run on
// proxies listed directly (their loops never run: only the rules act).

#include "ServerTestSupport.h"

#include "Invite.h"
#include "KvlServerWorkThread.h"

#include <Poco/Message.h>

#include <thread>
#include <vector>

using namespace kiv;
using namespace server_test;

namespace {

enum class Kind
{
    Host,
    Guest
};

// The state a client is given before the action runs; build() turns it into a proxy.
struct ClientSpec
{
    Kind kind;
    bool kbm;
    bool videoPaused;
};

enum class Action
{
    Enable,          // enableKBMAccess(target)
    Disable,         // disableKBMAccess(target)
    RevokeGuests,    // revokeKBMGuestAccess()
    EnableUnknown,   // enableKBMAccess of an id no client has
    HostLeaves,      // target (a host) is taken off the list and deleted
    HostSignsOut,    // the same after its sign-out
    HostJoins,       // a new host proxy is built (joining rules) and listed
    GuestJoins,      // a new guest proxy is built and listed
    DisconnectGuests // disconnectGuests(false)
};

// One row: the clients to list, one action, and the state expected afterwards. Both expected
// vectors are indexed by client without a size check, so they need one entry for each client.
struct Case
{
    const char* name;
    std::vector<ClientSpec> clients; // oldest first
    Action action;
    // Index into clients, read by Enable, Disable, HostLeaves and HostSignsOut; the other actions
    // ignore it.
    int target;
    bool kickGuests;
    // Actions that yield no result of their own, such as HostLeaves or the joins, leave the result
    // at true, so their rows must say true.
    bool expectedResult;
    // With -1 no index matches, so every client that still exists must be without access.
    int expectedHolder; // index into the clients (or -1)
    // Compared only for clients still listed; the entry of one that left is a filler.
    std::vector<bool> expectedVideoPaused;
    std::vector<bool> expectedListed;
};

// Shorthand for the table: K marks a client holding keyboard and mouse access, P one whose video
// is paused.
const ClientSpec H{Kind::Host, false, false};
const ClientSpec HK{Kind::Host, true, false};
const ClientSpec G{Kind::Guest, false, false};
const ClientSpec GK{Kind::Guest, true, false};
const ClientSpec GP{Kind::Guest, false, true};

// Reading a row: in "last host lost: guests paused, kept" client 0 leaves, so its listed entry is
// false. Both guests stay listed with paused video, and the holder is -1 because the guest that
// had access loses it. The next row keeps a second host, and there guest 2 keeps both its access
// and its video.
const Case kCases[] = {
    {"grant moves access from host to host", {HK, H}, Action::Enable, 1, true, true, 1, {false, false}, {true, true}},
    {"grant to the holder changes nothing", {HK, H}, Action::Enable, 0, true, true, 0, {false, false}, {true, true}},
    {"grant to a guest with paused video is refused",
     {HK, GP},
     Action::Enable,
     1,
     true,
     false,
     0,
     {false, true},
     {true, true}},
    {"grant to a guest moves access", {HK, G}, Action::Enable, 1, true, true, 1, {false, false}, {true, true}},
    {"grant to an unknown id is refused", {HK}, Action::EnableUnknown, 0, true, false, 0, {false}, {true}},
    {"revoke from the holder", {HK, H}, Action::Disable, 0, true, true, -1, {false, false}, {true, true}},
    {"revoke from a client without access", {HK, H}, Action::Disable, 1, true, true, 0, {false, false}, {true, true}},
    {"guests lose access", {H, GK}, Action::RevokeGuests, 0, true, true, -1, {false, false}, {true, true}},
    {"no guest holds access", {HK, G}, Action::RevokeGuests, 0, true, false, 0, {false, false}, {true, true}},
    {"last host lost: guests paused, kept",
     {H, GK, G},
     Action::HostLeaves,
     0,
     true,
     true,
     -1,
     {false, true, true},
     {false, true, true}},
    {"other host remains: nothing changes",
     {H, H, GK},
     Action::HostLeaves,
     0,
     true,
     true,
     2,
     {false, false, false},
     {false, true, true}},
    {"last host signs out, kick on: guests go",
     {H, G, G},
     Action::HostSignsOut,
     0,
     true,
     true,
     -1,
     {false, false, false},
     {false, false, false}},
    {"last host signs out, kick off: guests paused",
     {H, GK},
     Action::HostSignsOut,
     0,
     false,
     true,
     -1,
     {false, true},
     {false, true}},
    {"host rejoins guests: streams resumed",
     {GP, GP},
     Action::HostJoins,
     0,
     true,
     true,
     -1,
     {false, false},
     {true, true}},
    {"guest joins without host: video paused", {}, Action::GuestJoins, 0, true, true, -1, {}, {}},
    {"guest joins with host: video runs", {HK}, Action::GuestJoins, 0, true, true, 0, {false}, {true}},
    {"host kicks all guests",
     {HK, GK, G},
     Action::DisconnectGuests,
     0,
     true,
     true,
     0,
     {false, false, false},
     {true, false, false}},
};

class HostGuestRules : public ::testing::TestWithParam<Case>
{
protected:
    tessel_test::LogCapture capture{"trace"};
    // Holds the table's clients at the same index as in the row, with a joining client appended
    // behind them. The fixture owns the proxies; an entry becomes null when the test deletes its
    // proxy.
    std::vector<ClientProxy*> proxies;
    // Keeps a reference to each guest's invite, so its state can be checked whatever happened to
    // the proxy.
    std::vector<Poco::AutoPtr<GuestInvite>> invites;

    void SetUp() override { configuration(); }

    // The list, flags and requests are static and shared by all tests in the process, so each case
    // must put them back. A proxy leaves the list before it is deleted, or the list would hold a
    // dangling pointer.
    void TearDown() override
    {
        for (ClientProxy* proxy : proxies)
        {
            Server::removeClientProxyFromList(proxy);
            delete proxy;
        }
        KvlServerWorkThread::cancelRemoveGuestsRequest();
        KvlServerWorkThread::m_cleanupGuestsRequested.store(false);
        setSetting(Server::m_muKickGuestWhenNoHost, true);
        Server::m_guestVideoPaused.store(false);
        Server::m_guestAudioPaused.store(false);
    }

    // The index makes names unique, as in "host0" and "guest1"; a host gets a null invite. Access
    // is stored directly on the proxy, so a row can start from any state without passing through
    // the grant rules.
    ClientProxy* build(const ClientSpec& spec, int index)
    {
        Poco::AutoPtr<GuestInvite> invite;
        std::string name = "host" + std::to_string(index);
        if (spec.kind == Kind::Guest)
        {
            name = "guest" + std::to_string(index);
            invite = new GuestInvite(name, "key");
            invites.push_back(invite);
        }
        auto* proxy = new ClientProxy(name, false, invite, spec.videoPaused, false, nullptr, "en");
        proxy->m_hasKBMAccess.store(spec.kbm);
        return proxy;
    }

    // Adds at the front, so the list runs from newest to oldest, the reverse of the row's order.
    // The separate size counter is updated under the same lock to agree with the list.
    void list(ClientProxy* proxy)
    {
        KivScopedLock lock(&Server::m_clientListMutex);
        Server::m_clientList.push_front(proxy);
        Server::m_clientListSize.store(Server::m_clientList.size());
    }
};

} // namespace

TEST_P(HostGuestRules, Case)
{
    const Case& c = GetParam();
    setSetting(Server::m_muKickGuestWhenNoHost, c.kickGuests);
    // Each client is listed before the next one is built, because building a guest looks at
    // whether a host is present. A row with {H, GK} therefore needs its host first, or the guest
    // would start with paused video.
    for (std::size_t i = 0; i < c.clients.size(); ++i)
    {
        ClientProxy* proxy = build(c.clients[i], static_cast<int>(i));
        list(proxy);
        proxies.push_back(proxy);
    }
    bool result = true;
    switch (c.action)
    {
    case Action::Enable:
        result = Server::enableKBMAccess(proxies[c.target]->id());
        break;
    case Action::Disable:
        result = Server::disableKBMAccess(proxies[c.target]->id());
        break;
    case Action::EnableUnknown:
        result = Server::enableKBMAccess("Client_does_not_exist");
        EXPECT_TRUE(capture.channel().contains(".  Client ID does not exist."));
        break;
    case Action::RevokeGuests:
        result = Server::revokeKBMGuestAccess();
        break;
    case Action::HostLeaves:
    case Action::HostSignsOut:
    {
        ClientProxy* leaving = proxies[c.target];
        // The only difference between the two actions: this flag tells a sign-out from a lost
        // connection, and the rules treat the guests differently.
        leaving->m_signedOut.store(c.action == Action::HostSignsOut);
        // The first removal must find the proxy and the second must not. If this check fails the
        // test returns before the delete, and TearDown still owns the proxy.
        ASSERT_TRUE(Server::removeClientProxyFromList(leaving));
        EXPECT_FALSE(Server::removeClientProxyFromList(leaving));
        delete leaving;
        // Null makes the checks below count the client as not listed and keeps TearDown from
        // deleting it twice.
        proxies[c.target] = nullptr;
        break;
    }
    case Action::HostJoins:
    {
        // Sets up a pending request to remove the guests, which the arrival of a host must
        // withdraw.
        KvlServerWorkThread::addRemoveGuestsRequest();
        // 99, like 98 for the joining guest, lies outside the row indexes, so the name cannot
        // clash with a listed client.
        ClientProxy* host = build(H, 99);
        list(host);
        proxies.push_back(host);
        EXPECT_FALSE(KvlServerWorkThread::m_removeGuestsRequested.load());
        break;
    }
    case Action::GuestJoins:
    {
        ClientProxy* guest = build(G, 98);
        list(guest);
        proxies.push_back(guest);
        EXPECT_EQ(guest->m_guestInvite->state(), GuestActive);
        // The guest is built from a spec with running video, so a pause here can come only from
        // joining without a host.
        EXPECT_EQ(guest->m_videoPaused.load(), c.clients.empty());
        EXPECT_FALSE(guest->m_hasKBMAccess.load());
        break;
    }
    case Action::DisconnectGuests:
        result = Server::disconnectGuests(false);
        // The 2 is tied to the one row with this action, which lists two guests; another row would
        // need its own number.
        EXPECT_TRUE(capture.channel().contains("Server: Disconnected 2 guest clients"));
        break;
    }
    EXPECT_EQ(result, c.expectedResult);
    for (std::size_t i = 0; i < c.clients.size(); ++i)
    {
        ClientProxy* proxy = proxies[i];
        SCOPED_TRACE("client " + std::to_string(i));
        // A disconnected guest is off the list but its proxy still exists, so its id can be looked
        // up and the access check below applies to it too. In the kick row guest 1 must have lost
        // its access as well as its place.
        const bool isListed = proxy != nullptr && Server::lookupClientProxy(proxy->id()) == proxy;
        EXPECT_EQ(isListed, c.expectedListed[i]);
        if (proxy == nullptr)
            continue;
        EXPECT_EQ(proxy->m_hasKBMAccess.load(), static_cast<int>(i) == c.expectedHolder);
        if (isListed)
        {
            EXPECT_EQ(proxy->m_videoPaused.load(), c.expectedVideoPaused[i]);
        }
    }
    // Picks the row where the last host is lost. The other HostLeaves row also has three clients,
    // but its client 1 is a host, and no removal is expected there.
    if (c.action == Action::HostLeaves && c.expectedListed.size() == 3 && c.clients[1].kind == Kind::Guest)
    {
        EXPECT_TRUE(KvlServerWorkThread::m_removeGuestsRequested.load());
    }
    if (c.action == Action::HostSignsOut && c.kickGuests)
    {
        EXPECT_TRUE(capture.channel().contains("Server: Last host signed off ("));
        // With the kick setting on, a sign-out rejects the invites within the removal call itself,
        // whereas a lost host only leaves a request pending.
        for (auto& invite : invites)
            EXPECT_EQ(invite->state(), GuestRejected);
    }
    if (c.action == Action::DisconnectGuests)
    {
        for (auto& invite : invites)
            EXPECT_EQ(invite->state(), GuestRejected);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "revoke from the
// holder" becomes "revoke_from_the_holder". Row names must still differ after that replacement.
INSTANTIATE_TEST_SUITE_P(Table, HostGuestRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(HostGuestLookups, CountsAndNamesFollowTheList)
{
    tessel_test::LogCapture capture("trace");
    configuration();
    // Relies on an empty list, which is why every test takes its proxies off again.
    EXPECT_EQ(Server::getHostCount(), 0);
    std::string name;
    EXPECT_FALSE(Server::getConnectedHost(name));
    EXPECT_FALSE(Server::confirmGuestUserConnect("zed", "key"));
    EXPECT_TRUE(capture.channel().contains("No host present, can't confirm guest zed"));

    Poco::AutoPtr<GuestInvite> invite(new GuestInvite("zed", "key"));
    auto* host = new ClientProxy("hanna", false, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
    auto* guest = new ClientProxy("zed", false, invite, false, false, nullptr, "en");
    {
        KivScopedLock lock(&Server::m_clientListMutex);
        Server::m_clientList.push_front(host);
        Server::m_clientList.push_front(guest);
        Server::m_clientListSize.store(2);
    }
    EXPECT_EQ(Server::getHostCount(), 1);
    EXPECT_TRUE(Server::getConnectedHost(name));
    EXPECT_EQ(name, "hanna");
    EXPECT_EQ(Server::lookupClientProxyByName("zed"), guest);
    // The lookup by name is case-sensitive.
    EXPECT_EQ(Server::lookupClientProxyByName("Zed"), nullptr);
    EXPECT_EQ(Server::lookupClientProxy(host->id()), host);
    // The same call was refused above while no host was listed.
    EXPECT_TRUE(Server::confirmGuestUserConnect("zed", "key"));
    EXPECT_FALSE(Server::keyboardMouseControlIsAquired());
    // The guest goes first: removing the last host while a guest is listed would pause the guests
    // and request their removal, leaving shared state changed for later tests.
    Server::removeClientProxyFromList(guest);
    Server::removeClientProxyFromList(host);
    EXPECT_EQ(Server::clientListSize(), 0u);
    delete guest;
    delete host;
}

TEST(MultiUserStatus, ListNamesEveryClientButTheExcludedOne)
{
    tessel_test::LogCapture capture("trace");
    configuration();
    // A marker text: when there is nobody to list, the call must return false and leave the
    // message alone.
    std::string message = "untouched";
    std::string summary;
    EXPECT_FALSE(Server::genMUClientList(message, nullptr, summary));
    EXPECT_EQ(message, "untouched");
    EXPECT_TRUE(Server::updateAllMUClients(nullptr, "nobody"));
    EXPECT_FALSE(capture.channel().contains("Sending updated status message"));

    Poco::AutoPtr<GuestInvite> invite(new GuestInvite("gina", "key"));
    auto* host = new ClientProxy("hugo", false, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
    host->m_hasKBMAccess.store(true);
    auto* guest = new ClientProxy("gina", false, invite, true, false, nullptr, "en");
    {
        KivScopedLock lock(&Server::m_clientListMutex);
        Server::m_clientList.push_front(host);
        Server::m_clientList.push_front(guest);
        Server::m_clientListSize.store(2);
    }
    ASSERT_TRUE(Server::genMUClientList(message, nullptr, summary));
    KivMessage status(message);
    EXPECT_EQ(status.getMsgType(), KvlCSCom::MU_SVR_CLNT_STATUS);
    auto list = status.getVar(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST).extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(list->size(), 2u);
    // The guest was pushed to the front last, so it is entry 0 and the host entry 1.
    auto first = list->getObject(0);
    EXPECT_EQ(first->getValue<std::string>("CSID"), guest->id());
    EXPECT_EQ(first->getValue<std::string>("CSName"), "gina");
    EXPECT_EQ(first->getValue<int>("CSHost"), 0);
    EXPECT_EQ(first->getValue<int>("CSHasVd"), 0);
    EXPECT_EQ(first->getValue<std::string>("CSStatus"), "active");
    // getValue throws on a missing member, so this also shows that each one is sent, as an empty
    // string, for a client whose loop never ran.
    for (const char* member : {"CSFr", "CSSuppFr", "CSSvrFr", "CSCurrBr", "CSTargetBr"})
        EXPECT_EQ(first->getValue<std::string>(member), "") << member;
    EXPECT_EQ(first->getValue<int>("CSPingTime"), 100000);
    auto second = list->getObject(1);
    EXPECT_EQ(second->getValue<int>("CSHost"), 1);
    EXPECT_EQ(second->getValue<int>("CSCtrl"), 1);
    EXPECT_EQ(summary.find("{" + guest->id() + ": gina@"), 0u);
    EXPECT_NE(summary.find(" {" + host->id() + ": hugo@ host kbm ping: 100000/100000ms}"), std::string::npos);

    std::string onlyHost;
    std::string ignored;
    // Passing the guest as the excluded client must leave just the host in the message.
    ASSERT_TRUE(Server::genMUClientList(onlyHost, guest, ignored));
    EXPECT_EQ(onlyHost.find(guest->id()), std::string::npos);
    EXPECT_NE(onlyHost.find(host->id()), std::string::npos);

    Server::removeClientProxyFromList(guest);
    std::string none;
    EXPECT_FALSE(Server::genMUClientList(none, host, ignored)); // only the excluded client is left
    Server::removeClientProxyFromList(host);
    delete guest;
    delete host;
}

TEST(MultiUserStatus, EveryFourthUpdateIsLoggedAtDebugWhateverThreadsSendThem)
{
    tessel_test::LogCapture capture("trace");
    configuration();
    auto* host = new ClientProxy("hugo", false, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
    {
        KivScopedLock lock(&Server::m_clientListMutex);
        Server::m_clientList.push_front(host);
        Server::m_clientListSize.store(1);
    }
    // The hub, the worker and the web handlers send updates at once; the
    // shared counter must count each one.
    constexpr int kThreads = 3;
    // 3 threads with 40 updates make 120 lines, of which 120 / 4 = 30 must be at debug. Keep the
    // product divisible by 4: then the number of debug lines does not depend on where the shared
    // counter stood at the start.
    constexpr int kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                Server::updateAllMUClients(nullptr, "test");
        });
    // All senders must have ended before the lines are counted, or some would still be on their
    // way.
    for (std::thread& sender : senders)
        sender.join();
    int debugLines = 0;
    int allLines = 0;
    for (const auto& line : capture.channel().lines())
    {
        // Other log lines may be captured too; only the client summaries count.
        if (line.text.rfind("Clients: ", 0) != 0)
            continue;
        ++allLines;
        if (line.priority == Poco::Message::PRIO_DEBUG)
            ++debugLines;
    }
    EXPECT_EQ(allLines, kThreads * kEach);
    EXPECT_EQ(debugLines, kThreads * kEach / 4);
    Server::removeClientProxyFromList(host);
    delete host;
}
