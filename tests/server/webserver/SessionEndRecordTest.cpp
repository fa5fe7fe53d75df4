// What the session store keeps and drops when a web session ends: its
// WebSocket tickets go with it (another session's stay), and the code of the
// end is kept for a socket still on its way in, for a bounded number of ends.

#include "AuthTestHelpers.h"
#include "FakeServerExchange.h"

#include "ResourceTicket.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

using namespace kiv;

namespace {

void signInOn()
{
    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, false);
    web_test::setValue(s_webAuthenticationEnabled, true);
}

// The fake request and response end with this call; the session itself stays in the store until a
// test removes it by the returned id.
std::string newSession(const std::string& user)
{
    web_test::FakeServerRequest request("POST", "/auth/signin");
    web_test::FakeServerResponse response;
    return UserSession::createSessionID(user, true, false, request, response, nullptr, ROLE_USER);
}

void storeTicket(const std::string& token, const std::string& sessionID)
{
    // Poco timestamps count microseconds and resolution() is 1000000, so this time lies 60 seconds
    // ahead, well beyond the length of a test.
    storeResourceTicket(std::make_unique<ResourceTicket>("/ws/desktop/ctrl", token,
                                                         Poco::Timestamp() + 60 * Poco::Timestamp::resolution(),
                                                         sessionID));
}

// Looks into the map directly, under its mutex, so asking does not change the tickets.
bool hasTicket(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    return mapResourceTickets.count(token) != 0;
}

} // namespace

TEST(SessionEndRecord, AnEndedSessionTakesItsTicketsAlong)
{
    signInOn();
    const std::string ending = newSession("alice");
    const std::string staying = newSession("bob");
    storeTicket("ticket-of-ending-1", ending);
    storeTicket("ticket-of-ending-2", ending);
    storeTicket("ticket-of-staying", staying);
    // An empty session id ties the ticket to no session, so no session's end may take it away.
    storeTicket("ticket-without-session", "");

    ASSERT_TRUE(UserSession::removeUserSession(ending, nullptr, 212));
    EXPECT_FALSE(hasTicket("ticket-of-ending-1"));
    EXPECT_FALSE(hasTicket("ticket-of-ending-2"));
    EXPECT_TRUE(hasTicket("ticket-of-staying"));
    EXPECT_TRUE(hasTicket("ticket-without-session"));

    UserSession::removeUserSession(staying);
    EXPECT_FALSE(hasTicket("ticket-of-staying"));
    // Locked only after the last hasTicket call: that helper takes the same mutex, which is not
    // recursive. The ticket without a session has to be erased by hand, as both removals left it
    // in place.
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    mapResourceTickets.erase("ticket-without-session");
}

TEST(SessionEndRecord, TheEndCodeIsKeptForABoundedNumberOfEnds)
{
    signInOn();
    const std::string signedOut = newSession("alice");
    const std::string removed = newSession("bob");
    const std::string live = newSession("carol");
    ASSERT_TRUE(UserSession::removeUserSession(signedOut, nullptr, 212));
    ASSERT_TRUE(UserSession::removeUserSession(removed));
    EXPECT_EQ(UserSession::endCodeOf(signedOut), 212);
    // Zero covers three cases here: an end without a code, a session still live, and an id that
    // never existed.
    EXPECT_EQ(UserSession::endCodeOf(removed), 0);
    EXPECT_EQ(UserSession::endCodeOf(live), 0);
    EXPECT_EQ(UserSession::endCodeOf("never-was"), 0);
    // Removing an id that is gone records nothing.
    EXPECT_FALSE(UserSession::removeUserSession("never-was", nullptr, 212));
    EXPECT_EQ(UserSession::endCodeOf("never-was"), 0);

    // The oldest end is forgotten first.
    for (std::size_t i = 0; i < UserSession::kMaxEndCodes; ++i)
        ASSERT_TRUE(UserSession::removeUserSession(newSession("user" + std::to_string(i)), nullptr, 211));
    // The loop has added kMaxEndCodes newer ends, each from a session of its own, which pushes out
    // the 212 recorded before it.
    EXPECT_EQ(UserSession::endCodeOf(signedOut), 0);
    // This session was created before the loop but ends after it. Its code is kept, so age counts
    // from the end of a session, not from its creation, and a full record still takes new ends.
    UserSession::removeUserSession(live, nullptr, 211);
    EXPECT_EQ(UserSession::endCodeOf(live), 211);
}
