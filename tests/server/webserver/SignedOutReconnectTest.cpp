// The reconnect cookie after a sign-out, through the real listener and
// router: a copy of a signed-out sign-in's "RID" makes no session, in the
// same server run and in the next one within the reconnect interval (the
// record outlives the process in a private file of the log folder), while a
// live sign-in's cookie still reconnects after the restart. The record file
// is read only when it is a private regular file, and its garbage is skipped.

#include "WebFrontTestSupport.h"

#include "RestartGuids.h"
#include "UserSession.h"

#include <Poco/Net/HTTPCookie.h>

#include <sys/stat.h>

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
        // This run was started by the service, which renewed the identifiers.
        generateGuids();
        reloadSignedOutReconnects();
    }

    void TearDown() override
    {
        m_front.reset();
        web_test::setValue(s_bSessionMigrationEnabled, false);
        reloadSignedOutReconnects();
        if (m_hadLogDir)
            ::setenv("TESSEL_LOG_DIR", m_logDirBefore.c_str(), 1);
        else
            ::unsetenv("TESSEL_LOG_DIR");
    }

    Browser signIn(const std::string& source)
    {
        const web_test::Reply reply = auth_test::fetchFrom(
            source, m_front->port, "POST", "/auth/signin",
            auth_test::form({{"inputUsername", web_front_test::kUser}, {"inputPassword", web_front_test::kPassword}}),
            {{"Origin", m_front->origin()}});
        EXPECT_EQ(reply.body, web_front_test::kAccepted);
        const auto cookies = auth_test::cookiesOf(reply);
        return Browser{source, cookies.value(getCookieName(false)), cookies.value(kReconnectCookieName)};
    }

    web_test::Reply signOut(const Browser& browser)
    {
        const auto session = UserSession::lookupUserSession(browser.session);
        const std::string csrf = session ? session->m_csrfToken : std::string();
        return auth_test::fetchFrom(browser.source, m_front->port, "POST", "/auth/signout", "CSRFToken=" + csrf,
                                    {{"Origin", m_front->origin()},
                                     {"Cookie", getCookieName(false) + "=" + browser.session + "; " +
                                                    kReconnectCookieName + "=" + browser.rid}});
    }

    /// The main page asked for with only the reconnect cookie, as a browser
    /// does after a restart (its session cookie names nothing any more).
    web_test::Reply mainPage(const Browser& browser)
    {
        return auth_test::fetchFrom(browser.source, m_front->port, "GET", "/tessel-desk.html", "",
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

    tessel_test::TempDir m_logDir;
    std::string m_logDirBefore;
    bool m_hadLogDir = false;
    std::unique_ptr<web_front_test::ConfigUserFront> m_front;
};

} // namespace

TEST_F(SignedOutReconnectTest, ASignedOutCookieMakesNoSessionWhileALiveOneReconnectsAfterARestart)
{
    Browser out = signIn("127.0.0.1");
    Browser live = signIn("127.0.0.2");
    ASSERT_FALSE(out.rid.empty());
    ASSERT_FALSE(live.rid.empty());
    ASSERT_NE(out.rid, live.rid) << "another host, another cookie";
    // The same user's second sign-in from the same host holds the same cookie.
    Browser sameHost = signIn("127.0.0.1");
    EXPECT_EQ(sameHost.rid, out.rid);

    ASSERT_EQ(signOut(out).body, "{\"success\": true}");
    const std::size_t sessions = UserSession::sessionCount();
    const web_test::Reply sameRun = mainPage(out);
    EXPECT_TRUE(refused(sameRun)) << sameRun.status << " " << sameRun.header("Location");
    EXPECT_EQ(UserSession::sessionCount(), sessions);

    // The record outlives the process: a private file without the cookies.
    const std::string path = signedOutReconnectsPath();
    struct stat info{};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(out.rid.substr(out.rid.find('[') + 3)), std::string::npos) << "no usable cookie in the file";

    // The restart: the service renews the identifiers, the new process
    // knows only the file.
    generateGuids();
    reloadSignedOutReconnects();
    ASSERT_TRUE(prevRGUIDStillValid());
    const web_test::Reply afterRestart = mainPage(out);
    EXPECT_TRUE(refused(afterRestart)) << afterRestart.status << " " << afterRestart.header("Location");
    EXPECT_TRUE(refused(mainPage(sameHost))) << "a sign-out ends the restart reconnect of the same host's sign-ins";
    EXPECT_EQ(UserSession::sessionCount(), sessions);
    const web_test::Reply liveBack = mainPage(live);
    EXPECT_TRUE(reconnected(liveBack)) << liveBack.status << " " << liveBack.header("Location");

    // A new sign-in from the signed-out host gets a cookie of its own, which
    // reconnects; its sign-out ends that one too.
    Browser again = signIn("127.0.0.1");
    ASSERT_NE(again.rid, out.rid);
    EXPECT_TRUE(reconnected(mainPage(again)));
    ASSERT_EQ(signOut(again).body, "{\"success\": true}");
    EXPECT_TRUE(refused(mainPage(again)));
}

TEST_F(SignedOutReconnectTest, OnlyAPrivateRecordFileIsReadAndItsGarbageIsSkipped)
{
    Browser out = signIn("127.0.0.1");
    ASSERT_EQ(signOut(out).body, "{\"success\": true}");
    const std::string path = signedOutReconnectsPath();
    std::ifstream in(path);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(written.empty());
    in.close();

    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        bool honoured;
    };
    auto writeFile = [&](const std::string& text, mode_t mode) {
        ::unlink(path.c_str());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    };
    const Case cases[] = {
        {"as written", [&] { writeFile(written, 0600); }, true},
        {"among garbage lines",
         [&] { writeFile("not a digest\n\n" + std::string(64, 'Z') + "\n" + written + "\x01\x02 tail", 0600); }, true},
        {"readable by others", [&] { writeFile(written, 0644); }, false},
        {"a link to the file",
         [&] {
             writeFile(written, 0600);
             ::rename(path.c_str(), (path + ".real").c_str());
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         false},
        {"too large", [&] { writeFile(written + std::string(kMaxSignedOutReconnects * 65, '\n'), 0600); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.prepare();
        generateGuids();
        reloadSignedOutReconnects();
        EXPECT_EQ(reconnectSignedOut(out.rid), c.honoured);
        ::unlink((path + ".real").c_str());
    }
}
