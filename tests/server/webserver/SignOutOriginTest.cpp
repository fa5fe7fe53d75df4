// The sign-out page through the real web listener and router: a GET signs
// out only when the browser says that it comes from one of the server's own
// pages or from the address bar (or, from a browser that does not say, when
// its Origin or Referer is this server). Any other request, an image or a
// link on another port's page among them, gets the page that asks first and
// leaves the session as it was; that page's button (a POST with the
// session's CSRF token) then signs out. A guest signed out lands on the guest
// sign-in page, its own way back.

#include "WebFrontTestSupport.h"
#include "WebHandlerTestSupport.h"

#include "Invite.h"
#include "UserSession.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kiv;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

/// What a GET of the sign-out page answered.
enum class Answer
{
    SignInPage,  ///< signed out: the sign-in page, which then says so
    ConfirmPage, ///< not signed out: the page that asks first
};

const char* nameOf(Answer answer)
{
    return answer == Answer::SignInPage ? "the sign-in page" : "the page that asks first";
}

class SignOutOriginIntegration : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_front.start()); }

    std::string origin() const { return m_front.origin(); }
    /// Another origin of the same host: the listener's port plus one.
    std::string otherPort() const { return "http://127.0.0.1:" + std::to_string(m_front.port + 1); }

    web_test::Reply fetch(const std::string& method, const std::string& uri, const std::string& body,
                          const Headers& headers)
    {
        // Each request from an address of its own: no address limit of the
        // listener is shared between the cases.
        return auth_test::fetchFrom(web_front_test::loopback(m_nextAddress++), m_front.port, method, uri, body,
                                    headers);
    }

    /// Signs the configuration file's user in; the session cookie ("name=value").
    std::string signIn()
    {
        const web_test::Reply reply =
            fetch("POST", "/auth/signin",
                  auth_test::form({{"inputUsername", web_front_test::kUser},
                                   {"inputPassword", web_front_test::kPassword}}),
                  {{"Origin", origin()}});
        EXPECT_EQ(reply.body, web_front_test::kAccepted);
        const std::string id = auth_test::cookiesOf(reply).value(cookieName());
        EXPECT_FALSE(id.empty());
        return cookieName() + "=" + id;
    }

    static std::string cookieName() { return getCookieName(false); }
    static std::string idOf(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

    static std::string csrfTokenOf(const std::string& cookie)
    {
        const auto session = UserSession::lookupUserSession(idOf(cookie));
        return session ? session->m_csrfToken : std::string();
    }

    /// Whether the listener still takes the cookie: a page that needs sign-in
    /// is served (200) or refused (403).
    bool stillSignedIn(const std::string& cookie)
    {
        const int status = fetch("GET", "/signout-confirm.html", "", {{"Cookie", cookie}}).status;
        EXPECT_TRUE(status == 200 || status == 403) << status;
        return status == 200;
    }

    static Answer answerOf(const web_test::Reply& reply)
    {
        if (reply.body.find("id=\"signin-page\"") != std::string::npos)
            return Answer::SignInPage;
        EXPECT_NE(reply.body.find("id=\"signout-confirm-page\""), std::string::npos) << reply.body;
        return Answer::ConfirmPage;
    }

    web_front_test::ConfigUserFront m_front;
    // Made after the front, whose own web root it replaces with the shipped pages.
    web_handler_test::WebRootCopy m_root;
    int m_nextAddress = 1;
};

} // namespace

TEST_F(SignOutOriginIntegration, OnlyTheServersOwnPagesAndTheAddressBarSignOutByGet)
{
    const std::string own = origin();
    const std::string other = otherPort();
    struct Case
    {
        const char* name;
        Headers headers;
        bool signsOut;
    };
    const std::vector<Case> cases = {
        {"the page's own Sign out link",
         {{"Sec-Fetch-Site", "same-origin"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Dest", "document"},
          {"Referer", own + "/"}},
         true},
        {"typed into the address bar",
         {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
         true},
        {"an image on another port's page (same site)",
         {{"Sec-Fetch-Site", "same-site"},
          {"Sec-Fetch-Mode", "no-cors"},
          {"Sec-Fetch-Dest", "image"},
          {"Referer", other + "/"}},
         false},
        {"an image on another site's page",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}},
         false},
        {"a link on another port's page (top-level navigation)",
         {{"Sec-Fetch-Site", "same-site"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Dest", "document"},
          {"Referer", other + "/"}},
         false},
        {"the browser's word wins over a Referer of this server",
         {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}, {"Referer", own + "/"}},
         false},
        {"no Sec-Fetch-Site, a Referer of this server", {{"Referer", own + "/tessel-desk.html"}}, true},
        {"no Sec-Fetch-Site, an Origin of this server", {{"Origin", own}}, true},
        {"no Sec-Fetch-Site, a Referer of another port", {{"Referer", other + "/"}}, false},
        {"no Sec-Fetch-Site, neither Origin nor Referer", {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string cookie = signIn();
        const std::string token = csrfTokenOf(cookie);
        ASSERT_FALSE(token.empty());
        Headers headers = c.headers;
        headers.emplace_back("Cookie", cookie);
        const web_test::Reply reply = fetch("GET", "/signout.html", "", headers);

        EXPECT_EQ(reply.status, 200);
        const Answer answer = answerOf(reply);
        const std::string expiredCookie = auth_test::cookiesOf(reply).line(cookieName());
        if (c.signsOut)
        {
            EXPECT_EQ(answer, Answer::SignInPage) << nameOf(answer);
            // Sent back empty, already expired.
            EXPECT_EQ(expiredCookie.rfind(cookieName() + "=;", 0), 0u) << expiredCookie;
            EXPECT_FALSE(stillSignedIn(cookie));
        }
        else
        {
            EXPECT_EQ(answer, Answer::ConfirmPage) << nameOf(answer);
            EXPECT_NE(reply.body.find("You are still signed in"), std::string::npos);
            // The page carries the session's token for its button.
            EXPECT_NE(reply.body.find("data-csrf-token=\"" + token + "\""), std::string::npos);
            EXPECT_EQ(expiredCookie, "") << "no cookie is touched";
            EXPECT_TRUE(stillSignedIn(cookie));
        }
    }
}

TEST_F(SignOutOriginIntegration, ThePageThatAsksFirstSignsOutThroughItsButton)
{
    const std::string cookie = signIn();
    // A link on another port's page: asked first, still signed in.
    const web_test::Reply asked =
        fetch("GET", "/signout.html", "",
              {{"Sec-Fetch-Site", "same-site"}, {"Referer", otherPort() + "/"}, {"Cookie", cookie}});
    ASSERT_EQ(answerOf(asked), Answer::ConfirmPage);
    ASSERT_TRUE(stillSignedIn(cookie));

    // Where the browser kept its cookie from that request, the page asks for
    // itself to learn the session's token; without a session it is refused.
    const web_test::Reply own = fetch("GET", "/signout-confirm.html", "", {{"Cookie", cookie}});
    EXPECT_EQ(own.status, 200);
    EXPECT_NE(own.body.find("data-csrf-token=\"" + csrfTokenOf(cookie) + "\""), std::string::npos);
    EXPECT_EQ(fetch("GET", "/signout-confirm.html", "", {}).status, 403);

    // The button: a POST with the session's token, answered in JSON.
    const web_test::Reply out =
        fetch("POST", "/auth/signout", "CSRFToken=" + csrfTokenOf(cookie), {{"Origin", origin()}, {"Cookie", cookie}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"success\": true}");
    EXPECT_FALSE(stillSignedIn(cookie));

    // Then the page goes to the sign-out page itself: the sign-in page.
    const web_test::Reply landing = fetch("GET", "/signout.html", "", {{"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(landing.status, 200);
    EXPECT_EQ(answerOf(landing), Answer::SignInPage);
}

TEST_F(SignOutOriginIntegration, AGuestSignedOutLandsOnTheGuestSignInPage)
{
    Server::m_muReconfirmGuests.get();
    Server::m_muReconfirmGuests.set(false);
    Invite::Ptr invite = Invite::addInvite(600, 1);
    ASSERT_TRUE(invite->addGuest("Visitor_9"));
    const web_test::Reply in =
        fetch("POST", "/auth/guest-signin",
              auth_test::form({{"inputUsername", "Visitor_9"}, {"inputInviteKey", invite->inviteKey()}}),
              {{"Origin", origin()}});
    EXPECT_EQ(in.body, web_front_test::kAccepted);
    const std::string cookie = cookieName() + "=" + auth_test::cookiesOf(in).value(cookieName());
    ASSERT_TRUE(stillSignedIn(cookie));

    const web_test::Reply out =
        fetch("GET", "/signout.html", "", {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}});
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.body.find("id=\"guest-signin-page\""), std::string::npos) << out.body;
    EXPECT_EQ(out.body.find("id=\"signin-page\""), std::string::npos);
    EXPECT_FALSE(stillSignedIn(cookie));
    // Without a session to end (or with a user's) the sign-in page stays the landing.
    EXPECT_EQ(answerOf(fetch("GET", "/signout.html", "", {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}})),
              Answer::SignInPage);

    Invite::cancelInvite(invite->inviteKey());
    Server::m_muReconfirmGuests.set(true);
}
