// Password sign-in and sign-out through a real loopback HTTP server: the
// configuration-file user, the broker account, the retry lock, two-factor
// refusal, the prolog script, the reconnect cookie and sign-out.

#include "AuthTestHelpers.h"

#include "AuthRequestHandler.h"
#include "ConfigFilePassword.h"
#include "KivAuth.h"
#include "KivServerGlobals.h"
#include "RestartGuids.h"
#include "SignOutRequestHandler.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <fstream>
#include <sys/stat.h>

using namespace kiv;
using auth_test::cookiesOf;
using auth_test::form;

namespace {

// Goes through the server's own password tool, so each test stores a shadow in exactly the form
// the sign-in check expects and no hash is fixed in the source.
std::string shadowOf(const std::string& password)
{
    ConfigFilePassword tool;
    return tool.genShadowPassword(password);
}

// The extra text lands inside the Auth element, after the ShadowPassword, which is where the
// prolog test puts its OnSignIn element. The parts are joined without XML escaping, so callers
// must pass text that is already valid XML.
std::string configXml(const std::string& userShadow, const std::string& brokerShadow, const std::string& extra = "")
{
    return "<config><Server><Auth><Username>cfguser</Username><ShadowPassword>" + userShadow + "</ShadowPassword>" +
           extra + "</Auth><Broker><Username>brokeruser</Username><ShadowPassword>" + brokerShadow +
           "</ShadowPassword></Broker></Server></config>";
}

// Each test gets its own configuration file, loopback server and source address. A test usually
// rewrites the file or a setting, posts a form with signIn, and then checks the JSON body, the
// cookies, the session table or the log. The settings are static and outlive a test, so SetUp
// assigns them again before every one.
class SignInTest : public ::testing::Test
{
protected:
    // The shadows must exist before m_config, whose constructor writes the file at once from the
    // finished XML.
    SignInTest()
        : m_userShadow(shadowOf("Right-Pass1")), m_brokerShadow(shadowOf("Broker-Pass1")),
          m_config(configXml(m_userShadow, m_brokerShadow))
    {
    }

    void SetUp() override
    {
        Server::m_useHTTPS.get();
        // The test client speaks plain HTTP (fetchFrom uses an HTTPClientSession), so HTTPS is off
        // while a test runs. TearDown sets it to true without looking at what it was before.
        Server::m_useHTTPS.set(false);
        KivAuth::configureKivAuthInstance();
        for (auto* entry : {&s_osAuthenticationEnabled, &s_twoFactorAuthenticationEnabled, &s_webAuthenticationEnabled,
                            &s_bSessionMigrationEnabled})
            entry->get();
        // With operating system accounts off, the outcome depends on the test's configuration file
        // alone and not on the users of the machine.
        s_osAuthenticationEnabled.set(false);
        s_twoFactorAuthenticationEnabled.set(false);
        s_webAuthenticationEnabled.set(true);
        s_bSessionMigrationEnabled.set(true);
        s_failAttempts.get();
        s_failDelaySec.get();
        // With a limit of 6, the few wrong passwords a test sends on purpose do not lock its
        // address. Tests about the lock set a smaller limit themselves.
        s_failAttempts.set(6);
        s_failDelaySec.set(30);
        // routeTo builds a new handler object for each request, so whatever carries over between
        // requests, such as the failure count, has to live outside the handler's instance.
        m_server.routeTo<AuthRequestHandler>("/auth/signin");
        m_server.routeTo<SignOutRequestHandler>("/auth/signout");
        // Failures are counted per client address. A fresh address keeps the failures and locks of
        // one test from reaching the next.
        m_source = auth_test::freshLoopbackSource();
    }
    void TearDown() override { Server::m_useHTTPS.set(true); }

    // Sends the name and password exactly as given, blanks included, and always from m_source, so
    // all calls within a test share one failure count. Extra fields follow the two standard ones.
    web_test::Reply signIn(const std::string& user, const std::string& password,
                           std::vector<std::pair<std::string, std::string>> extra = {})
    {
        std::vector<std::pair<std::string, std::string>> fields = {{"inputUsername", user},
                                                                   {"inputPassword", password}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/signin", form(fields), {});
    }

    // Gives an empty string when the reply has no error member, so a successful sign-in never
    // equals an expected message. A body that is not a JSON object throws and fails the test.
    static std::string error(const web_test::Reply& reply)
    {
        Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        return object->optValue<std::string>("error", "");
    }

    // The order of these members matters: they are built from top to bottom, so both shadows come
    // before m_config. They are destroyed in reverse, so the server goes before the configuration
    // it reads.
    std::string m_userShadow;
    std::string m_brokerShadow;
    auth_test::ConfigFile m_config;
    auth_test::RoutedServer m_server;
    std::string m_source;
};

} // namespace

TEST_F(SignInTest, ConfigurationFileUser)
{
    tessel_test::LogCapture capture("notice");
    // The blanks around the name are deliberate: the session, the cookie and the log below all
    // carry the trimmed name.
    const web_test::Reply ok = signIn("  cfguser ", "Right-Pass1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"success\":true}");
    const auto cookies = cookiesOf(ok);
    ASSERT_TRUE(cookies.has("httpSID"));
    ASSERT_TRUE(cookies.has("RID")) << "a user sign-in sets the reconnect cookie";
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the rest of the cookie is not fixed.
    EXPECT_EQ(cookies.value("RID").rfind("cfguser[10", 0), 0u) << cookies.value("RID");
    const auto session = UserSession::lookupUserSession(cookies.value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->m_userName, "cfguser");
    EXPECT_TRUE(session->m_isServerAdmin);
    EXPECT_FALSE(session->m_isOSAuthUser);
    EXPECT_EQ(session->m_role, ROLE_USER);
    EXPECT_TRUE(
        capture.channel().contains("Accepted config file authentication password for cfguser from " + m_source + ":"));

    // A refused password still comes back as status 200. Only the body tells success from failure,
    // which is why most tests compare the body or its error text.
    const web_test::Reply wrong = signIn("cfguser", "wrong");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.body, "{\"error\":\"Incorrect username or password\",\"success\":false}");
    EXPECT_TRUE(wrong.cookies.empty());
    EXPECT_TRUE(capture.channel().contains("Denied authentication: Incorrect username or password for cfguser from " +
                                           m_source + ":"));

    EXPECT_EQ(error(signIn("cfguser", " Right-Pass1")), "Incorrect username or password")
        << "the password is compared unchanged";
    // An unknown name gets the same text as a wrong password for cfguser, so this message does not
    // tell which of the two was wrong.
    EXPECT_EQ(error(signIn("someoneelse", "Right-Pass1")), "Incorrect username or password");
}

TEST_F(SignInTest, FormProblemsAnsweredAsErrors)
{
    EXPECT_EQ(error(auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/signin",
                                         form({{"inputUsername", "cfguser"}}), {})),
              "Invalid argument: inputUsername and inputPassword are required");
    EXPECT_EQ(error(signIn("", "x")), "Invalid argument: Username can't be empty.");
    EXPECT_EQ(error(signIn(std::string(256, 'u'), "x")),
              "Invalid argument: Username must have fewer than 256 characters.");
    // 255 characters is the longest name let through: it reaches the password check and fails
    // there, while 256 is stopped by the length check.
    EXPECT_EQ(error(signIn(std::string(255, 'u'), "x")), "Incorrect username or password");
    EXPECT_EQ(error(signIn("cfguser", std::string(256, 'p'))),
              "Invalid argument: Password must have fewer than 256 characters.");
    // Name and password are right here, so the verification code alone causes the refusal.
    EXPECT_EQ(error(signIn("cfguser", "Right-Pass1", {{"inputVerificationCode", "123456"}})),
              "Code verification not implemented");
    const web_test::Reply get = auth_test::fetchFrom(m_source, m_server.port(), "GET", "/auth/signin", "", {});
    EXPECT_EQ(get.status, 405);
}

TEST_F(SignInTest, RetryLockPerAddress)
{
    s_failAttempts.set(2);
    s_failDelaySec.set(2);
    // With a limit of 2, failures one and two get the ordinary answer, and the third exceeds the
    // limit and starts the lock.
    EXPECT_EQ(error(signIn("cfguser", "bad1")), "Incorrect username or password");
    EXPECT_EQ(error(signIn("cfguser", "bad2")), "Incorrect username or password");
    EXPECT_EQ(error(signIn("cfguser", "bad3")), "Too many attempts.  Try again in 2 seconds");
    EXPECT_EQ(error(signIn("cfguser", "Right-Pass1")), "Too many attempts.  Try again in 2 seconds")
        << "locked even for the right password";
    // Another address is counted apart.
    const std::string other = auth_test::freshLoopbackSource();
    // signIn is tied to m_source, so the request from the second address is built by hand.
    const web_test::Reply fromOther =
        auth_test::fetchFrom(other, m_server.port(), "POST", "/auth/signin",
                             form({{"inputUsername", "cfguser"}, {"inputPassword", "Right-Pass1"}}), {});
    EXPECT_EQ(fromOther.body, "{\"success\":true}");

    // After the delay one more failure locks again at once; the right
    // password resets the count.
    ASSERT_TRUE(
        tessel_test::waitUntil([&] { return !AuthRequestHandler::signInLocked(m_source); }, std::chrono::seconds(10)));
    EXPECT_EQ(error(signIn("cfguser", "bad4")), "Too many attempts.  Try again in 2 seconds");
    // The lock lasts 2 seconds; the 10 seconds only bound the wait on a slow machine.
    ASSERT_TRUE(
        tessel_test::waitUntil([&] { return !AuthRequestHandler::signInLocked(m_source); }, std::chrono::seconds(10)));
    EXPECT_EQ(signIn("cfguser", "Right-Pass1").body, "{\"success\":true}");
    // Without the reset this failure would lock at once, as bad4 did. After it, bad5 is the first
    // of two allowed failures.
    EXPECT_EQ(error(signIn("cfguser", "bad5")), "Incorrect username or password") << "the count was reset";
}

TEST_F(SignInTest, ZeroAttemptsLocksAtTheFirstFailure)
{
    s_failAttempts.set(0);
    s_failDelaySec.set(0);
    EXPECT_EQ(error(signIn("cfguser", "bad")), "Too many attempts.  Try again in 0 seconds");
    EXPECT_EQ(signIn("cfguser", "Right-Pass1").body, "{\"success\":true}") << "a delay of 0 ends the lock at once";
}

TEST_F(SignInTest, BrokerAccount)
{
    const web_test::Reply ok = signIn("brokeruser", "Broker-Pass1");
    EXPECT_EQ(ok.body, "{\"success\":true}");
    const auto cookies = cookiesOf(ok);
    ASSERT_TRUE(cookies.has("httpSID"));
    EXPECT_FALSE(cookies.has("RID")) << "brokers never get a reconnect cookie";
    const auto session = UserSession::lookupUserSession(cookies.value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->m_role, ROLE_BROKER);
    EXPECT_FALSE(session->m_isServerAdmin);

    // Wrong broker passwords are refused and, mended, count toward the lock.
    s_failAttempts.set(2);
    EXPECT_EQ(error(signIn("brokeruser", "bad")), "Broker access denied");
    EXPECT_EQ(error(signIn("brokeruser", "bad")), "Broker access denied");
    // The 30 seconds come from SetUp, as this test changes only the number of attempts.
    EXPECT_EQ(error(signIn("brokeruser", "bad")), "Too many attempts.  Try again in 30 seconds");
    EXPECT_EQ(error(signIn("brokeruser", "Broker-Pass1")), "Too many attempts.  Try again in 30 seconds");
}

TEST_F(SignInTest, BrokerNameEqualToTheUserNameIsRefused)
{
    // Written out in full because configXml fixes two different names. The broker's password is
    // right, so the refusal below comes from the equal names.
    m_config.write("<config><Server><Auth><Username>same</Username><ShadowPassword>" + m_userShadow +
                   "</ShadowPassword></Auth><Broker><Username>same</Username><ShadowPassword>" + m_brokerShadow +
                   "</ShadowPassword></Broker></Server></config>");
    tessel_test::LogCapture capture("error");
    EXPECT_EQ(error(signIn("same", "Broker-Pass1")), "Broker access denied");
    EXPECT_TRUE(capture.channel().contains(
        "Error: Can't authenticate broker because broker username matches the other config file username."));
}

TEST_F(SignInTest, TwoFactorRefusesEveryPasswordSignIn)
{
    s_twoFactorAuthenticationEnabled.set(true);
    const web_test::Reply reply = signIn("cfguser", "Right-Pass1");
    // Switched off before the checks, so the setting does not stay on whatever they find.
    s_twoFactorAuthenticationEnabled.set(false);
    EXPECT_EQ(error(reply), "Two-factor authentication: Enter your Verification Code");
    EXPECT_TRUE(reply.cookies.empty()) << "no session before the two-factor step";
}

TEST_F(SignInTest, MalformedShadowIsAConfigErrorWithoutOSAccounts)
{
    // This value has an additional rounds part and no closing dollar sign, so it does not have the
    // form that the message asks for.
    m_config.write(configXml("$6$rounds=5000$salt$hash", m_brokerShadow));
    EXPECT_EQ(error(signIn("cfguser", "Right-Pass1")),
              "Server config error: Server.Auth.ShadowPassword requires format: $6$<salt>$<hashed password>$");
    // A reload picks the good value up again at the next request.
    m_config.write(configXml(m_userShadow, m_brokerShadow));
    EXPECT_EQ(signIn("cfguser", "Right-Pass1").body, "{\"success\":true}");
}

TEST_F(SignInTest, PrologScript)
{
    tessel_test::TempDir scripts;
    // Writes its first argument to a file named ran beside itself, which proves both that the
    // script ran and what it was given.
    const std::string ok = scripts.write("ok.sh", "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/ran\"\nexit 0\n");
    const std::string three = scripts.write("three.sh", "#!/bin/sh\nexit 3\n");
    const std::string open = scripts.write("open.sh", "#!/bin/sh\nexit 0\n");
    // With exec, sleep replaces the shell, so the script stays a single process and ending it
    // leaves no sleep behind.
    const std::string slow = scripts.write("slow.sh", "#!/bin/sh\nexec sleep 30\n");
    chmod(ok.c_str(), 0755);
    chmod(three.c_str(), 0755);
    chmod(slow.c_str(), 0755);
    // open.sh exits with 0 just like ok.sh; what sets it apart is that everyone may write to it,
    // and it is refused below.
    chmod(open.c_str(), 0777);

    m_config.write(configXml(m_userShadow, m_brokerShadow, "<OnSignIn>" + ok + "</OnSignIn>"));
    EXPECT_EQ(signIn("cfguser", "Right-Pass1").body, "{\"success\":true}");
    std::ifstream ran(scripts.file("ran"));
    std::string arg;
    std::getline(ran, arg);
    EXPECT_EQ(arg, "cfguser") << "the script gets the run-as account";

    m_config.write(configXml(m_userShadow, m_brokerShadow, "<OnSignIn>" + three + "</OnSignIn>"));
    // A nonzero exit code turns down a sign-in whose password is right, and the code appears in
    // the message.
    EXPECT_EQ(error(signIn("cfguser", "Right-Pass1")), "Server.Auth.OnSignIn script returned 3");

    m_config.write(configXml(m_userShadow, m_brokerShadow, "<OnSignIn>" + open + "</OnSignIn>"));
    const std::string refused = error(signIn("cfguser", "Right-Pass1"));
    EXPECT_EQ(refused.rfind("Server config error: Server.Auth.OnSignIn " + open, 0), 0u) << refused;

    m_config.write(configXml(m_userShadow, m_brokerShadow, "<OnSignIn>" + scripts.file("missing.sh") + "</OnSignIn>"));
    EXPECT_EQ(error(signIn("cfguser", "Right-Pass1")),
              "Server config error: Server.Auth.OnSignIn " + scripts.file("missing.sh") + " doesn't exist");

    m_config.write(configXml(m_userShadow, m_brokerShadow, "<OnSignIn>   </OnSignIn>"));
    EXPECT_EQ(signIn("cfguser", "Right-Pass1").body, "{\"success\":true}") << "blanks only: nothing runs";

    // One second is far below the script's 30 second sleep, and also below the 30 seconds after
    // which fetchFrom itself gives up waiting.
    KivAuth::s_prologTimeoutSec = 1;
    m_config.write(configXml(m_userShadow, m_brokerShadow, "<OnSignIn>" + slow + "</OnSignIn>"));
    EXPECT_EQ(error(signIn("cfguser", "Right-Pass1")), "Server.Auth.OnSignIn script timed out after 1 seconds");
    // SetUp does not assign this static, so it has to be put back here or later tests would run
    // with the short limit.
    KivAuth::s_prologTimeoutSec = 30;
    m_config.write(configXml(m_userShadow, m_brokerShadow));
}

TEST_F(SignInTest, SignOutEndsTheSessionAndExpiresBothCookies)
{
    const web_test::Reply in = signIn("cfguser", "Right-Pass1");
    const auto cookies = cookiesOf(in);
    const std::string id = cookies.value("httpSID");
    const auto session = UserSession::lookupUserSession(id);
    ASSERT_TRUE(session);
    // The test client keeps no cookies between requests, so both are sent back by hand as a
    // browser would.
    const std::string cookieHeader = "httpSID=" + id + "; RID=" + cookies.value("RID");

    // Without the session's CSRF token the sign-out is refused.
    const web_test::Reply noToken =
        auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/signout", "", {{"Cookie", cookieHeader}});
    // The refusal must also leave the session alive, since the real sign-out below still needs it.
    EXPECT_EQ(noToken.status, 400);
    EXPECT_TRUE(UserSession::lookupUserSession(id));

    tessel_test::LogCapture capture("information");
    // The token is taken from the server's session object, as the sign-in reply checked in these
    // tests has no such field.
    const web_test::Reply out =
        auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/signout",
                             form({{"CSRFToken", session->m_csrfToken}}), {{"Cookie", cookieHeader}});
    EXPECT_EQ(out.status, 200);
    // The text is compared exactly: sign-out puts a blank after the colon, sign-in does not.
    EXPECT_EQ(out.body, "{\"success\": true}");
    const auto expired = cookiesOf(out);
    ASSERT_TRUE(expired.has("httpSID"));
    ASSERT_TRUE(expired.has("RID"));
    // A cookie is removed in the browser by sending it again with an empty value and an expiry
    // date, so both parts are checked.
    EXPECT_EQ(expired.value("httpSID"), "");
    EXPECT_EQ(expired.value("RID"), "");
    EXPECT_NE(expired.line("RID").find("expires="), std::string::npos) << expired.line("RID");
    EXPECT_FALSE(UserSession::lookupUserSession(id));

    // Repeats the tokenless request from above, but the session is gone now, so the answer is a
    // plain failure in the body.
    const web_test::Reply again =
        auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/signout", "", {{"Cookie", cookieHeader}});
    EXPECT_EQ(again.body, "{\"success\": false}");
    EXPECT_TRUE(cookiesOf(again).has("httpSID")) << "both cookies go back expired even for an unknown id";
    EXPECT_TRUE(
        capture.channel().contains("Removed 0 session IDs.  Can't find session ID " + id + " from " + m_source + ":"));

    const web_test::Reply none = auth_test::fetchFrom(m_source, m_server.port(), "POST", "/auth/signout", "", {});
    EXPECT_EQ(none.body, "{\"success\": false}");
    EXPECT_TRUE(none.cookies.empty()) << "without a session cookie nothing is sent";
}
