// The desktop's X server admits only holders of its cookie: another local
// account, or a program without the cookie, is refused.
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using tessel_test::XvfbDisplay;

namespace {

/// Runs xdpyinfo on the display as the account (uid, gid) with exactly the
/// given environment; true when it connected (exit status 0).
bool connects(const XvfbDisplay& display, uid_t uid, gid_t gid, const std::vector<std::string>& environment)
{
    std::vector<std::string> env = environment;
    env.push_back("DISPLAY=" + display.name());
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (std::string& item : env)
        envp.push_back(&item[0]);
    envp.push_back(nullptr);
    const char* argv[] = {"/usr/bin/xdpyinfo", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(120);
        ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(X11AccessIntegration, OnlyHoldersOfTheCookieConnect)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("switching accounts needs root");
    XvfbDisplay display;
    if (!display.ok())
        TESSEL_SKIP("Xvfb could not be started");
    const uid_t desktop = XvfbDisplay::kDesktopAccount;
    const uid_t other = desktop - 1; // another local account
    tessel_test::TempDir home;       // no ~/.Xauthority to fall back on
    const std::string withCookie = "XAUTHORITY=" + display.authFile();
    const std::string noCookie = "XAUTHORITY=" + home.path() + "/none";
    struct Case
    {
        const char* who;
        uid_t uid;
        const std::string& authority;
        bool connects;
    };
    const Case cases[] = {
        {"root with the cookie", 0, withCookie, true},
        {"root without it", 0, noCookie, false},
        {"the desktop account with the cookie", desktop, withCookie, true},
        {"the desktop account without it", desktop, noCookie, false},
        {"another account, pointed at the cookie", other, withCookie, false},
        {"another account without it", other, noCookie, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connects(display, c.uid, c.uid, {"HOME=" + home.path(), c.authority}), c.connects) << c.who;

    // Handed to the other account, the cookie lets it in instead.
    ASSERT_TRUE(display.grantTo(other, other));
    EXPECT_TRUE(connects(display, other, other, {"HOME=" + home.path(), withCookie}));
    EXPECT_FALSE(connects(display, desktop, desktop, {"HOME=" + home.path(), withCookie}));
}
