// Guest sign-in through a real loopback server with the server core's
// invitation model: form checks, unknown and long keys, the verdicts, the
// waiting slot's countdown and the guest session.

#include "AuthTestHelpers.h"

#include "AuthRequestHandler.h"
#include "GuestAuthRequestHandler.h"
#include "Invite.h"
#include "KivAuth.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

using namespace kiv;
using auth_test::cookiesOf;
using auth_test::form;

namespace {

// Each test gets its own fixture object, and so its own routed server, source address and
// invitation. The handler's settings, its waiting slot and the invitation list are static and
// outlive a test, so SetUp puts them in a known state and TearDown undoes it. A test posts a name
// and key with signIn, reads the refusal with errorOf, and on success looks up the session through
// the reply's cookie.
class GuestSignInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        Server::m_useHTTPS.get();
        Server::m_useHTTPS.set(false);
        Server::m_muReconfirmGuests.get();
        Server::m_muReconfirmGuests.set(false);
        // The slot is shared by the whole process: a name left there by an earlier test would keep
        // the next guest from taking it.
        GuestAuthRequestHandler::resetGuestWaitingToConnect();
        m_server.routeTo<GuestAuthRequestHandler>("/auth/guest-signin");
        // Failed sign-ins are counted by source address, so a new address for each test keeps the
        // refusals of one from locking out another.
        m_source = auth_test::freshLoopbackSource();
        m_invite = Invite::addInvite(600, 4);
    }
    void TearDown() override
    {
        // Only the fixture's own invitation is cancelled here; a test that adds another has to
        // cancel it itself.
        Invite::cancelInvite(m_invite->inviteKey());
        Server::m_muReconfirmGuests.set(true);
        Server::m_useHTTPS.set(true);
        GuestAuthRequestHandler::resetGuestWaitingToConnect();
    }

    // Name and key go out just as given, so a test can send padding, bad characters or a key that
    // is too long.
    web_test::Reply signIn(const std::string& name, const std::string& key)
    {
        return auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/guest-signin",
                                    form({{"inputUsername", name}, {"inputInviteKey", key}}), {});
    }
    // A reply without an "error" member gives the default instead of throwing, which lets a caller
    // compare a successful reply too. A body that is not a JSON object throws and fails the test.
    static std::string errorOf(const web_test::Reply& reply)
    {
        return Poco::JSON::Parser()
            .parse(reply.body)
            .extract<Poco::JSON::Object::Ptr>()
            ->optValue<std::string>("error", "");
    }

    auth_test::RoutedServer m_server;
    std::string m_source;
    Invite::Ptr m_invite;
};

} // namespace

TEST_F(GuestSignInTest, FormAndKeyChecks)
{
    EXPECT_EQ(auth_test::fetchFrom(m_source, m_server.port(), "GET", "/auth/guest-signin", "", {}).status, 405);
    EXPECT_EQ(errorOf(auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/guest-signin",
                                           form({{"inputUsername", "guesta"}}), {})),
              "Invalid argument: inputUsername and inputInviteKey are required");
    EXPECT_EQ(errorOf(signIn("ab", m_invite->inviteKey())),
              "Guest name too short. Guest names must have at least 3 characters");
    // The two key lengths sit on either side of the limit: 48 characters are refused for length,
    // while 47 pass that check and fail only in the lookup.
    EXPECT_EQ(errorOf(signIn("guesta", std::string(48, 'k'))), "Invite key must have fewer than 48 characters.");
    // The capture starts after the earlier refusals, so the denial found in it must come from the
    // unknown key.
    tessel_test::LogCapture capture("notice");
    EXPECT_EQ(errorOf(signIn("guesta", std::string(47, 'k'))), "Unknown invite");
    EXPECT_TRUE(capture.channel().contains("Denied guest authentication for guesta from " + m_source + ":"));
}

TEST_F(GuestSignInTest, RefusedNamesSayWhyInTheGuestsWords)
{
    // With reconfirmation the verdict counts; a guest may ask without a host.
    Server::m_muReconfirmGuests.set(true);
    Server::m_muKickGuestWhenNoHost.get();
    Server::m_muKickGuestWhenNoHost.set(false);
    // The configured account, as a configuration file of the test's own names it.
    auth_test::ConfigFile config(
        "<config><Server><Auth><Username>admin</Username><ShadowPassword>x</ShadowPassword></Auth></Server></config>");
    KivAuth::configureKivAuthInstance();
    KivAuth::reloadAuthConfig();
    // "dave" belongs to a different invitation than the one used to sign in below, so the refusal
    // shows that guest names are compared across invitations.
    Invite::Ptr other = Invite::addInvite(600, 1);
    ASSERT_TRUE(other->addGuest("dave"));
    const struct
    {
        const char* name;
        const char* error;
    } rows[] = {
        {"admin", "\"admin\" is the name of an account of this server, not a guest's: choose another guest name."},
        {"dave", "Another guest has this name: choose another guest name."},
        {"ab", "Guest name too short. Guest names must have at least 3 characters"},
        {"9lives", "Guest name must start with letter."},
        {"bad name", "Guest name invalid. Guest names can only have mixed case letters, numbers, underscores and "
                     "hyphens."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(errorOf(signIn(row.name, m_invite->inviteKey())), row.error) << row.name;
    // The server's rule takes hyphens.
    const std::string hyphen = errorOf(signIn("Mary-Ann", m_invite->inviteKey()));
    // Either answer will do, since both are given only once the name itself has been accepted;
    // which one comes depends on whether a host counts as online.
    EXPECT_TRUE(hyphen == "Waiting for host approval" || hyphen == "No hosts are online to approve your sign in")
        << hyphen;
    Invite::cancelInvite(other->inviteKey());
    Server::m_muKickGuestWhenNoHost.set(true);
}

TEST_F(GuestSignInTest, AdmittedWithoutReconfirmation)
{
    // Without reconfirmation the verdict does not count; the invitation
    // must hold the guest's entry.
    ASSERT_TRUE(m_invite->addGuest("Visitor_1"));
    tessel_test::LogCapture capture("notice");
    // The name is sent with spaces around it but the invitation holds it without, so admission
    // also shows that the handler trims it before looking for the entry.
    const web_test::Reply ok = signIn("  Visitor_1 ", m_invite->inviteKey());
    EXPECT_EQ(ok.body, "{\"success\":true}");
    const auto session = UserSession::lookupUserSession(cookiesOf(ok).value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->m_userName, "Visitor_1");
    EXPECT_EQ(session->m_role, ROLE_GUEST);
    EXPECT_TRUE(session->m_isServerAdmin);
    EXPECT_FALSE(session->m_guestInvite.isNull());
    EXPECT_EQ(GuestAuthRequestHandler::guestWaitingToConnect(), "Visitor_1") << "the first guest takes the slot";
    EXPECT_TRUE(capture.channel().contains("Accepted guest access for Visitor_1 from " + m_source + ":"));
    // The session is found by its invitation and removed here, so that it does not outlast the
    // test.
    UserSession::removeGuestSessionID(session->m_guestInvite);
}

TEST_F(GuestSignInTest, MissingEntryIsANullPointerError)
{
    // Reconfirmation off and no host: the verdict registered nobody.
    EXPECT_EQ(errorOf(signIn("Nobody_here", m_invite->inviteKey())), "Null pointer");
}

TEST_F(GuestSignInTest, RetryLockIsHonoured)
{
    s_failAttempts.get();
    s_failDelaySec.get();
    // With a limit of 0 the single failure counted below is enough to lock the source. The limit
    // goes back to 6 before the sign-in, so the refusal comes from the lock already set and not
    // from a new comparison with the limit.
    s_failAttempts.set(0);
    s_failDelaySec.set(30);
    AuthRequestHandler::countSignInFailure(m_source);
    s_failAttempts.set(6);
    EXPECT_EQ(errorOf(signIn("guestb", m_invite->inviteKey())), "Too many attempts.  Try again in 30 seconds");
}

TEST_F(GuestSignInTest, SecondGuestWaitsTwelveTimesBehindTheSlot)
{
    Server::m_muReconfirmGuests.set(true);
    // Another guest holds the slot from the start, so "Second" has to wait even after a host has
    // accepted.
    GuestAuthRequestHandler::setGuestWaitingToConnect("FirstGuest");
    ASSERT_TRUE(m_invite->addGuest("Second"));
    // No host is connected: the host cannot be asked.
    const std::string first = errorOf(signIn("Second", m_invite->inviteKey()));
    ASSERT_TRUE(first == "No hosts are online to approve your sign in" || first == "Waiting for host approval")
        << first;
    // From here the verdict is favourable, so a further "Waiting for host approval" comes from the
    // occupied slot, although the text is the same as for a missing approval.
    ASSERT_TRUE(m_invite->confirmOrRejectGuest("Second", true)) << "the host accepts";
    int refused = 0;
    web_test::Reply reply;
    // Requests 1 to 12 are refused and raise the count to 12; the 13th gets another answer and
    // leaves the loop before the count is raised. The bound of 20 ends the test with a wrong
    // count, instead of hanging, if the guest is never let in. The sign-in made before the
    // approval is not counted.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        reply = signIn("Second", m_invite->inviteKey());
        if (errorOf(reply) != "Waiting for host approval")
            break;
        ++refused;
    }
    EXPECT_EQ(refused, 12);
    EXPECT_EQ(reply.body, "{\"success\":true}");
    EXPECT_EQ(GuestAuthRequestHandler::guestWaitingToConnect(), "FirstGuest") << "the slot keeps its value";
    // The reply is the one that ended the loop, so its cookie belongs to the admitted request.
    const auto session = UserSession::lookupUserSession(cookiesOf(reply).value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->m_userName, "Second") << "the guest's name is never rewritten";
    UserSession::removeGuestSessionID(session->m_guestInvite);
}
