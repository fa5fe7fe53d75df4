// What the pages are told when keyboard and mouse change hands: free since
// their holder's end (who and how), kept for a holder whose connection was
// lost (for whom, for how long), and taken by another client (by whom, also
// for a holder's page that was away). Real loopback WebSockets admitted
// through the hub; the names are those of the client list.

#include "ServerTestSupport.h"

#include "ServerClientProxyEvent.h"
#include "webserver/ServerSignOutEvent.h"

using namespace kiv;
using namespace server_test;

namespace {

bool holdsKBM(const std::string& id)
{
    ClientProxy* proxy = Server::lookupClientProxy(id);
    return proxy != nullptr && proxy->m_hasKBMAccess.load();
}

SocketOptions sessionOf(const std::string& token, const std::string& user)
{
    SocketOptions options;
    options.sessionToken = token;
    options.userName = user;
    return options;
}

auto kbmValue(int value)
{
    return [value](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == value; };
}

/// A client list that says keyboard and mouse are free since name's end.
auto freedFrom(const std::string& name)
{
    return [name](const KivMessage& m) { return m.has("CSKbmFreedFrom") && m.getStringValue("CSKbmFreedFrom") == name; };
}

auto keptFor(const std::string& name)
{
    return [name](const KivMessage& m) { return m.has("CSKbmKeptFor") && m.getStringValue("CSKbmKeptFor") == name; };
}

/// A client list that says nothing of a free or kept keyboard and mouse.
bool plainList(const KivMessage& m)
{
    return !m.has("CSKbmFreedFrom") && !m.has("CSKbmKeptFor");
}

/// The notice of a loss that names who has them now.
bool namesTaker(const KivMessage& m)
{
    return m.has("KBMCtrlBy");
}

void take(TestClient& client)
{
    KivMessage request(static_cast<unsigned>(KvlCSCom::MU_CLNT_KBM_CTRL));
    request.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID, client.id);
    request.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL, 1LL);
    client.send(request);
}

/// How the holder ends in a row of the free case.
enum class HolderEnd
{
    SignedOutInAnotherPage, ///< the sign-out page ends its session's clients (212)
    SignedOutHere,          ///< its own client signs out
    ClosedByUser,           ///< its page closes with a closing frame
    LostWithoutGrace,       ///< its connection is cut while the grace is off
    GuestKicked,            ///< a guest holder kicked by the host
};

} // namespace

class KeyboardMouseHandsIntegration : public HubTest
{
protected:
    void SetUp() override
    {
        HubTest::SetUp();
        setSetting(Server::m_muKeyboardMouseGrace, 60000);
    }

    void TearDown() override
    {
        HubTest::TearDown();
        setSetting(Server::m_muKeyboardMouseGrace, 30000);
    }

    /// Waits until the client is off the list and its proxy gone.
    void waitGone(const std::string& id)
    {
        ASSERT_TRUE(tessel_test::waitUntil([&] { return !listed(id); }, 10000ms)) << id;
        ASSERT_TRUE(capture.channel().waitFor(id + ": Terminated ClientProxy ", 10000ms)) << id;
    }

    /// Ends every client and what was kept or said of them, for the next row.
    void resetRow()
    {
        Server::disconnectAllClients(111);
        ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        Server::endKeyboardMouseGrace("session-H");
        ASSERT_TRUE(tessel_test::waitUntil([] { return Server::clientListSize() == 0; }, 10000ms));
    }
};

TEST_F(KeyboardMouseHandsIntegration, TheOtherHostIsToldTheyAreFreeAndWhyAndCanTakeThem)
{
    struct Row
    {
        HolderEnd end;
        const char* how;
    };
    const Row rows[] = {
        {HolderEnd::SignedOutInAnotherPage, "signedOut"},
        {HolderEnd::SignedOutHere, "signedOut"},
        {HolderEnd::ClosedByUser, "left"},
        {HolderEnd::LostWithoutGrace, "left"},
        {HolderEnd::GuestKicked, "ended"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.how + std::string(", row ") + std::to_string(static_cast<int>(row.end)));
        setSetting(Server::m_muKeyboardMouseGrace, row.end == HolderEnd::LostWithoutGrace ? 0 : 60000);
        const bool guestHolds = row.end == HolderEnd::GuestKicked;
        auto other = handshakenClient(sessionOf("session-V", "bob"));
        ASSERT_FALSE(other->id.empty());
        std::unique_ptr<TestClient> holder;
        std::string holderName = "alice";
        if (guestHolds)
        {
            Poco::AutoPtr<GuestInvite> invite(new GuestInvite("visitor", "key"));
            SocketOptions asGuest = sessionOf("session-G", "visitor");
            asGuest.invite = invite;
            holder = connectClient(asGuest);
            ASSERT_FALSE(holder->id.empty());
            // The host hands them to the guest.
            KivMessage grant(static_cast<unsigned>(KvlCSCom::MU_CLNT_KBM_CTRL));
            grant.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID, holder->id);
            grant.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL, 1LL);
            other->send(grant);
            ASSERT_NE(holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
            holderName = "visitor";
        }
        else
        {
            // Admitted while the other holds them, then given them by a take.
            holder = handshakenClient(sessionOf("session-H", "alice"));
            ASSERT_FALSE(holder->id.empty());
            take(*holder);
            ASSERT_NE(holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
        }
        ASSERT_TRUE(holdsKBM(holder->id));
        ASSERT_NE(other->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(0)), nullptr);

        ClientProxy* proxy = Server::lookupClientProxy(holder->id);
        ASSERT_NE(proxy, nullptr);
        switch (row.end)
        {
        case HolderEnd::SignedOutInAnotherPage:
            hub->addEvent(new ServerSignOutEvent("session-H"));
            break;
        case HolderEnd::SignedOutHere:
            hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_SignOut, holder->id, proxy));
            break;
        case HolderEnd::ClosedByUser:
            holder->socket->shutdown();
            EXPECT_TRUE(holder->waitClosed());
            holder->socket->close();
            break;
        case HolderEnd::LostWithoutGrace:
            holder->socket->close();
            break;
        case HolderEnd::GuestKicked:
        {
            KivMessage kick(static_cast<unsigned>(KvlCSCom::MU_CLNT_DISCONNECT_CLIENT));
            kick.addField(KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID, holder->id);
            other->send(kick);
            break;
        }
        }
        waitGone(holder->id);

        const KivMessage* told = other->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, freedFrom(holderName));
        ASSERT_NE(told, nullptr) << "no client list saying that keyboard and mouse are free";
        EXPECT_EQ(told->getStringValue("CSKbmFreedHow"), row.how);
        EXPECT_FALSE(told->has("CSKbmKeptFor"));
        EXPECT_FALSE(holdsKBM(other->id));

        // Free: the other host takes them, and the lists stop saying so.
        const std::ptrdiff_t toldAt = told - other->received.data();
        take(*other);
        ASSERT_NE(other->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, [&](const KivMessage& m) {
            return &m - other->received.data() > toldAt && kbmValue(1)(m);
        }),
                  nullptr);
        EXPECT_TRUE(holdsKBM(other->id));
        auto newcomer = connectClient(sessionOf("session-N", "carol"));
        ASSERT_FALSE(newcomer->id.empty());
        EXPECT_NE(newcomer->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS), nullptr);
        for (const KivMessage& list : newcomer->received)
        {
            if (list.getMsgType() == KvlCSCom::MU_SVR_CLNT_STATUS)
            {
                EXPECT_TRUE(plainList(list)) << list.toString();
            }
        }
        resetRow();
    }
}

TEST_F(KeyboardMouseHandsIntegration, WhileKeptTheOtherPageIsToldForWhomAndHowLongThenGetsThem)
{
    setSetting(Server::m_muKeyboardMouseGrace, 1500);
    auto holder = handshakenClient(sessionOf("session-H", "alice"));
    ASSERT_TRUE(holdsKBM(holder->id));
    auto other = handshakenClient(sessionOf("session-V", "bob"));
    ASSERT_FALSE(other->id.empty());
    for (const KivMessage& list : other->received)
    {
        if (list.getMsgType() == KvlCSCom::MU_SVR_CLNT_STATUS)
        {
            EXPECT_TRUE(plainList(list)) << "said while alice holds them: " << list.toString();
        }
    }

    const std::string holderId = holder->id;
    holder->socket->close();
    waitGone(holderId);

    const KivMessage* kept = other->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, keptFor("alice"));
    ASSERT_NE(kept, nullptr) << "no client list saying for whom keyboard and mouse are kept";
    const int left = kept->getIntValue("CSKbmKeptMs");
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1500);
    EXPECT_FALSE(kept->has("CSKbmFreedFrom"));
    const std::ptrdiff_t keptAt = kept - other->received.data();

    // The grace runs out: the other host, the earliest one listed, gets them,
    // and a later list no longer says that anything is kept.
    ASSERT_NE(other->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1), 10000ms), nullptr);
    EXPECT_TRUE(holdsKBM(other->id));
    const KivMessage* after = other->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, [&](const KivMessage& m) {
        return &m - other->received.data() > keptAt && plainList(m);
    });
    EXPECT_NE(after, nullptr) << "every list after the grace still says that keyboard and mouse are kept";
}

TEST_F(KeyboardMouseHandsIntegration, AGraceThatRunsOutWithNobodyToTakeThemLeavesThemFree)
{
    setSetting(Server::m_muKeyboardMouseGrace, 1000);
    SocketOptions remote = sessionOf("session-H", "alice");
    remote.host = "10.0.0.7";
    auto holder = handshakenClient(remote);
    ASSERT_TRUE(holdsKBM(holder->id));
    auto local = handshakenClient(sessionOf("session-V", "bob"));
    ASSERT_FALSE(local->id.empty());
    // This server keeps local browsers to viewing: nobody here may be given them.
    setSetting(s_bLocalHostAccessLimited, true);

    holder->socket->close();
    ASSERT_NE(local->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, keptFor("alice")), nullptr);
    const KivMessage* freed = local->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, freedFrom("alice"), 10000ms);
    ASSERT_NE(freed, nullptr) << "no client list saying that keyboard and mouse are free";
    EXPECT_EQ(freed->getStringValue("CSKbmFreedHow"), "graceOver");
    EXPECT_FALSE(freed->has("CSKbmKeptFor"));
    EXPECT_FALSE(holdsKBM(local->id));
}

TEST_F(KeyboardMouseHandsIntegration, AHolderWhoseKeyboardAndMouseWereTakenIsToldByWhom)
{
    // The holder's page is there when the other host takes them.
    auto holder = handshakenClient(sessionOf("session-H", "alice"));
    ASSERT_TRUE(holdsKBM(holder->id));
    auto other = handshakenClient(sessionOf("session-V", "bob"));
    take(*other);
    const KivMessage* lost = holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(0));
    ASSERT_NE(lost, nullptr);
    ASSERT_TRUE(lost->has("KBMCtrlBy")) << lost->toString();
    EXPECT_EQ(lost->getStringValue("KBMCtrlBy"), "bob");
    EXPECT_FALSE(lost->has("KBMCtrlAway"));
    // The taker's own notice names nobody.
    const KivMessage* gained = other->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1));
    ASSERT_NE(gained, nullptr);
    EXPECT_FALSE(gained->has("KBMCtrlBy"));
}

TEST_F(KeyboardMouseHandsIntegration, AHolderPageBackAfterATakeDuringItsGraceIsToldByWhom)
{
    struct Row
    {
        const char* name;
        /// The grace runs out and the other host gets them, instead of taking them.
        bool graceRunsOut;
    };
    const Row rows[] = {{"taken by a host", false}, {"given at the grace's end", true}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        setSetting(Server::m_muKeyboardMouseGrace, row.graceRunsOut ? 1000 : 60000);
        auto holder = handshakenClient(sessionOf("session-H", "alice"));
        ASSERT_TRUE(holdsKBM(holder->id));
        auto other = handshakenClient(sessionOf("session-V", "bob"));
        ASSERT_FALSE(other->id.empty());

        const std::string holderId = holder->id;
        holder->socket->close();
        waitGone(holderId);
        ASSERT_NE(other->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, keptFor("alice")), nullptr);
        if (!row.graceRunsOut)
            take(*other);
        ASSERT_NE(other->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1), 10000ms), nullptr);

        // A page of another sign-in is told nothing of it.
        auto stranger = handshakenClient(sessionOf("session-N", "carol"));
        ASSERT_FALSE(stranger->id.empty());
        EXPECT_EQ(stranger->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, namesTaker, 500ms), nullptr);

        auto back = handshakenClient(sessionOf("session-H", "alice"));
        ASSERT_FALSE(back->id.empty());
        EXPECT_FALSE(holdsKBM(back->id));
        const KivMessage* told = back->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, namesTaker);
        ASSERT_NE(told, nullptr) << "the holder's page back was not told who has them";
        EXPECT_EQ(told->getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL), 0);
        EXPECT_EQ(told->getStringValue("KBMCtrlBy"), "bob");
        EXPECT_EQ(told->getIntValue("KBMCtrlAway"), 1);

        // Said once: a second page of that sign-in is not told again.
        auto again = handshakenClient(sessionOf("session-H", "alice"));
        ASSERT_FALSE(again->id.empty());
        EXPECT_EQ(again->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, namesTaker, 500ms), nullptr);
        resetRow();
    }
}
