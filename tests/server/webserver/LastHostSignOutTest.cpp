// The only host signs out while a confirmed guest is connected: by its
// client's sign-out message (89), by the page's POST /auth/signout or by
// the sign-out link. Each way ends alike: the guest is told 70 and closed,
// its web session is gone (its requests get 403), and the invitation is
// cancelled, so its key is an unknown invite.

#include "SignOutTestSupport.h"

#include "GuestAuthRequestHandler.h"
#include "Invite.h"
#include "UserSession.h"

using namespace kiv;
using namespace server_test;
using sign_out_test::SignOutIntegration;

namespace {

// Adds guests to the sign-out fixture: signing one in with an invitation's key, and testing
// whether a session cookie still works. The base SetUp runs first because the helpers use its
// front server, and the base TearDown runs last because the invitations are cancelled before that
// server goes.
class LastHostSignOutIntegration : public SignOutIntegration
{
protected:
    void SetUp() override
    {
        SignOutIntegration::SetUp();
        setSetting(Server::m_muReconfirmGuests, false);
        setSetting(Server::m_muKickGuestWhenNoHost, true);
    }

    void TearDown() override
    {
        setSetting(Server::m_muReconfirmGuests, true);
        GuestAuthRequestHandler::resetGuestWaitingToConnect();
        Invite::cancelAllInvites();
        SignOutIntegration::TearDown();
    }

    /// A guest sign-in with the invitation's key: the session cookie, or
    /// empty with the refusal's text in error.
    std::string guestSignIn(const std::string& name, const std::string& key, std::string& error)
    {
        const web_test::Reply reply =
            auth_test::fetchFrom("127.0.0.1", m_front->port, "POST", "/auth/guest-signin",
                                 auth_test::form({{"inputUsername", name}, {"inputInviteKey", key}}),
                                 {{"Origin", origin()}});
        Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        // On success the member is absent and error becomes empty, which also clears the text of
        // an earlier call.
        error = object->optValue<std::string>("error", "");
        const std::string id = auth_test::cookiesOf(reply).value(getCookieName(false));
        // The result has the form name=value, so it can be sent as a Cookie header unchanged. An
        // empty id must give an empty string, since callers use that to recognise a refusal.
        return id.empty() ? std::string() : getCookieName(false) + "=" + id;
    }

    // Asks for a ticket to a web socket as a probe of the session: 200 while it lives and 403 once
    // it has ended. The CSRF token belongs to the cookie's session, so it is worked out for each
    // call.
    int ticketStatus(const std::string& cookie)
    {
        return auth_test::fetchFrom("127.0.0.1", m_front->port, "POST", "/resource-ticket",
                                    "uri=/ws/desktop/ctrl&CSRFToken=" + csrfTokenOf(cookie),
                                    {{"Origin", origin()}, {"Cookie", cookie}})
            .status;
    }
};

} // namespace

TEST_F(LastHostSignOutIntegration, TheLastHostsSignOutEndsItsGuestsAndInvitationAsMessage89Does)
{
    // Both arguments are passed to each way although each needs just one: the message goes through
    // the host's connection, and the two web requests go by its cookie.
    struct Way
    {
        const char* name;
        std::function<void(TestClient& host, const std::string& cookie)> signOut;
    };
    const Way ways[] = {
        {"message 89", [](TestClient& host, const std::string&) { host.send(KivMessage(KvlCSCom::CLNT_SIGNOUT)); }},
        {"POST /auth/signout",
         [this](TestClient&, const std::string& cookie) {
             EXPECT_EQ(signOut(SignOutEntry::Post, cookie).status, 200);
         }},
        {"the sign-out link",
         [this](TestClient&, const std::string& cookie) {
             EXPECT_EQ(signOut(SignOutEntry::Page, cookie).status, 200);
         }},
    };
    // Each pass signs in a new host and guest with a new invitation, because the pass before has
    // ended all three.
    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        const std::string hostCookie = signIn();
        auto host = connectedClient(hostCookie);
        ASSERT_FALSE(host->id.empty());

        Invite::Ptr invite = Invite::addInvite(600, 3);
        ASSERT_FALSE(invite.isNull());
        ASSERT_TRUE(invite->addGuest("Visitor_1"));
        std::string error;
        const std::string guestCookie = guestSignIn("Visitor_1", invite->inviteKey(), error);
        ASSERT_FALSE(guestCookie.empty()) << error;
        auto guest = connectedClient(guestCookie);
        ASSERT_FALSE(guest->id.empty());
        // The guest is connected too but is not counted, so the host that signs out next is the
        // last one. The ticket check that follows shows that a later 403 is caused by the
        // sign-out.
        ASSERT_EQ(Server::getHostCount(), 1);
        ASSERT_EQ(ticketStatus(guestCookie), 200) << "the guest's session works before";

        way.signOut(*host, hostCookie);

        EXPECT_TRUE(host->waitClosed());
        const KivMessage* end = guest->waitFor(KvlCSCom::SVR_ERROR);
        // The test must stop here if no message came, since the next line reads through the
        // pointer.
        ASSERT_NE(end, nullptr) << "the guest is told nothing";
        EXPECT_EQ(end->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 70);
        EXPECT_TRUE(guest->waitClosed());
        EXPECT_FALSE(UserSession::lookupUserSession(idOf(guestCookie)));
        EXPECT_EQ(ticketStatus(guestCookie), 403);
        // A second name is used so that the refusal can be traced to the key and not to a guest
        // who has already signed in.
        EXPECT_EQ(guestSignIn("Visitor_2", invite->inviteKey(), error), "");
        EXPECT_EQ(error, "Unknown invite");

        // The closed connections take a moment to disappear. Without this wait a leftover client
        // could still be there when the next way connects its host and counts the hosts.
        ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        GuestAuthRequestHandler::resetGuestWaitingToConnect();
    }
}
