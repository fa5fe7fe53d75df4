// The reconnect cookie across a restart, through the real listener and
// router: each sign-in has a cookie of its own, and a restart reconnects
// exactly the sign-ins whose session has not ended. A sign-out ends the
// cookie its session was given and the one a reconnect made it from,
// whatever address it comes from, and nothing else; so does an expiry (found
// by a request or by the sweep) and a console-user change; a later sign-in
// brings no cookie back; the whole client host is bound. The record of the live sign-ins outlives
// the process in a private file of the log folder: when it is lost, not
// trusted or not written, no cookie of the run before reconnects.

#include "WebFrontTestSupport.h"

#include "FakeServerExchange.h"
#include "RestartGuids.h"
#include "UserSession.h"

#include <Poco/Net/HTTPCookie.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

using namespace kiv;

namespace {

/// One sign-in as its browser keeps it: the session and reconnect cookies
/// and the address it signs in from.
struct Browser
{
    std::string source;
    std::string session;
    std::string rid;
};

/// What a cookie of the run before must do after the restart.
struct After
{
    After(std::string what_, Browser browser_, bool reconnects_, std::string from_ = std::string())
        : what(std::move(what_)), browser(std::move(browser_)), reconnects(reconnects_), from(std::move(from_))
    {
    }

    std::string what;
    Browser browser;
    bool reconnects;
    std::string from; ///< the address it is presented from; the browser's own when empty
};

class SignedOutReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* before = std::getenv("TESSEL_LOG_DIR");
        m_logDirBefore = before != nullptr ? before : "";
        m_hadLogDir = before != nullptr;
        ::setenv("TESSEL_LOG_DIR", m_logDir.path().c_str(), 1);
        m_front = std::make_unique<web_front_test::ConfigUserFront>();
        web_test::setValue(s_bSessionMigrationEnabled, true);
        ASSERT_TRUE(m_front->start());
        restart();
    }

    void TearDown() override
    {
        m_front.reset();
        web_test::setValue(s_bSessionMigrationEnabled, false);
        setReconnectRecordBound(kDefaultReconnectRecordBound);
        reloadReconnectRecord();
        if (m_hadLogDir)
            ::setenv("TESSEL_LOG_DIR", m_logDirBefore.c_str(), 1);
        else
            ::unsetenv("TESSEL_LOG_DIR");
    }

    /// A server run started by the service: it renewed the identifiers, and
    /// the new process knows only the record file.
    static void restart()
    {
        generateGuids();
        reloadReconnectRecord();
    }

    Browser signIn(const std::string& source)
    {
        const web_test::Reply reply = auth_test::fetchFrom(
            source, m_front->port, "POST", "/auth/signin",
            auth_test::form({{"inputUsername", web_front_test::kUser}, {"inputPassword", web_front_test::kPassword}}),
            {{"Origin", m_front->origin()}});
        EXPECT_EQ(reply.body, web_front_test::kAccepted);
        const auto cookies = auth_test::cookiesOf(reply);
        const Browser browser{source, cookies.value(getCookieName(false)), cookies.value(kReconnectCookieName)};
        EXPECT_FALSE(browser.rid.empty());
        return browser;
    }

    /// A sign-in of a user who is no administrator (an OS account's), made as
    /// every sign-in path makes one: the session, then its reconnect cookie.
    static Browser userSignIn(const std::string& source, const std::string& user)
    {
        web_test::FakeServerRequest request("POST", "/auth/signin", {}, source + ":50000");
        web_test::FakeServerResponse response;
        const std::string id = UserSession::createSessionID(user, false, true, request, response, nullptr, ROLE_USER);
        createSessionRestartID(id, request, response);
        const std::string rid = response.cookie(kReconnectCookieName);
        EXPECT_FALSE(rid.empty());
        return Browser{source, id, rid.substr(rid.find('=') + 1)};
    }

    /// The main page asked for with both cookies, as the browser of a sign-in
    /// does within a server run.
    web_test::Reply pageWithSession(const Browser& browser)
    {
        return auth_test::fetchFrom(browser.source, m_front->port, "GET", "/tessel-desk.html", "",
                                    {{"Cookie", getCookieName(false) + "=" + browser.session + "; " +
                                                    kReconnectCookieName + "=" + browser.rid}});
    }

    /// Signs the browser's session out with its own cookies, sent from its
    /// own address or from another.
    void signOut(const Browser& browser, const std::string& from = std::string())
    {
        const auto session = UserSession::lookupUserSession(browser.session);
        ASSERT_TRUE(session) << "a live session to sign out";
        const web_test::Reply reply =
            auth_test::fetchFrom(from.empty() ? browser.source : from, m_front->port, "POST", "/auth/signout",
                                 "CSRFToken=" + session->m_csrfToken,
                                 {{"Origin", m_front->origin()},
                                  {"Cookie", getCookieName(false) + "=" + browser.session + "; " +
                                                 kReconnectCookieName + "=" + browser.rid}});
        EXPECT_EQ(reply.body, "{\"success\": true}");
    }

    /// The main page asked for with only the reconnect cookie, as a browser
    /// does after a restart (its session cookie names nothing any more).
    web_test::Reply mainPage(const Browser& browser, const std::string& from = std::string())
    {
        return auth_test::fetchFrom(from.empty() ? browser.source : from, m_front->port, "GET", "/tessel-desk.html", "",
                                    {{"Cookie", std::string(kReconnectCookieName) + "=" + browser.rid}});
    }

    /// Reconnected: sent on to the main page with a new session.
    static bool reconnected(const web_test::Reply& reply)
    {
        const std::string id = auth_test::cookiesOf(reply).value(getCookieName(false));
        return reply.status == 307 && reply.header("Location") == "tessel-desk.html" && !id.empty() &&
               UserSession::lookupUserSession(id) != nullptr;
    }

    /// Refused: the router's answer for a page without a session (403 with
    /// the sign-in page), and no session cookie.
    static bool refused(const web_test::Reply& reply)
    {
        return reply.status == 403 && !auth_test::cookiesOf(reply).has(getCookieName(false));
    }

    /// The browser after a reconnect: the new session and its new cookie.
    Browser reconnect(const Browser& browser)
    {
        const web_test::Reply reply = mainPage(browser);
        EXPECT_TRUE(reconnected(reply)) << reply.status << " " << reply.header("Location");
        const auto cookies = auth_test::cookiesOf(reply);
        return Browser{browser.source, cookies.value(getCookieName(false)), cookies.value(kReconnectCookieName)};
    }

    void expectAfterRestart(const std::vector<After>& expected)
    {
        restart();
        ASSERT_TRUE(prevRGUIDStillValid());
        for (const After& after : expected)
        {
            const std::size_t sessions = UserSession::sessionCount();
            const web_test::Reply reply = mainPage(after.browser, after.from);
            if (after.reconnects)
                EXPECT_TRUE(reconnected(reply)) << after.what << ": " << reply.status;
            else
            {
                EXPECT_TRUE(refused(reply)) << after.what << ": " << reply.status << " " << reply.header("Location");
                EXPECT_EQ(UserSession::sessionCount(), sessions) << after.what;
            }
        }
    }

    std::string recordText() const
    {
        std::ifstream in(reconnectRecordPath());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    tessel_test::TempDir m_logDir;
    std::string m_logDirBefore;
    bool m_hadLogDir = false;
    std::unique_ptr<web_front_test::ConfigUserFront> m_front;
};

} // namespace

TEST_F(SignedOutReconnectTest, ARestartReconnectsExactlyTheSignInsThatDidNotEnd)
{
    // The login window until a case puts a user on the console.
    auth_test::ConsoleState console;
    const auto expired = [](const Browser& browser) {
        const auto session = UserSession::lookupUserSession(browser.session);
        return session && session->isExpired();
    };
    const auto gone = [](const Browser& browser) { return UserSession::lookupUserSession(browser.session) == nullptr; };
    struct Case
    {
        const char* name;
        /// Runs the case up to the restart and says what each cookie does after it.
        std::function<std::vector<After>()> run;
    };
    const Case cases[] = {
        {"two sign-ins of one user from one host, one signs out",
         [&]() -> std::vector<After> {
             const Browser out = signIn("127.0.0.1");
             const Browser live = signIn("127.0.0.1");
             EXPECT_NE(out.rid, live.rid) << "each sign-in has a cookie of its own";
             signOut(out);
             EXPECT_TRUE(refused(mainPage(out))) << "nor in the same run";
             return {{"the signed-out one", out, false}, {"the other sign-in of the host", live, true}};
         }},
        {"the sign-out sent from another address",
         [&]() -> std::vector<After> {
             const Browser out = signIn("127.0.0.3");
             const Browser there = signIn("127.0.0.4");
             signOut(out, "127.0.0.4");
             return {{"the signed-out one", out, false}, {"the sign-in of the address it came from", there, true}};
         }},
        {"a new sign-in from the same host, then the old cookie",
         [&]() -> std::vector<After> {
             const Browser out = signIn("127.0.0.5");
             signOut(out);
             const Browser again = signIn("127.0.0.5");
             EXPECT_NE(again.rid, out.rid);
             EXPECT_TRUE(refused(mainPage(out))) << "the new sign-in does not bring it back";
             return {{"the old cookie", out, false}, {"the new sign-in", again, true}};
         }},
        {"a session made by a reconnect signs out",
         [&]() -> std::vector<After> {
             const Browser first = signIn("127.0.0.6");
             restart();
             // Two tabs of one browser reconnect with the same cookie.
             const Browser tab = reconnect(first);
             const Browser otherTab = reconnect(first);
             EXPECT_NE(tab.rid, otherTab.rid);
             signOut(tab);
             EXPECT_TRUE(refused(mainPage(first))) << "the cookie it came from ends with it";
             return {{"its own cookie", tab, false},
                     {"the cookie it came from", first, false},
                     {"the other tab's session", otherTab, true}};
         }},
        {"neighbouring hosts present each other's cookie",
         [&]() -> std::vector<After> {
             const Browser shortHost = signIn("127.100.100.10");
             const Browser longHost = signIn("127.100.100.101");
             return {{"the short host's cookie from the long host", shortHost, false, "127.100.100.101"},
                     {"the long host's cookie from the short host", longHost, false, "127.100.100.10"},
                     {"the short host's own", shortHost, true},
                     {"the long host's own", longHost, true}};
         }},
        {"more live sign-ins than the record keeps",
         [&]() -> std::vector<After> {
             setReconnectRecordBound(2);
             const Browser oldest = signIn("127.0.0.7");
             const Browser out = signIn("127.0.0.7");
             signOut(out);
             const Browser middle = signIn("127.0.0.7");
             const Browser newest = signIn("127.0.0.7");
             setReconnectRecordBound(kDefaultReconnectRecordBound);
             return {{"the oldest, which the record let go", oldest, false},
                     {"the signed-out one", out, false},
                     {"a live one in the record", middle, true},
                     {"the newest", newest, true}};
         }},
        {"sessions that expired without a sign-out",
         [&]() -> std::vector<After> {
             const int timeout = s_authDefaultTimeout.get();
             web_test::setValue(s_authDefaultTimeout, 1);
             const Browser asked = signIn("127.0.0.8");
             const Browser swept = signIn("127.0.0.9");
             web_test::setValue(s_authDefaultTimeout, timeout);
             const Browser live = signIn("127.0.0.10");
             EXPECT_TRUE(tessel_test::waitUntil([&] { return expired(asked) && expired(swept); },
                                                std::chrono::seconds(30)));
             // Asked for once, as a page left open would: the session goes,
             // and its reconnect cookie makes none in its stead.
             EXPECT_TRUE(refused(pageWithSession(asked)));
             EXPECT_TRUE(gone(asked));
             // The other one nobody asks for: the core's tick sweeps it.
             EXPECT_FALSE(gone(swept)) << "still in the store until the sweep";
             UserSession::cleanUserSessions();
             EXPECT_TRUE(gone(swept));
             EXPECT_FALSE(gone(live));
             return {{"the one expired and asked for", asked, false},
                     {"the one expired and swept", swept, false},
                     {"the live one beside them", live, true}};
         }},
        {"sessions a console-user change ended",
         [&]() -> std::vector<After> {
             console.setUser("carol");
             const Browser asked = userSignIn("127.0.0.11", "carol");
             const Browser told = userSignIn("127.0.0.12", "carol");
             console.setUser("dave");
             // A request of the session finds another user on the console.
             EXPECT_TRUE(refused(pageWithSession(asked)));
             EXPECT_TRUE(gone(asked));
             // The hub ends the sessions of the clients it disconnects.
             EXPECT_TRUE(UserSession::removeUserSession(told.session, nullptr, 211));
             // The user is back on the console, whose rule would let the
             // cookies in: only the ended sessions keep them out.
             console.setUser("carol");
             const Browser live = userSignIn("127.0.0.13", "carol");
             return {{"the one a request found under another user", asked, false},
                     {"the one the hub ended", told, false},
                     {"the user's live one beside them", live, true}};
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        expectAfterRestart(c.run());
    }
}

TEST_F(SignedOutReconnectTest, ARecordFileThatIsNotTrustedOrNotWrittenReconnectsNobody)
{
    // The file names the live sign-ins only, as digests: no usable cookie.
    {
        const Browser live = signIn("127.0.0.1");
        const Browser out = signIn("127.0.0.1");
        signOut(out);
        struct stat info{};
        ASSERT_EQ(::lstat(reconnectRecordPath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string text = recordText();
        EXPECT_EQ(text.size(), 65u) << "one live sign-in";
        EXPECT_EQ(text.find(live.rid.substr(live.rid.size() - 86)), std::string::npos);
    }

    const std::string path = reconnectRecordPath();
    auto writeFile = [&](const std::string& text, mode_t mode) {
        ::unlink(path.c_str());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    };
    struct Case
    {
        const char* name;
        /// Changes the record file as it stands; null leaves it.
        std::function<void(const std::string& written)> spoil;
        bool honoured;
    };
    const std::string digest(64, 'a');
    const Case cases[] = {
        {"as written", nullptr, true},
        {"readable by others", [&](const std::string& written) { writeFile(written, 0644); }, false},
        {"a link to the file",
         [&](const std::string& written) {
             writeFile(written, 0600);
             ::rename(path.c_str(), (path + ".real").c_str());
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         false},
        {"a folder in its place",
         [&](const std::string&) {
             ::unlink(path.c_str());
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         },
         false},
        {"a line that is no digest", [&](const std::string& written) { writeFile(written + "garbage\n", 0600); },
         false},
        {"cut off within a line", [&](const std::string& written) { writeFile(written + digest.substr(0, 20), 0600); },
         false},
        {"past its bound",
         [&](const std::string& written) {
             std::string text = written;
             for (std::size_t i = 0; i < kDefaultReconnectRecordBound; ++i)
                 text += digest + "\n";
             writeFile(text, 0600);
         },
         false},
        {"missing", [&](const std::string&) { ::unlink(path.c_str()); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        const Browser live = signIn("127.0.0.2");
        const Browser out = signIn("127.0.0.2");
        signOut(out);
        if (c.spoil)
            c.spoil(recordText());
        expectAfterRestart({{"the live sign-in", live, c.honoured}, {"the signed-out one", out, false}});
        ::unlink((path + ".real").c_str());
        ::rmdir(path.c_str());
    }
}

TEST_F(SignedOutReconnectTest, ASignOutWhoseRecordCannotBeWrittenLeavesNoOlderRecord)
{
    // Three live sign-ins fill 195 bytes. With files limited to 100 bytes
    // the sign-out's record (130 bytes) cannot be written: the record that
    // still named the signed-out sign-in must not survive it.
    const Browser out = signIn("127.0.0.1");
    const Browser second = signIn("127.0.0.1");
    const Browser third = signIn("127.0.0.1");
    ASSERT_EQ(recordText().size(), 195u);

    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    tessel_test::LogCapture capture("warning");
    signOut(out);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, xfsz);
    EXPECT_TRUE(capture.channel().contains("Can't write the restart reconnects"));

    expectAfterRestart({{"the signed-out one", out, false},
                        {"a live one of the run whose record failed", second, false},
                        {"another", third, false}});
}
