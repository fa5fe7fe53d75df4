// What the user-space server creates for a remote user belongs to the
// console user alone: another local account, made for the test, can neither
// list the upload folder nor read, overwrite, remove or replace an upload.
// Both ends run for real (the staged user-space server as the console user,
// this process as the root server); the other account is a child process
// that drops to that account's ids.

#include "UserSpaceLinkFixture.h"

#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kiv;
using namespace userspace_test;

namespace {

// What the other account managed, one bit a deed.
enum Deed : int
{
    LISTED = 1,
    READ = 2,
    OVERWROTE = 4,
    CREATED = 8,
    REMOVED = 16,
    REPLACED = 32,
    // Not a deed: the home folder is open to it, so only the modes of what
    // was created can stop the rest.
    LISTED_HOME = 64
};

/// Ends the child straight through the kernel: ThreadSanitizer's own exit
/// would count the parent's threads as the child's and change its status.
[[noreturn]] void endChild(int status)
{
    ::syscall(SYS_exit_group, status);
    ::_exit(status);
}

/// Runs the deeds as uid/gid in a child (system calls only after the fork)
/// and returns the bits of those that worked; -1 when the child failed.
int tryAsOtherAccount(int uid, int gid, const std::string& home, const std::string& folder, const std::string& upload)
{
    const std::string created = folder + "/planted.txt";
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0 ||
            ::setuid(static_cast<uid_t>(uid)) != 0)
            endChild(100);
        // One open a deed; nothing but system calls in the child.
        const auto opens = [](const std::string& path, int flags) {
            const int fd = ::open(path.c_str(), flags, 0644);
            if (fd >= 0)
                ::close(fd);
            return fd >= 0;
        };
        int done = 0;
        done |= opens(home, O_RDONLY | O_DIRECTORY) ? LISTED_HOME : 0;
        done |= opens(folder, O_RDONLY | O_DIRECTORY) ? LISTED : 0;
        done |= opens(upload, O_RDONLY) ? READ : 0;
        done |= opens(upload, O_WRONLY) ? OVERWROTE : 0;
        done |= opens(created, O_WRONLY | O_CREAT | O_EXCL) ? CREATED : 0;
        if (::rename(created.c_str(), upload.c_str()) == 0)
            done |= REPLACED;
        else if (::unlink(upload.c_str()) == 0)
            done |= REMOVED;
        endChild(done);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 100)
        return -1;
    return WEXITSTATUS(status);
}

mode_t modeOf(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

/// The "Umask:" line of a process's status, e.g. "0077".
std::string umaskOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 6));
    return std::string();
}

// Its own fixture name: tests that add accounts run alone (RUN_SERIAL).
class UserSpaceOtherAccountIntegration : public UserSpaceLinkIntegration
{
};

} // namespace

TEST_F(UserSpaceOtherAccountIntegration, CanNeitherListTheUploadFolderNorReadOrReplaceAnUpload)
{
    // A home that others may enter, as useradd makes it: only what the
    // user-space server creates keeps them out.
    ASSERT_EQ(0, ::chmod(m_home.c_str(), 0755));
    startServer();
    ASSERT_TRUE(connect()) << logTail();
    EXPECT_EQ(umaskOf(m_pid), "0077");

    std::string folder;
    ASSERT_TRUE(UserSpaceServerInterface::createDirectory("${HOME}/Downloads", folder)) << logTail();
    ASSERT_EQ(folder, m_home + "/Downloads");
    const std::string upload = folder + "/report.txt";
    const std::string contents = "quarterly figures";
    ASSERT_TRUE(UserSpaceServerInterface::saveFile("${HOME}/Downloads/report.txt", contents.data(),
                                                   static_cast<uint32_t>(contents.size())))
        << logTail();

    struct stat info;
    ASSERT_EQ(0, ::lstat(upload.c_str(), &info));
    EXPECT_EQ(static_cast<int>(info.st_uid), m_user.uid());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(upload), 0600u);

    LinkUser other;
    ASSERT_TRUE(other.ok()) << "useradd failed";
    const int done = tryAsOtherAccount(other.uid(), other.gid(), m_home, folder, upload);
    EXPECT_EQ(done, LISTED_HOME) << "listed " << ((done & LISTED) != 0) << ", read " << ((done & READ) != 0)
                                 << ", overwrote " << ((done & OVERWROTE) != 0) << ", created "
                                 << ((done & CREATED) != 0) << ", removed " << ((done & REMOVED) != 0) << ", replaced "
                                 << ((done & REPLACED) != 0);
    EXPECT_EQ(readWholeFile(upload), contents);
    ASSERT_EQ(0, ::lstat(upload.c_str(), &info));
    EXPECT_EQ(static_cast<int>(info.st_uid), m_user.uid()) << "the upload is still the console user's";

    // The pipes stay usable by the root server: the next request is served.
    std::string again;
    EXPECT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/Downloads", again));
    EXPECT_EQ(again, folder);
}
