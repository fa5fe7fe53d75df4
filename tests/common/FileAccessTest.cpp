/*
 * Runs the file checks, opens and saves against real files, FIFOs, sockets and links in a
 * temporary directory, and compares result bits, descriptors, contents and logged lines exactly. A
 * LogCapture is made right before the call under test, so a comparison sees only what that call
 * logged. Opens that could block go through a second thread with a time limit, and checks that
 * change the user id or a resource limit run in a forked child, because both changes would
 * otherwise stay with the test process. Several expectations hold only when run as root, such as
 * the chown to 65534 and the set-user-id files that must belong to root.
 */
#include "KivFileAccess.h"
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

constexpr int CRITICAL = 2;
constexpr int ERROR = 3;

// An aggregate, so that expected lines can be written as brace lists in EXPECT_LINES.
struct Line
{
    int priority;
    std::string text;
};

// Copies just the two fields that are compared; whatever else a captured line carries has no
// influence on a test.
std::vector<Line> linesOf(LogCapture& capture)
{
    std::vector<Line> result;
    for (const auto& line : capture.channel().lines())
        result.push_back({line.priority, line.text});
    return result;
}

// One line of text per entry, so {3, "x"} becomes "[3] x"; an empty list gives an empty text in
// the failure message.
std::string describe(const std::vector<Line>& lines)
{
    std::ostringstream out;
    for (const auto& line : lines)
        out << "[" << line.priority << "] " << line.text << "\n";
    return out.str();
}

// Exactly these lines, in this order.
#define EXPECT_LINES(capture, ...)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        const std::vector<Line> expected_ = __VA_ARGS__;                                                               \
        const std::vector<Line> actual_ = linesOf(capture);                                                            \
        bool same_ = expected_.size() == actual_.size();                                                               \
        for (std::size_t i_ = 0; same_ && i_ < expected_.size(); ++i_)                                                 \
            same_ = expected_[i_].priority == actual_[i_].priority && expected_[i_].text == actual_[i_].text;          \
        EXPECT_TRUE(same_) << "expected:\n" << describe(expected_) << "actual:\n" << describe(actual_);                \
    } while (0)

// Binary, so NUL bytes survive the comparison. A file that can't be opened reads as "", just like
// an empty one, so only a comparison with non-empty content also proves that the file exists.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The unnamed stream is destroyed at the end of its statement, so the content is written and the
// file closed before chmod. That order lets a file end up with mode 0000, and keeps the write from
// clearing a set-user-id bit. Setting the mode by chmod also makes it exact, whatever the umask.
void makeFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path);
}

void makeFifo(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
}

/// A bound AF_UNIX socket file; the socket stays open for the object's life.
class UnixSocketFile
{
public:
    explicit UnixSocketFile(const std::string& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the last byte is never copied to, so the path stays
        // terminated. On Linux sun_path has 108 bytes, so a path may have at most 107 characters.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // It is bind that creates the file the tests look at; errno is still that of the failed
        // call when the message is built.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 1) != 0)
            throw std::runtime_error("unix socket " + path + ": " + std::strerror(errno));
    }
    // Closing the socket does not remove its file from the directory.
    ~UnixSocketFile() { ::close(m_fd); }

private:
    int m_fd;
};

// Counts the entries of /proc/self/fd without "." and "..". The descriptor that opendir itself
// holds is counted too: with 5 open, the answer is 6. Only the difference between two calls means
// something.
int openDescriptorCount()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

/// The call made on another thread, so that a hang fails the test instead of
/// blocking it; a hung open of fifo is released by opening the FIFO ourselves.
int openFdWithin(const std::string& path, FileOpenMode mode, bool pipe, const std::string& fifoToRelease, bool& hung)
{
    // Captures by copy, as the work runs on another thread. The async policy is needed: a deferred
    // call would start only in get(), and wait_for would never answer ready. The mode text is
    // thrown away here; callers look only at the descriptor.
    auto result = std::async(std::launch::async, [=] {
        std::string modeText;
        return kivOpenFd(path, mode, modeText, true, pipe, false);
    });
    // Decided before the FIFO is released, so a call that finishes only thanks to the release
    // still counts as hung.
    hung = result.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    int releaser = -1;
    // On Linux, opening a FIFO for reading and writing does not wait and supplies both ends, so it
    // frees a blocked open of either kind. It must come before get(), which waits for the other
    // thread without limit.
    if (hung && !fifoToRelease.empty())
        releaser = ::open(fifoToRelease.c_str(), O_RDWR | O_NONBLOCK);
    const int fd = result.get();
    if (releaser >= 0)
        ::close(releaser);
    // A descriptor that is not -1 belongs to the caller, who has to close it.
    return fd;
}

} // namespace

// A result of 0 means the check passed; otherwise a bit names the reason. The table fixes 0x001
// for a path that can't be found, 0x002 for something that is no regular file, 0x004 empty, 0x008
// not executable, 0x010 not readable, 0x020 not writable by owner or group, 0x040 not set-user-id
// root and 0x080 not a directory.
TEST(FileAccess, CheckFileAttributesAnswersEachModeFromTheModeBits)
{
    TempDir dir;
    const std::string plain = dir.file("plain");
    makeFile(plain, "data", 0644);
    const std::string empty = dir.file("empty");
    makeFile(empty, "", 0644);
    const std::string none = dir.file("none");
    makeFile(none, "x", 0000);
    const std::string setuid = dir.file("setuid");
    makeFile(setuid, "x", 04755);
    const std::string groupWrite = dir.file("groupwrite");
    makeFile(groupWrite, "x", 0020);
    const std::string foreign = dir.file("foreign");
    makeFile(foreign, "x", 04644);
    // Giving a file to another user needs root. The new owner is what makes the set-user-id check
    // of this file fail although its bit is set.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(foreign.c_str(), 04644), 0); // chown clears set-user-id

    struct Case
    {
        std::string path;
        // An int, not the enum, so that a row can hold the unknown mode 99; it is cast at the
        // call.
        int mode;
        unsigned int expected;
    };
    // Owner and group writability share the bit 0x020 but look at different mode bits. The file
    // with mode 0020 passes IS_GROUP_WRITABLE and fails IS_WRITABLE, while the one with 0644 does
    // the opposite.
    const Case cases[] = {
        {plain, EXISTS, 0},
        {plain, IS_NOT_EMPTY, 0},
        {plain, IS_EXECUTABLE, 0x008},
        {plain, IS_DIRECTORY, 0x080},
        {plain, IS_READABLE, 0},
        {plain, IS_WRITABLE, 0},
        {plain, IS_GROUP_WRITABLE, 0x020},
        {plain, IS_SETUID_ROOT, 0x040},
        {plain, 99, 0}, // unknown modes behave like EXISTS
        {empty, IS_NOT_EMPTY, 0x004},
        {empty, EXISTS, 0},
        // Owner bits decide, not what root could do.
        {none, IS_READABLE, 0x010},
        {none, IS_WRITABLE, 0x020},
        {none, IS_EXECUTABLE, 0x008},
        {setuid, IS_SETUID_ROOT, 0},
        {setuid, IS_EXECUTABLE, 0},
        {groupWrite, IS_GROUP_WRITABLE, 0},
        {groupWrite, IS_WRITABLE, 0x020},
        {groupWrite, IS_READABLE, 0x010},
        // Another owner: readable and set-user-id bits are there, but the owner is not root.
        {foreign, IS_READABLE, 0},
        {foreign, IS_EXECUTABLE, 0x008},
        {foreign, IS_SETUID_ROOT, 0x040},
        {dir.path(), EXISTS, 0x002},
        {dir.path(), IS_DIRECTORY, 0},
        {dir.file("missing"), EXISTS, 0x001},
        {dir.file("missing"), IS_DIRECTORY, 0x001},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("trace");
        EXPECT_EQ(checkFileAttributes(c.path, static_cast<FileCheckMode>(c.mode)), c.expected)
            << c.path << " mode " << c.mode;
        // The failing rows must be silent too: a missing file, for one, is reported by its bit
        // 0x001 alone.
        EXPECT_LINES(capture, {});
    }
    EXPECT_EQ(readFile(plain), "data") << "the writability test must not change the file";
}

// The type test comes before the mode is looked at, so even IS_READABLE and IS_WRITABLE answer
// 0x002 here. IS_DIRECTORY is the exception and answers with its own bit, 0x080.
TEST(FileAccess, CheckFileAttributesRefusesWhatIsNoRegularFile)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    makeFifo(fifo);
    const std::string socketPath = dir.file("sock");
    UnixSocketFile socketFile(socketPath);

    struct Case
    {
        std::string path;
        FileCheckMode mode;
        unsigned int expected;
    };
    // In octal, a FIFO's type is 0010000 and a character device's 0020000. Neither contains
    // 040000, so IS_DIRECTORY fails for both.
    const Case cases[] = {
        {fifo, EXISTS, 0x002},
        {fifo, IS_WRITABLE, 0x002}, // refused before any open: no hang
        {fifo, IS_DIRECTORY, 0x080},
        {socketPath, EXISTS, 0x002},
        {socketPath, IS_READABLE, 0x002},
        {"/dev/null", EXISTS, 0x002},
        {"/dev/null", IS_WRITABLE, 0x002},
        {"/dev/null", IS_DIRECTORY, 0x080},
        // IS_DIRECTORY looks at the single bit 040000, which a socket's type
        // (0140000) also carries.
        {socketPath, IS_DIRECTORY, 0},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("trace");
        EXPECT_EQ(checkFileAttributes(c.path, c.mode), c.expected) << c.path << " mode " << c.mode;
        EXPECT_LINES(capture, {});
    }
}

// Existence and readability are judged on the link's target, so the link passes silently. The
// writability check refuses the link itself, with the ordinary not-writable bit and a critical
// line.
TEST(FileAccess, SymbolicLinkPassesExistsButNotWritable)
{
    TempDir dir;
    const std::string target = dir.file("target");
    makeFile(target, "keep", 0644);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    {
        LogCapture capture("trace");
        EXPECT_EQ(checkFileAttributes(link, EXISTS), 0u);
        EXPECT_EQ(checkFileAttributes(link, IS_READABLE), 0u);
        EXPECT_LINES(capture, {});
    }
    // A second capture, begun after the first has gone out of scope, so that the silent checks and
    // the one that logs are compared separately.
    LogCapture capture("trace");
    EXPECT_EQ(checkFileAttributes(link, IS_WRITABLE), 0x020u);
    EXPECT_LINES(capture, {{CRITICAL, "Found unexpected symlink at '" + link + "', refusing to open file"}});
    EXPECT_EQ(readFile(target), "keep");
}

// Both functions must treat a failed lookup alike. Apart from the empty path, every failure gives
// 0x001, so only the log tells them apart, and a path that is simply missing logs nothing.
TEST(FileAccess, StatFailuresGiveTheirBitsAndMessages)
{
    TempDir dir;
    const std::string plain = dir.file("plain");
    makeFile(plain, "x", 0644);
    const std::string loopA = dir.file("loopA");
    const std::string loopB = dir.file("loopB");
    // symlink does not look at its target, so this link can be made before loopB exists. Once both
    // exist, following either never ends and the lookup fails with ELOOP.
    ASSERT_EQ(::symlink(loopB.c_str(), loopA.c_str()), 0);
    ASSERT_EQ(::symlink(loopA.c_str(), loopB.c_str()), 0);
    // A regular file stands where a directory is needed, so the lookup fails with ENOTDIR instead
    // of ENOENT. That is why this row expects a message and the missing file does not.
    const std::string underFile = plain + "/inner";
    // A single name of 300 characters exceeds the 255 bytes that common Linux file systems allow.
    // Its expected message is the same as that of the link loop.
    const std::string tooLong = dir.file(std::string(300, 'n'));

    struct Case
    {
        std::string path;
        unsigned int expected;
        int priority; // 0: nothing logged
        std::string message;
    };
    for (const char* function : {"checkFileAttributes", "checkDirAttributes"})
    {
        // Serves both as the selector of the call below and as part of the expected message, so
        // the strings in the loop must match the names that get logged.
        const std::string f = function;
        const Case cases[] = {
            {"", 0x800, ERROR, "Empty file path in " + f},
            {dir.file("missing"), 0x001, 0, ""},
            {underFile, 0x001, ERROR, "Invalid argument in " + f + ", '" + underFile + "'"},
            {loopA, 0x001, ERROR, "Path name too long in " + f + ", '" + loopA + "'"},
            {tooLong, 0x001, ERROR, "Path name too long in " + f + ", '" + tooLong + "'"},
        };
        for (const Case& c : cases)
        {
            LogCapture capture("trace");
            const unsigned int result =
                f == "checkFileAttributes" ? checkFileAttributes(c.path, EXISTS) : checkDirAttributes(c.path, EXISTS);
            EXPECT_EQ(result, c.expected) << f << " " << c.path;
            if (c.priority == 0)
                EXPECT_LINES(capture, {});
            else
                EXPECT_LINES(capture, {{c.priority, c.message}});
        }
    }
}

// The type is tested first, and 0x080 then stands for "not a directory" whatever the mode asked
// for. Permissions are read from the owner's bits: the directory with mode 0555 answers 0x020 to
// IS_WRITABLE even for root, who could write to it.
TEST(FileAccess, CheckDirAttributes)
{
    TempDir dir;
    const std::string populated = dir.file("populated");
    ASSERT_EQ(::mkdir(populated.c_str(), 0755), 0);
    makeFile(populated + "/child", "x", 0644);
    const std::string readOnly = dir.file("readonly");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    const std::string plain = dir.file("plain");
    // Has every permission, so its refusals can only come from its type.
    makeFile(plain, "x", 0777);

    struct Case
    {
        std::string path;
        FileCheckMode mode;
        unsigned int expected;
    };
    const Case quiet[] = {
        {populated, EXISTS, 0},         {populated, IS_DIRECTORY, 0}, {populated, IS_WRITABLE, 0},
        {populated, IS_EXECUTABLE, 0},  {populated, IS_READABLE, 0},  {populated, IS_GROUP_WRITABLE, 0x020},
        {readOnly, IS_WRITABLE, 0x020}, {readOnly, IS_READABLE, 0},   {plain, EXISTS, 0x080},
        {plain, IS_WRITABLE, 0x080},    {plain, IS_NOT_EMPTY, 0x080}, // the type test comes first: no message
        {"/dev/null", EXISTS, 0x080},
    };
    for (const Case& c : quiet)
    {
        LogCapture capture("trace");
        EXPECT_EQ(checkDirAttributes(c.path, c.mode), c.expected) << c.path << " mode " << c.mode;
        EXPECT_LINES(capture, {});
    }

    // The directory does hold a child, so the failure is not about emptiness: the mode is turned
    // down with 0x080 for any content, and the critical line says why.
    LogCapture capture("trace");
    EXPECT_EQ(checkDirAttributes(populated, IS_NOT_EMPTY), 0x080u);
    EXPECT_LINES(capture, {{CRITICAL, "IS_NOT_EMPTY is not implemented for directories"}});
}

// There are two kinds of refusal. Where the system's own open fails, the line is an ERROR with the
// system's reason; where the type or a link is the reason, it is CRITICAL. The directory shows
// both: it can be opened for reading and is then refused by type, while opening it for writing
// already fails with "Is a directory".
TEST(FileAccess, OpenRefusesEveryTypeButARegularFile)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    makeFifo(fifo);
    const std::string socketPath = dir.file("sock");
    UnixSocketFile socketFile(socketPath);
    const std::string target = dir.file("target");
    makeFile(target, "x", 0644);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string subdir = dir.file("subdir");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);

    struct Case
    {
        std::string path;
        FileOpenMode mode;
        int priority;
        std::string message;
    };
    const Case cases[] = {
        // No process writes to this FIFO: a blocking open would never return.
        {fifo, OPEN_READ, CRITICAL, "File to open '" + fifo + "' points to fifo/pipe, refusing to open"},
        // Nothing reads it either: a non-blocking open for writing is refused by the system.
        {fifo, OPEN_WRITE, ERROR, "Can't open file '" + fifo + "', 'No such device or address'"},
        {"/dev/null", OPEN_READ, CRITICAL, "File to open '/dev/null' points to character device, refusing to open"},
        {"/dev/null", OPEN_APPEND, CRITICAL, "File to open '/dev/null' points to character device, refusing to open"},
        {subdir, OPEN_READ, CRITICAL, "File to open '" + subdir + "' points to directory, can't open"},
        {subdir, OPEN_WRITE, ERROR, "Can't open file '" + subdir + "', 'Is a directory'"},
        // A socket file cannot be opened on Linux at all.
        {socketPath, OPEN_READ, ERROR, "Can't open file '" + socketPath + "', 'No such device or address'"},
        {link, OPEN_READ, CRITICAL, "Found unexpected symlink at '" + link + "', refusing to open file"},
        {link, OPEN_WRITE, CRITICAL, "Found unexpected symlink at '" + link + "', refusing to open file"},
        {dir.file("missing"), OPEN_READ, ERROR,
         "Can't open file '" + dir.file("missing") + "', 'No such file or directory'"},
    };
    // Taken after the socket is open, since its descriptor stays open through both counts.
    const int before = openDescriptorCount();
    for (const Case& c : cases)
    {
        LogCapture capture("trace");
        bool hung = false;
        // The FIFO is passed for every row but is touched only if the call hangs.
        EXPECT_EQ(openFdWithin(c.path, c.mode, false, fifo, hung), -1) << c.path;
        EXPECT_FALSE(hung) << "open of " << c.path << " blocked";
        EXPECT_LINES(capture, {{c.priority, c.message}});
    }
    EXPECT_EQ(openDescriptorCount(), before) << "a refusal left a descriptor open";
    // The link row with OPEN_WRITE must not have truncated the file behind the link.
    EXPECT_EQ(readFile(target), "x");

    // A FIFO with a reader: the write open succeeds and the type test refuses it.
    const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // With this descriptor as reader, a non-blocking open for writing no longer fails with ENXIO.
    // The call therefore gets as far as the type test, and the expected line changes from ERROR to
    // CRITICAL.
    ASSERT_GE(holder, 0);
    {
        LogCapture capture("trace");
        bool hung = false;
        EXPECT_EQ(openFdWithin(fifo, OPEN_WRITE, false, fifo, hung), -1);
        EXPECT_FALSE(hung);
        EXPECT_LINES(capture, {{CRITICAL, "File to open '" + fifo + "' points to fifo/pipe, refusing to open"}});
    }
    ::close(holder);
}

// Covers what a successful open hands back: the stdio mode text, a blocking descriptor with the
// right access, and the effect on old content.
TEST(FileAccess, OpenSetsModeTextFlagsAndPermissions)
{
    TempDir dir;
    struct Case
    {
        FileOpenMode mode;
        bool binary;
        const char* text;
    };
    const Case cases[] = {
        {OPEN_READ, true, "rb"},  {OPEN_READ, false, "r"},   {OPEN_WRITE, true, "wb"},
        {OPEN_WRITE, false, "w"}, {OPEN_APPEND, true, "ab"}, {OPEN_APPEND, false, "a"},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.file("file");
        makeFile(path, "old", 0644);
        LogCapture capture("trace");
        // A value no call produces, so a text left untouched would show.
        std::string modeText = "unset";
        const int fd = kivOpenFd(path, c.mode, modeText, c.binary, false, false);
        ASSERT_GE(fd, 0) << c.text;
        EXPECT_EQ(modeText, c.text);
        const int flags = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0) << "the descriptor handed out blocks again";
        // The access mode is a small number and not a set of flags, with O_RDONLY being 0, so it
        // has to be masked out and compared as a whole.
        EXPECT_EQ(flags & O_ACCMODE, c.mode == OPEN_READ ? O_RDONLY : O_WRONLY) << c.text;
        if (c.mode != OPEN_READ)
        {
            ASSERT_EQ(::write(fd, "new", 3), 3);
        }
        ::close(fd);
        // Starting from "old", writing "new" leaves "new" if the open truncated and "oldnew" if it
        // appended; a write at the start without truncation would also give "new", as both have
        // three bytes.
        const char* expected = c.mode == OPEN_READ ? "old" : c.mode == OPEN_WRITE ? "new" : "oldnew";
        EXPECT_EQ(readFile(path), expected) << c.text;
        EXPECT_LINES(capture, {});
        ::unlink(path.c_str());
    }

    // New files are created for the owner only, whatever the umask allows.
    const mode_t oldMask = ::umask(0);
    // With the umask at 0 nothing is taken away from the requested permissions, so 0600 can only
    // come from the open itself. Each mode gets its own file name, so each has to create its file.
    for (FileOpenMode mode : {OPEN_WRITE, OPEN_APPEND})
    {
        const std::string path = dir.file("created" + std::to_string(mode));
        std::string modeText;
        const int fd = kivOpenFd(path, mode, modeText, true, false, false);
        ASSERT_GE(fd, 0);
        ::close(fd);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type but keeps the set-user-id, set-group-id and sticky bits,
        // which must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ::umask(oldMask);

    // A mode outside 0..2 opens read-only and leaves the mode text alone.
    const std::string path = dir.file("other");
    makeFile(path, "x", 0644);
    std::string modeText = "keep";
    const int fd = kivOpenFd(path, static_cast<FileOpenMode>(7), modeText, true, false, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(modeText, "keep");
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    ::close(fd);

    // A symbolic link opens when the caller allows it.
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // The last argument allows links; with false the same kind of path is refused in the test
    // above.
    const int linked = kivOpenFd(link, OPEN_READ, modeText, true, false, true);
    EXPECT_GE(linked, 0);
    if (linked >= 0)
        ::close(linked);
}

// With the pipe argument set, the type rule is turned round: a FIFO is accepted and a regular file
// refused.
TEST(FileAccess, PipeOpensOnlyAFifoAndNeverCreatesOrTruncates)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    makeFifo(fifo);
    // Our own end counts as reader and writer, so neither open below waits.
    const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);

    {
        LogCapture capture("trace");
        std::string modeText;
        const int reader = kivOpenFd(fifo, OPEN_READ, modeText, true, true, false);
        EXPECT_GE(reader, 0);
        const int writer = kivOpenFd(fifo, OPEN_WRITE, modeText, true, true, false);
        EXPECT_GE(writer, 0);
        // Both opens wrote to the same text, so this is the value left by the second one.
        EXPECT_EQ(modeText, "wb");
        EXPECT_LINES(capture, {});
        if (reader >= 0)
            ::close(reader);
        if (writer >= 0)
            ::close(writer);
    }

    const std::string plain = dir.file("plain");
    makeFile(plain, "content", 0644);
    {
        LogCapture capture("trace");
        std::string modeText;
        // The refusal depends on the type, but by then a truncating open would already have
        // emptied the file; the content check below guards against that.
        EXPECT_EQ(kivOpenFd(plain, OPEN_WRITE, modeText, true, true, false), -1);
        EXPECT_LINES(capture,
                     {{CRITICAL, "File to open '" + plain + "' is not pointing to fifo/pipe, refusing to open"}});
        EXPECT_EQ(readFile(plain), "content") << "a pipe open must not truncate";
    }
    {
        // A failed pipe open is not logged, and nothing is created.
        LogCapture capture("trace");
        std::string modeText;
        const std::string missing = dir.file("missing");
        // Unlike an ordinary open of a missing file, which logs an ERROR, this one reports only
        // through -1.
        EXPECT_EQ(kivOpenFd(missing, OPEN_WRITE, modeText, true, true, false), -1);
        EXPECT_LINES(capture, {});
        EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    }
    ::close(holder);
}

TEST(FileAccess, PipeStreamForWritingIsUnbuffered)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    makeFifo(fifo);
    // A non-blocking open for reading succeeds without a writer, and it gives the stream opened
    // next the reader it needs.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    FILE* stream = kivOpenFile(fifo, OPEN_WRITE, true, true, false);
    ASSERT_NE(stream, nullptr);
    // The standard promises only a non-negative result; 1 is the value glibc returns.
    ASSERT_EQ(std::fputs("hello", stream), 1);
    char buffer[16] = {};
    // No fflush: an unbuffered stream has already handed the bytes over.
    EXPECT_EQ(::read(reader, buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "hello");
    std::fclose(stream);

    // Appending to a pipe keeps stdio's buffering.
    const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    FILE* appended = kivOpenFile(fifo, OPEN_APPEND, true, true, false);
    ASSERT_NE(appended, nullptr);
    ASSERT_EQ(std::fputs("later", appended), 1);
    // The bytes are still in stdio's buffer. The pipe is empty but has a writer, so the
    // non-blocking read fails with -1; without any writer it would return 0 for end of file. After
    // fflush the same read gets all 5 bytes.
    EXPECT_EQ(::read(reader, buffer, sizeof(buffer)), -1);
    std::fflush(appended);
    EXPECT_EQ(::read(reader, buffer, sizeof(buffer)), 5);
    std::fclose(appended);
    ::close(holder);
    ::close(reader);
}

TEST(FileAccess, OpenFileStreamsAndRefusals)
{
    TempDir dir;
    const std::string path = dir.file("plain");
    makeFile(path, "line", 0644);

    FILE* read = kivOpenFile(path, OPEN_READ, false, false, false);
    ASSERT_NE(read, nullptr);
    char buffer[8] = {};
    EXPECT_NE(std::fgets(buffer, sizeof(buffer), read), nullptr);
    EXPECT_STREQ(buffer, "line");
    std::fclose(read);

    const int before = openDescriptorCount();
    {
        LogCapture capture("trace");
        // kivOpenFd takes an unknown mode as read-only, but the stream version turns it down. The
        // descriptor count below checks that nothing stays open after that.
        EXPECT_EQ(kivOpenFile(path, static_cast<FileOpenMode>(3), true, false, false), nullptr);
        const auto lines = linesOf(capture);
        ASSERT_EQ(lines.size(), 1u) << describe(lines);
        EXPECT_EQ(lines[0].priority, CRITICAL);
        // A search that may match only at position 0, so it tests the beginning of the text; what
        // follows the quote is left open.
        EXPECT_EQ(lines[0].text.rfind("Undefined open mode, refusing to open fd, '", 0), 0u) << lines[0].text;
    }
    {
        LogCapture capture("trace");
        EXPECT_EQ(kivOpenFile("/dev/null", OPEN_READ, true, false, false), nullptr);
        EXPECT_LINES(capture, {{CRITICAL, "File to open '/dev/null' points to character device, refusing to open"}});
    }
    EXPECT_EQ(openDescriptorCount(), before) << "a refused stream left its descriptor open";
}

// The checks run from the arguments to the directory to the target, each with its own bit: 0x800
// for a null buffer or zero size, 0x400 for a missing directory, 0x100 for one that is not
// writable, 0x020 for a file that may not be overwritten, and 0x1000 when opening or writing
// fails.
TEST(FileAccess, SaveFile)
{
    TempDir dir;
    // The NUL in the middle shows that the size decides how much is written, not the end of a
    // string.
    unsigned char data[] = {'a', 'b', 0, 'c'};
    std::string message = "stale";

    EXPECT_EQ(kivSaveFile(dir.path(), "x", nullptr, 4, message), 0x800u);
    EXPECT_EQ(message, "File buffer is null");
    EXPECT_EQ(kivSaveFile(dir.path(), "x", data, 0, message), 0x800u);
    EXPECT_EQ(message, "File size is zero");

    const std::string missing = dir.file("missing");
    EXPECT_EQ(kivSaveFile(missing, "x", data, 4, message), 0x400u);
    EXPECT_EQ(message, "Directory " + missing + " doesn't exists");

    const std::string readOnly = dir.file("readonly");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    EXPECT_EQ(kivSaveFile(readOnly, "x", data, 4, message), 0x100u);
    EXPECT_EQ(message, "Directory " + readOnly + " is not writable");

    // A new file: no message, the bytes as given, owner-only permissions.
    EXPECT_EQ(kivSaveFile(dir.path(), "new.bin", data, 4, message), 0u);
    // The message still held the previous error, so success has to clear it.
    EXPECT_EQ(message, "");
    EXPECT_EQ(readFile(dir.file("new.bin")), std::string("ab\0c", 4));

    // Overwriting: a notice, and the old content is gone. The path is normalised.
    makeFile(dir.file("old.bin"), "much longer old content", 0644);
    // "sub" does not exist, so the system could not resolve this path as given. It works only
    // because "./sub/.." is removed from the text first, and the message shows the shortened path.
    EXPECT_EQ(kivSaveFile(dir.path() + "/", "./sub/../old.bin", data, 3, message), 0u);
    EXPECT_EQ(message, "Overwritting file " + dir.file("old.bin"));
    // The NUL is appended as a string of its own, because a plain literal would be cut off at it.
    EXPECT_EQ(readFile(dir.file("old.bin")), "ab" + std::string(1, '\0'));

    // Mode 0444 refuses the overwrite even for root, as the owner's bits are what counts.
    makeFile(dir.file("locked.bin"), "keep", 0444);
    EXPECT_EQ(kivSaveFile(dir.path(), "locked.bin", data, 4, message), 0x020u);
    EXPECT_EQ(message, "File " + dir.file("locked.bin") + " exists and can't be overwritten");
    EXPECT_EQ(readFile(dir.file("locked.bin")), "keep");

    // A symbolic link at the target is never written through.
    makeFile(dir.file("victim"), "keep", 0644);
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link.bin").c_str()), 0);
    {
        LogCapture capture("trace");
        EXPECT_EQ(kivSaveFile(dir.path(), "link.bin", data, 4, message), 0x020u);
        EXPECT_EQ(message, "File " + dir.file("link.bin") + " exists and can't be overwritten");
    }
    EXPECT_EQ(readFile(dir.file("victim")), "keep");

    // Something that is no regular file cannot be opened for writing.
    ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0755), 0);
    // An existing directory or device gets past the overwrite check and fails at the open, hence
    // 0x1000 and not 0x020.
    EXPECT_EQ(kivSaveFile(dir.path(), "taken", data, 4, message), 0x1000u);
    EXPECT_EQ(message, "Can't open file to write");
    EXPECT_EQ(kivSaveFile("/dev", "null", data, 4, message), 0x1000u);
    EXPECT_EQ(message, "Can't open file to write");
}

namespace {

/// Runs body in a forked child and returns its exit status (0 = all checks
/// passed, else the number of the failed check).
int runInChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    // _exit ends the child without destroying the objects it shares by copy with the test and
    // without running exit handlers, so the parent alone finishes the test run.
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus its number, so SIGSEGV (11) shows as 111. Check
    // numbers must stay below 100 to remain distinct.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

} // namespace

TEST(FileAccessIntegration, AccessDeniedForAnUnprivilegedCaller)
{
    TempDir dir;
    const std::string closed = dir.file("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    const std::string inside = closed + "/file";
    makeFile(inside, "x", 0644);
    // Lets other users pass through the outer directory, so that the refusal comes from the closed
    // one with mode 0700.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    // Checks return numbers because a failed gtest assertion in the child would be recorded only
    // in the child's memory. The group is changed first: once the user id is given up, setgid
    // would be refused.
    const int status = runInChild([&] {
        // Root passes every permission check; become nobody to meet the refusal.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 1;
        LogCapture capture("trace");
        // A refused lookup gives the same bit as a missing file; the logged line is what tells
        // them apart.
        if (checkFileAttributes(inside, EXISTS) != 0x001)
            return 2;
        if (checkDirAttributes(inside, EXISTS) != 0x001)
            return 3;
        const auto lines = capture.channel().lines();
        if (lines.size() != 2)
            return 4;
        if (lines[0].priority != ERROR || lines[0].text != "Access denied in checkFileAttributes, '" + inside + "'")
            return 5;
        if (lines[1].priority != ERROR || lines[1].text != "Access denied in checkDirAttributes, '" + inside + "'")
            return 6;
        return 0;
    });
    EXPECT_EQ(status, 0) << "failed check number in the child";
}

TEST(FileAccessIntegration, ShortWriteIsReported)
{
    TempDir dir;
    const int status = runInChild([&] {
        // A file size limit makes the write come up short instead of raising SIGXFSZ.
        ::signal(SIGXFSZ, SIG_IGN);
        // Files may grow to 2 bytes, so of the 64 bytes below only 2 can be written. The limit
        // covers the whole process, which is why this runs in a child.
        rlimit limit{2, 2};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 1;
        unsigned char data[64] = {};
        std::string message;
        // The bit is the same as for a failed open; only the message shows that the write was what
        // failed.
        if (kivSaveFile(dir.path(), "big", data, sizeof(data), message) != 0x1000)
            return 2;
        if (message != "Can't write file")
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0) << "failed check number in the child";
}
