#pragma once
// The fixture of the tests that run both ends of the pipe link for real: a
// user of the test's own, the staged user-space server (launcher, service
// library, osascript stand-in) started as that user with HOME in the test's
// folder, on the test's Xvfb, the console user named by the stand-in state;
// the test drives the server's interface as root over the real FIFOs.

#include "UserSpaceServerInterface.h"

#include "OSSession.h"
#include "StandinConsoleUser.h"

#include "ServiceTestBundle.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace userspace_test {

using namespace kiv;
using namespace std::chrono_literals;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;
using tessel_test::waitUntil;

inline std::string uniqueName(const std::string& stem)
{
    static int counter = 0;
    return stem + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
}

inline int shell(const std::string& command)
{
    return std::system(command.c_str());
}

/// A user of the test's own (no home of its own), removed with the object.
class LinkUser
{
public:
    LinkUser() : m_name(uniqueName("tdxus"))
    {
        if (shell("useradd -M " + m_name + " >/dev/null 2>&1") != 0)
            return;
        struct passwd* entry = ::getpwnam(m_name.c_str());
        if (entry != nullptr)
        {
            m_uid = static_cast<int>(entry->pw_uid);
            m_gid = static_cast<int>(entry->pw_gid);
        }
    }
    ~LinkUser()
    {
        if (m_uid >= 0)
            shell("userdel " + m_name + " >/dev/null 2>&1");
    }
    bool ok() const { return m_uid > 0; }
    const std::string& name() const { return m_name; }
    int uid() const { return m_uid; }
    int gid() const { return m_gid; }

private:
    std::string m_name;
    int m_uid = -1;
    int m_gid = -1;
};

class UserSpaceLinkIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            TESSEL_SKIP("needs root to run the user-space server as a user of its own");
        if (!m_display.ok())
            TESSEL_SKIP("Xvfb could not be started");
        ASSERT_TRUE(m_user.ok()) << "useradd failed";
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        m_bundle.install(TESSEL_OSASCRIPT, "MacOS/osascript");
        m_home = m_bundle.temp().file("home");
        ASSERT_EQ(0, ::mkdir(m_home.c_str(), 0700));
        ASSERT_EQ(0, ::chown(m_home.c_str(), m_user.uid(), m_user.gid()));
        // A folder beside HOME that the user could write to: nothing from the
        // pipe may land there.
        m_outside = m_bundle.temp().file("outside");
        ASSERT_EQ(0, ::mkdir(m_outside.c_str(), 0777));
        ::chmod(m_outside.c_str(), 0777);
        ASSERT_EQ(0, ::chown(m_bundle.logDir().c_str(), m_user.uid(), m_user.gid()));
        ASSERT_EQ(0, ::chown(m_bundle.standinDir().c_str(), m_user.uid(), m_user.gid()));
        StandinConsoleUser::writeState(m_bundle.standinDir(),
                                       StandinConsoleUser::recordFor(m_user.name(), "", m_user.uid()));
        removePipes();

        UserSpaceServerInterface::shutdown();
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(m_bundle.standinDir()));
        OSSession::resetForTest();
        m_ready = true;
    }

    void TearDown() override
    {
        UserSpaceServerInterface::shutdown();
        stopServer();
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
        if (m_ready)
            removePipes();
    }

    /// The user's pipe folder (the user has no home: the server's own, made
    /// for the user) with everything in it.
    std::string pipeFolder() const { return userSpacePipeFolder(m_user.name()).path(); }

    void removePipes()
    {
        const std::string folder = pipeFolder();
        ::unlink(folder.c_str());
        for (UserSpacePipe pipe : {UserSpacePipe::Command, UserSpacePipe::Response, UserSpacePipe::Data})
        {
            ::unlink(userSpacePipePath(pipe, m_user.name()).c_str());
            // What another account may have left under the pipes' names.
            ::unlink(("/tmp/" + userSpacePipeName(pipe, m_user.name())).c_str());
        }
        shell("rm -rf '" + folder + "'");
    }

    /// Starts the staged user-space server as the user; extra changes its
    /// environment (an empty value removes a variable).
    void startServer(std::map<std::string, std::string> extra = {})
    {
        // The display's cookie goes to the console user, as the desktop's does.
        m_display.grantTo(static_cast<uid_t>(m_user.uid()), static_cast<gid_t>(m_user.gid()));
        std::map<std::string, std::string> env = {
            {"HOME", m_home}, {"DISPLAY", m_display.name()}, {"XAUTHORITY", m_display.authFile()}};
        for (const auto& item : extra)
            env[item.first] = item.second;
        m_outFile = m_bundle.temp().file("userspace-" + std::to_string(++m_starts) + ".txt");
        m_pid = m_bundle.spawn(m_bundle.launcher(), {"--audio-server", "--loglevel", "debug"}, env, m_outFile,
                               m_user.uid());
        ASSERT_GT(m_pid, 0);
    }

    /// Pings until both pipes are open (the first ping starts the connect thread).
    bool connect()
    {
        return waitUntil(
            [] {
                UserSpaceServerInterface::pingServer();
                return UserSpaceServerInterface::isConnected();
            },
            20s);
    }

    /// The exit of the user-space server within the deadline.
    tessel_test::ProcessResult waitForExit(std::chrono::milliseconds deadline = 20s)
    {
        const tessel_test::ProcessResult result = TestBundle::wait(m_pid, m_outFile, deadline);
        m_pid = -1;
        return result;
    }

    void stopServer()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string log() const { return readWholeFile(m_bundle.logDir() + "/tessel-desk-audio.log"); }

    /// The end of the user-space server's log, for a failure's message: a
    /// whole debug log would be cut off by the test runner.
    std::string logTail(size_t bytes = 16384) const
    {
        const std::string text = log();
        return "\n--- user-space log" + std::string(text.size() > bytes ? " (end)" : "") + " ---\n" +
               (text.size() > bytes ? text.substr(text.size() - bytes) : text);
    }

    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    /// The arguments of every osascript call, one vector a call.
    std::vector<std::vector<std::string>> notifications() const
    {
        std::vector<std::vector<std::string>> calls;
        const std::string text = readWholeFile(m_bundle.standinDir() + "/osascript.log");
        std::vector<std::string> args;
        std::string arg;
        for (size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '\0')
            {
                args.push_back(arg);
                arg.clear();
            }
            else if (text[i] == '\n' && arg.empty())
            {
                calls.push_back(args);
                args.clear();
            }
            else
                arg += text[i];
        }
        return calls;
    }

    tessel_test::XvfbDisplay m_display;
    LinkUser m_user;
    TestBundle m_bundle;
    std::string m_home;
    std::string m_outside;
    std::string m_outFile;
    pid_t m_pid = -1;
    int m_starts = 0;
    bool m_ready = false;
};

} // namespace userspace_test
