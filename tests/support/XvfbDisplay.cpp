#include "XvfbDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessel_test {

namespace {

pid_t spawn(const std::vector<std::string>& args, int keepFd)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd)
                close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void appendCounted(std::string& record, const std::string& field)
{
    record += static_cast<char>((field.size() >> 8) & 0xff);
    record += static_cast<char>(field.size() & 0xff);
    record += field;
}

// Writes an authority file with one MIT-MAGIC-COOKIE-1 entry of a fresh
// random cookie that matches every address and display number (family
// FamilyWild, empty number): Xvfb picks its number only once it runs. The
// file is made 0600 before the cookie goes in.
bool writeCookieFile(const std::string& path)
{
    std::string cookie(16, '\0');
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (random < 0)
        return false;
    const bool filled = read(random, &cookie[0], cookie.size()) == static_cast<ssize_t>(cookie.size());
    close(random);
    if (!filled)
        return false;
    std::string record("\xff\xff", 2);
    appendCounted(record, "");
    appendCounted(record, "");
    appendCounted(record, "MIT-MAGIC-COOKIE-1");
    appendCounted(record, cookie);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    return close(fd) == 0 && written;
}

} // namespace

XvfbDisplay::XvfbDisplay() : XvfbDisplay("1024x768x24") {}

XvfbDisplay::XvfbDisplay(const std::string& screen)
{
    const char* old = std::getenv("DISPLAY");
    m_hadDisplay = old != nullptr;
    if (old != nullptr)
        m_oldDisplay = old;

    const char* oldAuthority = std::getenv("XAUTHORITY");
    m_hadAuthority = oldAuthority != nullptr;
    if (oldAuthority != nullptr)
        m_oldAuthority = oldAuthority;

    // A folder that others may pass through, so that a cookie handed to
    // another account (grantTo) can be read by it.
    char folder[] = "/tmp/tessel-xauth-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return;
    m_authDir = folder;
    chmod(folder, 0711);
    m_authFile = m_authDir + "/Xauthority";
    if (!writeCookieFile(m_authFile))
        return;
    // As on the server's desktop, the cookie belongs to the account that runs
    // the desktop's programs: for a display of root's that is the account the
    // server runs its screen encoder as.
    if (geteuid() == 0 && !grantTo(kDesktopAccount, kDesktopAccount))
        return;

    int fds[2];
    if (pipe(fds) != 0)
        return;
    // -displayfd lets Xvfb take the first free display number and write it
    // to the pipe once it accepts connections; -noreset keeps a keymap set by
    // a short-lived client (setxkbmap) after that client leaves.
    m_pid = spawn(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-auth", m_authFile, "-nolisten", "tcp", "-noreset",
         "-screen", "0", screen},
        fds[1]);
    close(fds[1]);
    std::string number;
    pollfd waitFor{fds[0], POLLIN, 0};
    while (m_pid > 0 && poll(&waitFor, 1, 20000) > 0)
    {
        char c = 0;
        const ssize_t got = read(fds[0], &c, 1);
        if (got <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty())
        return;
    m_name = ":" + number;
    setenv("DISPLAY", m_name.c_str(), 1);
    setenv("XAUTHORITY", m_authFile.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay()
{
    if (m_pid > 0)
    {
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    if (m_hadDisplay)
        setenv("DISPLAY", m_oldDisplay.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (m_hadAuthority)
        setenv("XAUTHORITY", m_oldAuthority.c_str(), 1);
    else
        unsetenv("XAUTHORITY");
    if (!m_authFile.empty())
        unlink(m_authFile.c_str());
    if (!m_authDir.empty())
        rmdir(m_authDir.c_str());
}

bool XvfbDisplay::grantTo(uid_t uid, gid_t gid) const
{
    return !m_authFile.empty() && chown(m_authFile.c_str(), uid, gid) == 0;
}

bool XvfbDisplay::setKeyboardLayout(const std::string& layout, const std::string& variant) const
{
    if (!ok())
        return false;
    std::vector<std::string> args{"/usr/bin/setxkbmap", "-display", m_name, "-layout", layout};
    if (!variant.empty())
    {
        args.push_back("-variant");
        args.push_back(variant);
    }
    const pid_t pid = spawn(args, -1);
    if (pid <= 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tessel_test
