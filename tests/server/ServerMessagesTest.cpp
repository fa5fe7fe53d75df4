// The multi-user requests of hosts and guests, sent over the clients' real
// control sockets and answered by the hub.

#include "ServerTestSupport.h"

#include "Invite.h"

using namespace kiv;
using namespace server_test;

namespace {

// Takes a plain int, so that message types can come from the tables below, and converts it to the
// unsigned type the message is built from.
KivMessage request(int type)
{
    return KivMessage(static_cast<unsigned>(type));
}

std::string muError(const KivMessage& m)
{
    return m.getStringValue(KvlCSCom::KIV_MU_SVR_ERROR_TXT);
}

} // namespace

// Gives each test one host and one guest on the same hub. The guest's invitation entry is held
// here as well, so a test can read its state after the guest has been disconnected.
class MultiUserIntegration : public HubTest
{
protected:
    std::unique_ptr<TestClient> host;
    std::unique_ptr<TestClient> guest;
    Poco::AutoPtr<GuestInvite> guestEntry;

    // Returns nothing because the fatal assertions at its end are only allowed in void functions.
    // The user name and the entry's name are both "visitor".
    void connectHostAndGuest()
    {
        host = handshakenClient();
        guestEntry = new GuestInvite("visitor", "key");
        SocketOptions options;
        options.userName = "visitor";
        options.invite = guestEntry;
        guest = handshakenClient(options);
        ASSERT_FALSE(host->id.empty());
        ASSERT_FALSE(guest->id.empty());
    }

    void TearDown() override
    {
        {
            // The invitation lists are static and would carry over into the next test. The inner
            // block ends the lock before the base class takes down the hub and its clients.
            KivScopedLock lock(&Invite::s_inviteMutex);
            Invite::sInviteLists.clear();
        }
        HubTest::TearDown();
    }
};

// Each refusal begins with the id of the client that asked, here the guest. The last check shows
// that none of the requests had an effect: both clients are still listed.
TEST_F(MultiUserIntegration, GuestRequestsAreRefusedWithItsOwnId)
{
    connectHostAndGuest();
    struct Row
    {
        int type;
        const char* text;
    };
    const Row rows[] = {
        {KvlCSCom::MU_CLNT_DISCONNECT_GUESTS, "Can't disconnect all guest clients: Only a host can do this."},
        {KvlCSCom::MU_CLNT_REMOVE_ALL_INVITES, "Can't cancel all invites: Only a host can do this."},
        {KvlCSCom::MU_CLNT_PAUSE_GUESTS, "Can't stop guest video/audio: Only a host can do this."},
        {KvlCSCom::MU_CLNT_START_GUESTS, "Can't start guest video/audio: Only a host can do this."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.text);
        guest->send(request(row.type));
        const std::string expected = guest->id + " " + row.text;
        // Compares the whole text and not just the message type, so an error left from an earlier
        // row cannot pass for this one.
        EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_ERROR, [&](const KivMessage& m) { return muError(m) == expected; }),
                  nullptr);
    }
    KivMessage kick = request(KvlCSCom::MU_CLNT_DISCONNECT_CLIENT);
    kick.addField(KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID, host->id);
    guest->send(kick);
    // Two ids occur in this text: first the guest that asked, then the host it wanted to remove.
    const std::string kickText = guest->id + " Can't kick client, id " + host->id + ": Only a host can do this.";
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_ERROR, [&](const KivMessage& m) { return muError(m) == kickText; }),
              nullptr);
    EXPECT_EQ(Server::clientListSize(), 2u);
}

// Follows one invitation from creation through a guest's confirmation to its removal. The steps
// share the key and the invite object, so their order matters.
TEST_F(MultiUserIntegration, HostCreatesConfirmsAndRemovesInvitations)
{
    connectHostAndGuest();
    KivMessage create = request(KvlCSCom::MU_CLNT_CREATE_INVITE);
    create.addField(KvlCSCom::KIV_MU_CLNT_CREATE_INVITE_NUM, 3LL);
    host->send(create);
    const KivMessage* keyMessage = host->waitFor(KvlCSCom::MU_SVR_CREATE_INVITE);
    ASSERT_NE(keyMessage, nullptr);
    const std::string key = keyMessage->getStringValue(KvlCSCom::KIV_MU_SVR_CREATE_INVITE_UUID);
    EXPECT_EQ(key.size(), 43u);
    // The key is the host's alone; the guest must not be sent it.
    EXPECT_EQ(guest->count(KvlCSCom::MU_SVR_CREATE_INVITE), 0);
    // Fetches the hub's own object by the key that went over the socket. The reference keeps it
    // readable after the invitation is removed, when its state is checked.
    Invite::Ptr invite = Invite::getInviteByInviteKey(key, false);
    ASSERT_FALSE(invite.isNull());
    EXPECT_EQ(invite->guestsLeft(), 3);

    KivMessage none = request(KvlCSCom::MU_CLNT_CREATE_INVITE);
    // An invitation for zero guests is refused as if the number were missing.
    none.addField(KvlCSCom::KIV_MU_CLNT_CREATE_INVITE_NUM, 0LL);
    host->send(none);
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_ERROR,
                            [&](const KivMessage& m) {
                                return muError(m) == host->id + " Can't create invite: Insufficient parameters.";
                            }),
              nullptr);

    // Stands in for a new guest who asks to join. The entry must be waiting for confirmation
    // before the host's answer is sent, or there would be nothing to accept.
    ASSERT_EQ(invite->admitGuest("newguest"), NeedsConfirmation);
    KivMessage confirm = request(KvlCSCom::MU_CLNT_CONFIRM_INVITE);
    confirm.addField(KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_UUID, key);
    confirm.addField(KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_NAME, std::string("newguest"));
    // The value 1 accepts the guest: it comes back as 1 in the announcement, and the entry's state
    // becomes GuestAccepted.
    confirm.addField(KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_VAL, 1LL);
    host->send(confirm);
    const KivMessage* answer = host->waitFor(KvlCSCom::MU_SVR_GUEST_SIGNIN);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getStringValue(KvlCSCom::KIV_MU_SVR_GUEST_SIGNIN_CLIENT_NAME), "newguest");
    EXPECT_EQ(answer->getIntValue(KvlCSCom::KIV_MU_SVR_GUEST_SIGNIN_ACCEPTED), 1);
    EXPECT_EQ(invite->getGuestInvite("newguest")->state(), GuestAccepted);
    EXPECT_EQ(guest->count(KvlCSCom::MU_SVR_GUEST_SIGNIN), 0);

    // Mended: a second answer changes nothing and is not announced.
    host->send(confirm);
    // The repeated answer brings the host no message to wait for, so the log line marks that it
    // was handled before the announcements are counted.
    EXPECT_TRUE(capture.channel().waitFor(host->id + " error accepting guest newguest", 3000ms));
    EXPECT_EQ(host->count(KvlCSCom::MU_SVR_GUEST_SIGNIN), 1);

    KivMessage remove = request(KvlCSCom::MU_CLNT_REMOVE_INVITE);
    remove.addField(KvlCSCom::KIV_MU_CLNT_REMOVE_INVITE_UUID, key);
    host->send(remove);
    // Removal is followed in the log, where the invitation appears by its number and not by its
    // key.
    EXPECT_TRUE(capture.channel().waitFor(host->id + " cancelled Invite " + std::to_string(invite->id()), 3000ms));
    EXPECT_EQ(invite->state(), InviteDeleted);
    // The same request again no longer finds the key, which gives an error instead of a second
    // cancellation.
    host->send(remove);
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_ERROR,
                            [&](const KivMessage& m) {
                                return muError(m) == host->id + " Can't cancel invite.  Invite does not exist.";
                            }),
              nullptr);
}

// Pausing does two things: it stops the guests' video and gives keyboard and mouse to the host.
// Resuming undoes only the first.
TEST_F(MultiUserIntegration, HostPausesAndResumesGuests)
{
    connectHostAndGuest();
    // Give the guest keyboard and mouse first.
    KivMessage grant = request(KvlCSCom::MU_CLNT_KBM_CTRL);
    grant.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID, guest->id);
    grant.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL, 1LL);
    host->send(grant);
    // Fatal on failure: unless the guest really holds control now, finding the host in control
    // after the pause would show nothing.
    ASSERT_NE(guest->waitFor(KvlCSCom::MU_SVR_KBM_CTRL,
                             [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == 1; }),
              nullptr);

    host->send(request(KvlCSCom::MU_CLNT_PAUSE_GUESTS));
    // Builds a predicate for the state wanted, 1 for paused and 0 for running. The value is copied
    // into the inner lambda, which outlives this call.
    auto paused = [](int value) {
        return [value](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_VIDEO_PAUSED) == value; };
    };
    // The state message goes to host and guest alike; the separate pause message is looked for at
    // the guest.
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE_STATE, paused(1)), nullptr);
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE_STATE, paused(1)), nullptr);
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE, paused(1)), nullptr);
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_KBM_CTRL,
                            [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == 1; }),
              nullptr);
    EXPECT_TRUE(Server::m_guestVideoPaused.load());
    // Looks up the host's proxy by its id and compares it with the hub's current controller, so
    // this tests the hub's own state besides the messages sent.
    EXPECT_EQ(Server::getClientProxyController(), Server::lookupClientProxy(host->id));

    host->send(request(KvlCSCom::MU_CLNT_START_GUESTS));
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE_STATE, paused(0)), nullptr);
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE, paused(0)), nullptr);
    EXPECT_FALSE(Server::m_guestVideoPaused.load());
    // Guests do not get keyboard and mouse back.
    EXPECT_EQ(Server::getClientProxyController(), Server::lookupClientProxy(host->id));
}

TEST_F(MultiUserIntegration, AHostNamingItselfTakesKeyboardAndMouseAGuestDoesNot)
{
    connectHostAndGuest();
    const auto control = [](int value) {
        return [value](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == value; };
    };
    // Builds the request that gives control to the named client. Whether it is granted depends on
    // who sends it, so host and guest use the same helper.
    const auto take = [](const std::string& id) {
        KivMessage message = request(KvlCSCom::MU_CLNT_KBM_CTRL);
        message.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID, id);
        message.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL, 1LL);
        return message;
    };
    // The guest holds them, given by the host.
    host->send(take(guest->id));
    ASSERT_NE(guest->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, control(1)), nullptr);
    // Both refusal and takeover below start from the guest being in control, so the hub's state is
    // confirmed first.
    ASSERT_EQ(Server::getClientProxyController(), Server::lookupClientProxy(guest->id));

    // A guest asking for them for itself is refused, whoever holds them.
    guest->send(take(guest->id));
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_ERROR,
                             [&](const KivMessage& m) {
                                 return muError(m) == guest->id + " Can't grant access to input to client, id " +
                                                          guest->id + ": Only a host can do this.";
                             }),
              nullptr);

    // The host naming itself takes them from the guest.
    host->send(take(host->id));
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, control(1)), nullptr);
    // The change is announced on both sides: 1 to the client that gains control and 0 to the one
    // that loses it.
    EXPECT_NE(guest->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, control(0)), nullptr);
    EXPECT_EQ(Server::getClientProxyController(), Server::lookupClientProxy(host->id));
    EXPECT_EQ(host->count(KvlCSCom::MU_SVR_ERROR), 0);
}

// Tries the two refused targets first, a host and an unknown id, while both clients are still
// connected, and then the guest that may be removed.
TEST_F(MultiUserIntegration, HostKicksAGuestButNotAHost)
{
    connectHostAndGuest();
    KivMessage kickHost = request(KvlCSCom::MU_CLNT_DISCONNECT_CLIENT);
    // The only host names itself here. It has the right to ask, so the refusal comes from the
    // target being a host.
    kickHost.addField(KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID, host->id);
    host->send(kickHost);
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_ERROR,
                            [&](const KivMessage& m) {
                                return muError(m) == host->id + " Can't kick client, id " + host->id + ": it's a host.";
                            }),
              nullptr);
    KivMessage kickNobody = request(KvlCSCom::MU_CLNT_DISCONNECT_CLIENT);
    // An id that is not on the list gets its own error text, which repeats the id as it was sent.
    kickNobody.addField(KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID, std::string("Client_none"));
    host->send(kickNobody);
    EXPECT_NE(host->waitFor(KvlCSCom::MU_SVR_ERROR,
                            [&](const KivMessage& m) {
                                return muError(m) ==
                                       host->id + " Can't kick client, id Client_none: User does not exist.";
                            }),
              nullptr);

    KivMessage kick = request(KvlCSCom::MU_CLNT_DISCONNECT_CLIENT);
    kick.addField(KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID, guest->id);
    host->send(kick);
    // The guest is told the reason, code 71, before its connection closes.
    const KivMessage* error = guest->waitFor(KvlCSCom::SVR_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 71);
    EXPECT_TRUE(guest->waitClosed());
    // Being kicked also rejects the guest's entry in the invitation, so more changes than the
    // connection.
    EXPECT_EQ(guestEntry->state(), GuestRejected);
    // Waited for, because the closed connection alone does not show that the list is updated. The
    // one client left is the host.
    EXPECT_TRUE(tessel_test::waitUntil([] { return Server::clientListSize() == 1; }, 3000ms));
}
