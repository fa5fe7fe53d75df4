// Connections to an X server that goes away: Xlib's calls fail and return
// instead of ending the process, the loss is reported once with the
// display's name, and a connection that cannot be made for want of file
// descriptors is told apart from an X server that is not there.
#include "DisplayList.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "X11Open.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kiv;

namespace {

std::mutex s_reportsMutex;
std::vector<std::string> s_reports;

void recordLoss(const std::string& what)
{
    std::lock_guard<std::mutex> lock(s_reportsMutex);
    s_reports.push_back(what);
}

std::vector<std::string> reports()
{
    std::lock_guard<std::mutex> lock(s_reportsMutex);
    return s_reports;
}

/// An Xvfb of this test alone, so that the test can kill it.
class OwnXvfb
{
public:
    OwnXvfb()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(fds[1], 3);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + tessel_test::scaled(std::chrono::seconds(30));
        while (m_pid > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            struct pollfd entry = {fds[0], POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1)
                continue;
            char buffer[16];
            const ssize_t count = ::read(fds[0], buffer, sizeof(buffer));
            if (count <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fds[0]);
        if (number.find('\n') != std::string::npos)
            m_name = ":" + number.substr(0, number.find('\n'));
    }
    ~OwnXvfb() { kill(); }

    bool ok() const { return m_pid > 0 && !m_name.empty(); }
    const std::string& name() const { return m_name; }
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

} // namespace

TEST(X11ConnectionLossIntegration, ABrokenConnectionFailsItsCallsAndIsReportedOnce)
{
    OwnXvfb xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    DisplayList::setConnectionLostListener(&recordLoss);

    // Out of descriptors: no connection, and errno says why.
    {
        std::vector<int> taken;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            taken.push_back(fd);
        errno = 0;
        Display* none = openX11Display(xvfb.name().c_str());
        const int openErrno = errno;
        for (int fd : taken)
            ::close(fd);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(openErrno, EMFILE);
    }

    Display* first = openX11Display(xvfb.name().c_str());
    Display* second = openX11Display(xvfb.name().c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    XSync(first, False);
    EXPECT_FALSE(x11ConnectionLost(first));
    EXPECT_FALSE(DisplayList::connectionLost());

    xvfb.kill();
    // Xlib's default would end the process here.
    XSync(first, False);
    XSync(second, False);
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int winX = 0;
    int winY = 0;
    unsigned mask = 0;
    EXPECT_FALSE(XQueryPointer(first, DefaultRootWindow(first), &root, &child, &x, &y, &winX, &winY, &mask));
    EXPECT_TRUE(x11ConnectionLost(first));
    EXPECT_TRUE(x11ConnectionLost(second));
    EXPECT_TRUE(DisplayList::connectionLost());
    EXPECT_EQ(reports(), (std::vector<std::string>{"X display " + xvfb.name(), "X display " + xvfb.name()}))
        << "each broken connection is reported once";
    // A lost connection is kept, not closed (that could wait for ever).
    closeX11Display(first);
    closeX11Display(second);

    // The X server is not there: no connection, and not for want of descriptors.
    errno = 0;
    EXPECT_EQ(openX11Display(xvfb.name().c_str()), nullptr);
    EXPECT_NE(errno, EMFILE);
    DisplayList::setConnectionLostListener(nullptr);
}
