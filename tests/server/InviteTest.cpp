// Guest invitations: creation, admission of guests by name, the host's
// answer, expiry, cancellation and the clean-ups.

#include "ServerTestSupport.h"

#include "Invite.h"
#include "webserver/KivAuth.h"

#include <Poco/Timespan.h>

#include <set>

using namespace kiv;
using namespace server_test;

namespace {

/// Proxies listed directly for the name and host checks; removed again at
/// the end of each test.
class InviteTest : public ::testing::Test
{
protected:
    // Some refusals return the same value for different reasons, e.g. NameRefused for "You" and
    // for a name taken in another invitation, so the tests also search the captured log for the
    // reason.
    tessel_test::LogCapture capture{"trace"};
    // Owned by the fixture: addHost() appends, TearDown() takes each proxy off the server's list
    // and deletes it.
    std::vector<ClientProxy*> proxies;

    void SetUp() override
    {
        configuration();
        // The invitation lists are static and outlast a test. Cancelling first lets maintain()
        // drop what an earlier test left, so that counts and lookups start clear.
        Invite::cancelAllInvites();
        Invite::maintain();
    }

    void TearDown() override
    {
        for (ClientProxy* proxy : proxies)
        {
            // Delisting comes before the delete, or the static client list would keep a pointer to
            // a freed proxy.
            Server::removeClientProxyFromList(proxy);
            delete proxy;
        }
        // Entries made active by a test would keep their invitations listed.
        {
            KivScopedLock lock(&Invite::s_inviteMutex);
            Invite::sInviteLists.clear();
        }
        // Static as well: the test that switches it off would otherwise change the answers in
        // later tests that have no host.
        setSetting(Server::m_muKickGuestWhenNoHost, true);
    }

    // Lists a host without a connection or the hub. The null GuestInvite is what makes the proxy
    // count as a host and not as a guest.
    ClientProxy* addHost(const std::string& name)
    {
        auto* proxy = new ClientProxy(name, false, Poco::AutoPtr<GuestInvite>(), false, false, nullptr, "en");
        KivScopedLock lock(&Server::m_clientListMutex);
        Server::m_clientList.push_front(proxy);
        // The size is held in an atomic beside the list, so a direct push has to store it too,
        // under the same lock, or the two would disagree.
        Server::m_clientListSize.store(Server::m_clientList.size());
        proxies.push_back(proxy);
        return proxy;
    }
};

} // namespace

TEST_F(InviteTest, NewInvitationHasNextIdAndAUrlSafeKey)
{
    Invite::Ptr first = Invite::addInvite(60, 1);
    Invite::Ptr second = Invite::addInvite(60, 1);
    EXPECT_EQ(second->id(), first->id() + 1);
    EXPECT_GE(first->id(), 1);
    ASSERT_EQ(first->inviteKey().size(), 43u);
    // Letters, digits, '-' and '_' need no escaping in a URL. The cast matters because
    // std::isalnum is undefined for negative char values.
    for (char c : first->inviteKey())
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    EXPECT_NE(first->inviteKey(), second->inviteKey());
    EXPECT_EQ(first->state(), InviteValid);
    // With false the lookup returns an invitation only while it is usable; with true it also
    // returns an expired or cancelled one that is still listed.
    EXPECT_EQ(Invite::getInviteByInviteKey(first->inviteKey(), false), first);
    EXPECT_TRUE(Invite::getInviteByInviteKey("no-such-key", true).isNull());
}

TEST_F(InviteTest, OneGuestInvitationAdmitsByState)
{
    addHost("hostuser");
    Invite::Ptr invite = Invite::addInvite(600, 1);
    // A place is taken on entry, not on the host's confirmation: the single place is gone at once,
    // guest2 finds none, and guest1 asking again is judged by the existing entry and needs no
    // second place.
    EXPECT_EQ(invite->admitGuest("guest1"), NeedsConfirmation);
    EXPECT_EQ(invite->guestsLeft(), 0);
    EXPECT_EQ(invite->admitGuest("guest2"), InviteUsedUp);
    EXPECT_EQ(invite->admitGuest("guest1"), NeedsConfirmation);

    EXPECT_TRUE(invite->confirmOrRejectGuest("guest1", true));
    EXPECT_EQ(invite->admitGuest("guest1"), Admitted);
    // Mended: an answer that changes nothing is not reported as success.
    EXPECT_FALSE(invite->confirmOrRejectGuest("guest1", false));
    // The late rejection left the earlier acceptance in place.
    EXPECT_EQ(invite->getGuestInvite("guest1")->state(), GuestAccepted);
    EXPECT_FALSE(invite->confirmOrRejectGuest("nobody", true));

    // No client connects here, so the states a connection would bring about are set by hand.
    invite->getGuestInvite("guest1")->inviteStatus(GuestActive);
    EXPECT_EQ(invite->admitGuest("guest1"), AlreadyActive);
    invite->getGuestInvite("guest1")->inviteStatus(GuestRejected);
    EXPECT_EQ(invite->admitGuest("guest1"), Declined);
    EXPECT_TRUE(capture.channel().contains(": Guest denied: guest1, guest deleted"));
}

TEST_F(InviteTest, CanceledGuestComesBackOnlyWhilePlacesAreLeft)
{
    addHost("hostuser");
    // Cancelling a guest does not give the place back. Of two places carol's first entry takes one
    // and her return the other, so after the second cancellation none is left and she is refused.
    Invite::Ptr invite = Invite::addInvite(600, 2);
    ASSERT_EQ(invite->admitGuest("carol"), NeedsConfirmation);
    invite->getGuestInvite("carol")->inviteStatus(GuestCanceled);
    EXPECT_EQ(invite->admitGuest("carol"), NeedsConfirmation);
    EXPECT_FALSE(invite->getGuestInvite("You").isNull());
    // Looked up afresh by name: the return starts again at "created" and has to be confirmed anew.
    EXPECT_EQ(invite->getGuestInvite("carol")->state(), GuestCreated);
    invite->getGuestInvite("carol")->inviteStatus(GuestCanceled);
    EXPECT_EQ(invite->admitGuest("carol"), InviteUsedUp);
}

TEST_F(InviteTest, ReservedAndTakenNamesAreRefused)
{
    addHost("hostuser");
    // Five places each, so that no refusal below can come from a lack of places.
    Invite::Ptr invite = Invite::addInvite(600, 5);
    Invite::Ptr other = Invite::addInvite(600, 5);
    EXPECT_EQ(invite->admitGuest("You"), NameRefused);
    EXPECT_EQ(invite->admitGuest("hostuser"), NameIsHost);
    EXPECT_TRUE(capture.channel().contains(", guest name used by host"));
    // Refused for their form: one starts with a digit, the other has two characters.
    EXPECT_EQ(invite->admitGuest("1abc"), NameInvalid);
    EXPECT_EQ(invite->admitGuest("ab"), NameInvalid);

    // Names must be unique across invitations, so the entry has to exist in the other one before
    // the same name is tried here.
    ASSERT_EQ(other->admitGuest("dave"), NeedsConfirmation);
    EXPECT_EQ(invite->admitGuest("dave"), NameRefused);
    EXPECT_TRUE(capture.channel().contains(", guest name not unique"));
    // A name rejected in another invitation is free again.
    other->getGuestInvite("dave")->inviteStatus(GuestRejected);
    EXPECT_EQ(invite->admitGuest("dave"), NeedsConfirmation);

    // The configured account's name, where it signs in with a password of the file.
    setSetting(KivAuth::s_authUserName, std::string("admin"));
    setSetting(KivAuth::s_authShadowPassword, std::string("x"));
    // No client or guest has this name; the refusal comes from the two settings alone.
    EXPECT_EQ(invite->admitGuest("admin"), NameIsAccount);
    EXPECT_TRUE(capture.channel().contains(", guest name is configured admin name"));
    setSetting(KivAuth::s_authShadowPassword, std::string(""));
    EXPECT_EQ(invite->admitGuest("admin"), NeedsConfirmation);
    // Settings outlive the test and TearDown() does not reset this one.
    setSetting(KivAuth::s_authUserName, std::string(""));
}

TEST_F(InviteTest, NoHostRefusesNewNamesOnlyWhileKickIsOn)
{
    // No addHost() here: the missing host is the condition under test.
    Invite::Ptr invite = Invite::addInvite(600, 3);
    EXPECT_EQ(invite->admitGuest("erin"), NoHost);
    setSetting(Server::m_muKickGuestWhenNoHost, false);
    EXPECT_EQ(invite->admitGuest("erin"), NeedsConfirmation);
    // Same name, same missing host and same setting as in the first call, which was refused; the
    // difference now is that erin has an entry.
    setSetting(Server::m_muKickGuestWhenNoHost, true);
    // A name with an entry is judged by its entry.
    EXPECT_EQ(invite->admitGuest("erin"), NeedsConfirmation);
}

TEST_F(InviteTest, ExpiredInvitationIsWithheldAndDroppedByMaintenance)
{
    Invite::Ptr invite = Invite::addInvite(600, 1);
    // One second in the past, which saves waiting for the real expiry.
    invite->setExpires(Poco::DateTime() - Poco::Timespan(1, 0));
    // Looked up before maintain() runs: an expired invitation is withheld at once, not only after
    // the clean-up.
    EXPECT_TRUE(Invite::getInviteByInviteKey(invite->inviteKey(), false).isNull());
    EXPECT_EQ(invite->state(), InviteExpired);
    EXPECT_TRUE(capture.channel().contains("Invite " + std::to_string(invite->id()) + ": Expired"));
    EXPECT_EQ(Invite::getInviteByInviteKey(invite->inviteKey(), true), invite);
    Invite::maintain();
    // The local pointer keeps the object alive after it leaves the lists, so its key can still be
    // read.
    EXPECT_TRUE(Invite::getInviteByInviteKey(invite->inviteKey(), true).isNull());
}

TEST_F(InviteTest, CancellingKeepsActiveGuestsOnly)
{
    addHost("hostuser");
    Invite::Ptr invite = Invite::addInvite(600, 4);
    ASSERT_EQ(invite->admitGuest("active1"), NeedsConfirmation);
    ASSERT_EQ(invite->admitGuest("waiting1"), NeedsConfirmation);
    ASSERT_EQ(invite->admitGuest("rejected1"), NeedsConfirmation);
    invite->getGuestInvite("active1")->inviteStatus(GuestActive);
    invite->getGuestInvite("rejected1")->inviteStatus(GuestRejected);

    EXPECT_TRUE(Invite::cancelInvite(invite->inviteKey()));
    EXPECT_EQ(invite->state(), InviteDeleted);
    // Of the active, waiting and rejected guests only the active one keeps an entry.
    EXPECT_EQ(invite->guestCount(), 1u);
    EXPECT_FALSE(invite->getGuestInvite("active1").isNull());
    // Three of four places were taken, so one was still open; cancelling closes it.
    EXPECT_EQ(invite->guestsLeft(), 0);
    EXPECT_FALSE(invite->addGuest("late"));
    // Still listed because of its active guest; unusable for new guests.
    EXPECT_TRUE(Invite::getInviteByInviteKey(invite->inviteKey(), false).isNull());
    EXPECT_FALSE(Invite::getInviteByInviteKey(invite->inviteKey(), true).isNull());
    EXPECT_FALSE(Invite::cancelInvite("no-such-key"));

    Invite::Ptr plain = Invite::addInvite(600, 1);
    // The result tells whether an invitation is still listed, not whether the call succeeded.
    EXPECT_TRUE(Invite::cancelAllInvites()); // the one with an active guest remains
    EXPECT_TRUE(Invite::getInviteByInviteKey(plain->inviteKey(), true).isNull());
    // Once its last active guest is gone, nothing keeps the cancelled invitation listed.
    invite->getGuestInvite("active1")->inviteStatus(GuestDisconnected);
    EXPECT_FALSE(Invite::cancelAllInvites());
    EXPECT_EQ(Invite::inviteCount(), 0u);
}

TEST_F(InviteTest, CleanUpsRemoveStaleEntries)
{
    addHost("hostuser");
    // One place for each guest, so the final count of 0 shows that removing two entries frees no
    // place.
    Invite::Ptr invite = Invite::addInvite(600, 3);
    ASSERT_EQ(invite->admitGuest("gone1"), NeedsConfirmation);
    ASSERT_EQ(invite->admitGuest("wait1"), NeedsConfirmation);
    ASSERT_EQ(invite->admitGuest("keep1"), NeedsConfirmation);
    invite->getGuestInvite("gone1")->inviteStatus(GuestDisconnected);
    invite->getGuestInvite("wait1")->inviteStatus(GuestConnectRequest);
    EXPECT_TRUE(Invite::cancelAllStaleGuestInvite());
    EXPECT_TRUE(invite->getGuestInvite("gone1").isNull());
    EXPECT_TRUE(Invite::cancelAllStaleConfirmation());
    EXPECT_TRUE(invite->getGuestInvite("wait1").isNull());
    EXPECT_TRUE(capture.channel().contains("Cleaning: guest 'wait1', 'connect request'"));
    // Still in the "created" state, which neither clean-up treats as stale.
    EXPECT_FALSE(invite->getGuestInvite("keep1").isNull());
    EXPECT_EQ(invite->guestsLeft(), 0);
}

TEST(GuestInviteText, StatesAndTextsAreAsTheProtocolWritesThem)
{
    EXPECT_EQ(guestInviteStateToString(GuestConnectRequest), "connect request");
    EXPECT_EQ(guestInviteStateToString(GuestCanceled), "canceled");
    // States are passed as plain integers, so values outside the known range need a text too.
    EXPECT_EQ(guestInviteStateToString(7), "unknown");
    EXPECT_EQ(inviteStateToString(InviteInvalid), "invalid");
    EXPECT_EQ(inviteStateToString(-1), "unknown");
    // The AutoPtr takes over the new object's first reference, so no delete is needed.
    Poco::AutoPtr<GuestInvite> guest(new GuestInvite("frank", "k"));
    guest->inviteStatus(GuestAccepted);
    EXPECT_EQ(guest->toString(), "guest 'frank', 'accepted'");
}
