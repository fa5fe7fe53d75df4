// OS accounts for real: sign-in through PAM with users and a PAM service of
// the test's own, and the "tdx-wheel" group rules. Everything the tests add
// to the machine is removed again, also when a check fails.

#include "AuthTestHelpers.h"

#include "AuthRequestHandler.h"
#include "KivAuth.h"
#include "KivServerGlobals.h"
#include "OSGroupChecks.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <unistd.h>

using namespace kiv;
using auth_test::cookiesOf;
using auth_test::form;

using auth_test::canChangeTheMachine;
using auth_test::run;
using auth_test::TestPamService;
using auth_test::TestUser;
using auth_test::uniqueName;

// The same two accounts are tried twice: first by calling checkPAMCredentials directly, then by
// posting the sign-in form to AuthRequestHandler. When the direct calls pass and a form check
// fails, the cause lies in the handler, the session or the console rule rather than in the PAM
// setup.
TEST(PAMSignInIntegration, OSAccountsThroughPAM)
{
    std::string why;
    if (!canChangeTheMachine(why))
        TESSEL_SKIP(why);
    TestPamService service;
    ASSERT_TRUE(service.ok());
    TestUser user("Os-Pass-123");
    ASSERT_TRUE(user.ok());
    TestUser expired("Os-Pass-123");
    ASSERT_TRUE(expired.ok());
    // Day 0 counts from 1 January 1970, so the account is long expired while its password stays
    // correct. A denial for it can therefore not be blamed on the password.
    ASSERT_EQ(run("chage -E 0 " + expired.name()), 0);

    // The file names the test's own PAM service and has to be in place before the two calls that
    // set up the authentication configuration.
    auth_test::ConfigFile config("<config><Server><Auth><PAM><Service>" + service.name() +
                                 "</Service></PAM></Auth></Server></config>");
    KivAuth::configureKivAuthInstance();
    KivAuth::reloadAuthConfig();
    auth_test::ConsoleState console;
    Server::m_useHTTPS.get();
    Server::m_useHTTPS.set(false);
    for (auto* entry : {&s_osAuthenticationEnabled, &s_osStrictOSUsernameCheck, &s_twoFactorAuthenticationEnabled})
        entry->get();
    s_osAuthenticationEnabled.set(true);
    s_osStrictOSUsernameCheck.set(true);
    s_twoFactorAuthenticationEnabled.set(false);

    EXPECT_EQ(KivAuth::checkPAMCredentials(user.name(), "Os-Pass-123"), AUTH_ACCEPTED);
    EXPECT_EQ(KivAuth::checkPAMCredentials(user.name(), "wrong"), AUTH_DENIED);
    EXPECT_EQ(KivAuth::checkPAMCredentials(expired.name(), "Os-Pass-123"), AUTH_DENIED)
        << "the account step refuses an expired account";
    // An unknown account gives the same result as a wrong password, so a caller can't tell the two
    // apart.
    EXPECT_EQ(KivAuth::checkPAMCredentials("tdx-no-such-user", "x"), AUTH_DENIED);

    auth_test::RoutedServer server;
    server.routeTo<AuthRequestHandler>("/auth/signin");
    // Every form post uses this one address. It shows up in the expected log lines, and one reset
    // at the end covers the failures of all of them.
    const std::string source = auth_test::freshLoopbackSource();
    auto signIn = [&](const std::string& name, const std::string& password) {
        return auth_test::fetchFrom(source, server.port(), "POST", "/auth/signin",
                                    form({{"inputUsername", name}, {"inputPassword", password}}), {});
    };
    // A reply without an "error" key gives an empty string, so an unexpected success shows up as a
    // failed comparison. A body that isn't JSON makes the parser throw.
    auto errorOf = [](const web_test::Reply& reply) {
        return Poco::JSON::Parser()
            .parse(reply.body)
            .extract<Poco::JSON::Object::Ptr>()
            ->optValue<std::string>("error", "");
    };

    // Capturing starts after the direct checks, so the lines found below come from the form posts.
    tessel_test::LogCapture capture("notice");
    const web_test::Reply ok = signIn(user.name(), "Os-Pass-123");
    EXPECT_EQ(ok.body, "{\"success\":true}");
    const auto cookies = cookiesOf(ok);
    const auto session = UserSession::lookupUserSession(cookies.value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->m_isOSAuthUser);
    EXPECT_FALSE(session->m_isServerAdmin);
    // rfind with position 0 can match only at the start: it returns 0 for a prefix and npos
    // otherwise. For a user "bob" the cookie has to begin with "bob[01".
    EXPECT_EQ(cookies.value("RID").rfind(user.name() + "[01", 0), 0u);
    EXPECT_TRUE(capture.channel().contains("Accepted OS credentials for " + user.name() + " from " + source + ":"));

    EXPECT_EQ(errorOf(signIn(user.name(), "wrong")), "Incorrect username or password");
    EXPECT_TRUE(capture.channel().contains("Denied OS credentials for " + user.name() + " from " + source + ":"));
    EXPECT_EQ(errorOf(signIn(expired.name(), "Os-Pass-123")), "Incorrect username or password");

    // Another user on the console: refused with the other-user text.
    console.setUser("tdx-someone-else", "Someone Else", 4999);
    // The password is right here, so this refusal comes from comparing the name with the console
    // user, which s_osStrictOSUsernameCheck turned on.
    EXPECT_EQ(errorOf(signIn(user.name(), "Os-Pass-123")), "Can't sign in.  Another username is signed in.");
    console.setUser(user.name(), "", 5000);
    EXPECT_EQ(signIn(user.name(), "Os-Pass-123").body, "{\"success\":true}") << "the console user may sign in";
    // The refused attempts above all came from this address. Clearing them keeps them from
    // counting against later sign-ins in the same process.
    AuthRequestHandler::resetSignInFailures(source);
    Server::m_useHTTPS.set(true);
}

TEST(GroupChecksIntegration, KivWheelMembership)
{
    std::string why;
    if (!canChangeTheMachine(why))
        TESSEL_SKIP(why);
    // scripts/run, run as root, leaves a group tdx-wheel behind: then the
    // test uses it and keeps it. One the test makes goes again, unless
    // another account joined it meanwhile.
    const bool madeGroup = getgrnam("tdx-wheel") == nullptr;
    if (madeGroup)
    {
        // groupadd fails if the group appeared after the lookup above, so a second lookup accepts
        // a group that something else made in between.
        ASSERT_TRUE(run("groupadd tdx-wheel") == 0 || getgrnam("tdx-wheel") != nullptr);
    }
    // Declared before the test users, so it is destroyed after them. By then their memberships are
    // gone; groupdel would also refuse a group that is still some account's primary group.
    struct GroupCleanup
    {
        bool made;
        ~GroupCleanup()
        {
            const group* wheel = getgrnam("tdx-wheel");
            // gr_mem ends with a null pointer, so a null first entry means no supplementary
            // members are left. A group that was there before the test has made == false and
            // stays.
            if (made && wheel != nullptr && (wheel->gr_mem == nullptr || wheel->gr_mem[0] == nullptr))
                run("groupdel tdx-wheel");
        }
    } groupCleanup{madeGroup};
    const std::string otherGroup = uniqueName("tdxg");
    ASSERT_EQ(run("groupadd " + otherGroup), 0);
    struct OtherCleanup
    {
        std::string name;
        ~OtherCleanup() { run("groupdel " + name); }
    } otherCleanup{otherGroup};

    TestUser member("x", "-G tdx-wheel");
    // A primary group is recorded in the user's passwd entry and not in gr_mem, so looking only at
    // the group's member list would miss this user.
    TestUser primary("x", "-g tdx-wheel");
    TestUser outsider("x");
    ASSERT_TRUE(member.ok() && primary.ok() && outsider.ok());

    EXPECT_TRUE(userInGroup(member.name(), "tdx-wheel")) << "supplementary membership";
    EXPECT_TRUE(userInGroup(primary.name(), "tdx-wheel")) << "primary group";
    EXPECT_FALSE(userInGroup(outsider.name(), "tdx-wheel"));
    // Group names are compared with their case.
    EXPECT_FALSE(userInGroup(outsider.name(), "TDX-WHEEL"));
    EXPECT_FALSE(userInGroup("", "tdx-wheel")) << "unknown user: the process's groups (root is not a member)";

    auth_test::ConfigFile config("<config><Server><Port>1</Port></Server></config>");
    ASSERT_EQ(run("chgrp tdx-wheel '" + config.dir() + "' '" + config.path() + "'"), 0);
    EXPECT_TRUE(userInKivWheelGroup(member.name()));
    EXPECT_TRUE(userInKivWheelGroup(primary.name()));
    EXPECT_FALSE(userInKivWheelGroup(outsider.name()));

    // Folder and file in any one group: membership of tdx-wheel alone decides.
    ASSERT_EQ(run("chgrp " + otherGroup + " '" + config.dir() + "' '" + config.path() + "'"), 0);
    // The member doesn't belong to otherGroup, so this result can't come from the group that owns
    // the files.
    EXPECT_TRUE(userInKivWheelGroup(member.name()));

    // Different groups: refused for everyone, with two error lines per call.
    ASSERT_EQ(run("chgrp tdx-wheel '" + config.path() + "'"), 0);
    // Only the file went back to tdx-wheel; the folder still belongs to otherGroup, which is the
    // mismatch the next check needs.
    tessel_test::LogCapture capture("error");
    EXPECT_FALSE(userInKivWheelGroup(member.name()));
    EXPECT_TRUE(capture.channel().contains("Different groups for directory '"));
    EXPECT_TRUE(capture.channel().contains("'.  Disabling write access."));

    // An OS-account session of a member may change the configuration when the
    // folder is writable.
    ASSERT_EQ(run("chgrp tdx-wheel '" + config.dir() + "'"), 0);
    chmod(config.dir().c_str(), 0775);
    EXPECT_TRUE(processCanUpdateConfFile());
    // Root may write to a folder without write bits, so for a root process a false here has to
    // come from looking at the mode and not from a trial write.
    chmod(config.dir().c_str(), 0555);
    EXPECT_FALSE(processCanUpdateConfFile());
    chmod(config.dir().c_str(), 0755);
}
