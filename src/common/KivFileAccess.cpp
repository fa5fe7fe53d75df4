/*
 * Tests paths and opens files under strict conditions, answering with a result code and, for most
 * refusals, a log line. Both attribute checks go through statChecked and share commonModeAnswer
 * for the questions they answer alike. kivOpenFd opens first and then examines the descriptor it
 * got, and kivOpenFile wraps that descriptor in a stream. kivSaveFile joins these: it checks the
 * directory, then any file already there, and then opens, writes and closes. No state is kept
 * between calls.
 */
#include "KivFileAccess.h"

#include "KivLogger.h"

#include <Poco/Path.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

std::string errnoText(int err)
{
    char buffer[256];
    // GNU strerror_r: returns the text, which need not be in buffer.
    return std::string(strerror_r(err, buffer, sizeof(buffer)));
}

// Each check returns the bit of the first test that fails; bits are not combined.
constexpr unsigned int CHECK_NOT_EXAMINABLE = 0x001;
constexpr unsigned int CHECK_NOT_REGULAR = 0x002;
constexpr unsigned int CHECK_EMPTY = 0x004;
constexpr unsigned int CHECK_NOT_EXECUTABLE = 0x008;
constexpr unsigned int CHECK_NOT_READABLE = 0x010;
constexpr unsigned int CHECK_NOT_WRITABLE = 0x020;
constexpr unsigned int CHECK_NOT_SETUID_ROOT = 0x040;
constexpr unsigned int CHECK_NOT_DIRECTORY = 0x080;
constexpr unsigned int CHECK_ERROR = 0x800;

// kivSaveFile returns these alongside CHECK_ values, so the two groups must not share a value.
constexpr unsigned int SAVE_DIR_NOT_WRITABLE = 0x100;
constexpr unsigned int SAVE_NO_DIR = 0x400;
constexpr unsigned int SAVE_WRITE_FAILED = 0x1000;

/// Steps 1 and 2 shared by both checks: 0 and a filled st on success.
unsigned int statChecked(const std::string& path, const char* function, struct stat& st)
{
    if (path.empty())
    {
        KivLogger::error(std::string("Empty file path in ") + function);
        return CHECK_ERROR;
    }
    // stat follows symbolic links, so a link to a regular file passes the checks as its target
    // does; links are refused only when opening.
    if (::stat(path.c_str(), &st) == 0)
        return 0;

    // Saved at once, since building the strings below may change errno.
    const int err = errno;
    const std::string where = std::string(" in ") + function + ", '" + path + "'";
    switch (err)
    {
    // A missing path gets no log line: it is an ordinary answer, for instance when kivSaveFile
    // asks whether a new file exists.
    case ENOENT:
        return CHECK_NOT_EXAMINABLE;
    case EACCES:
        KivLogger::error("Access denied" + where);
        return CHECK_NOT_EXAMINABLE;
    case ENOTDIR:
        KivLogger::error("Invalid argument" + where);
        return CHECK_NOT_EXAMINABLE;
    case EINVAL:
        KivLogger::error("Error" + where);
        return CHECK_ERROR;
    case ELOOP:
    case ENAMETOOLONG:
        KivLogger::error("Path name too long" + where);
        return CHECK_NOT_EXAMINABLE;
    case ENOMEM:
    case EFAULT:
    case EOVERFLOW:
        KivLogger::error("Internal error" + where + " '" + errnoText(err) + "'");
        return CHECK_NOT_EXAMINABLE;
    default:
        KivLogger::critical("Unexpected error" + where);
        return CHECK_ERROR;
    }
}

/// The mode answers both checks give alike (step 5).
unsigned int commonModeAnswer(const struct stat& st, FileCheckMode mode)
{
    switch (mode)
    {
    case IS_EXECUTABLE:
        return (st.st_mode & S_IXUSR) ? 0 : CHECK_NOT_EXECUTABLE;
    case IS_READABLE:
        return (st.st_mode & S_IRUSR) ? 0 : CHECK_NOT_READABLE;
    case IS_GROUP_WRITABLE:
        return (st.st_mode & S_IWGRP) ? 0 : CHECK_NOT_WRITABLE;
    case IS_SETUID_ROOT:
        return ((st.st_mode & S_ISUID) && st.st_uid == 0) ? 0 : CHECK_NOT_SETUID_ROOT;
    // Reached for EXISTS and unknown values, where passing the earlier tests is all that is asked.
    default:
        return 0;
    }
}

} // namespace

// The order of tests decides the answer: first the path must be examinable, then it must be a
// regular file, and only then is the mode's own question asked. An empty directory asked for
// IS_NOT_EMPTY thus gives 0x002, not 0x004.
unsigned int checkFileAttributes(std::string path, FileCheckMode mode)
{
    struct stat st;
    const unsigned int statResult = statChecked(path, "checkFileAttributes", st);
    if (statResult != 0)
        return statResult;

    // Must come before the regular file test, which a directory would fail.
    if (mode == IS_DIRECTORY)
        return (st.st_mode & S_IFDIR) ? 0 : CHECK_NOT_DIRECTORY;
    if (!S_ISREG(st.st_mode))
        return CHECK_NOT_REGULAR;

    switch (mode)
    {
    case IS_NOT_EMPTY:
        return st.st_size == 0 ? CHECK_EMPTY : 0;
    case IS_WRITABLE:
    {
        // Appending is used for the trial because it does not truncate, so the content survives
        // the check.
        if (!(st.st_mode & S_IWUSR))
            return CHECK_NOT_WRITABLE;
        // The bit alone is not enough: the file must really open for appending,
        // and not through a symbolic link.
        FILE* file = kivOpenFile(path, OPEN_APPEND, true, false, false);
        if (file == nullptr)
            return CHECK_NOT_WRITABLE;
        std::fclose(file);
        return 0;
    }
    default:
        return commonModeAnswer(st, mode);
    }
}

// Here the directory test comes before every mode, so IS_DIRECTORY needs no case of its own and
// ends in the default branch with 0.
unsigned int checkDirAttributes(std::string path, FileCheckMode mode)
{
    struct stat st;
    const unsigned int statResult = statChecked(path, "checkDirAttributes", st);
    if (statResult != 0)
        return statResult;

    if (!(st.st_mode & S_IFDIR))
        return CHECK_NOT_DIRECTORY;

    switch (mode)
    {
    case IS_NOT_EMPTY:
        KivLogger::critical("IS_NOT_EMPTY is not implemented for directories");
        return CHECK_NOT_DIRECTORY;
    case IS_WRITABLE:
        return (st.st_mode & S_IWUSR) ? 0 : CHECK_NOT_WRITABLE;
    default:
        return commonModeAnswer(st, mode);
    }
}

// The type is tested with fstat on the open descriptor, not on the path beforehand, so the file
// examined is the very file returned, even if the path is replaced meanwhile. Each way out after a
// successful open either returns the descriptor or closes it.
int kivOpenFd(std::string path, FileOpenMode mode, std::string& modeText, bool binary, bool pipe, bool allowSymlink)
{
    int flags = O_RDONLY;
    switch (mode)
    {
    case OPEN_READ:
        flags = O_RDONLY;
        modeText = binary ? "rb" : "r";
        break;
    case OPEN_WRITE:
        // For a pipe nothing is created: with O_CREAT a missing FIFO would be replaced by a new
        // regular file.
        flags = pipe ? O_WRONLY : (O_WRONLY | O_CREAT | O_TRUNC);
        modeText = binary ? "wb" : "w";
        break;
    case OPEN_APPEND:
        flags = O_WRONLY | O_APPEND | O_CREAT;
        modeText = binary ? "ab" : "a";
        break;
    // An unknown mode opens for reading and leaves modeText alone; kivOpenFile recognizes the case
    // by its empty text.
    default:
        break;
    }
    // O_NOFOLLOW concerns the last component only; links among the parent directories are still
    // followed.
    if (!allowSymlink)
        flags |= O_NOFOLLOW;
    // A FIFO where a regular file is expected would block a plain open until a
    // peer appears; open without blocking, test the type, then restore blocking.
    if (!pipe)
        flags |= O_NONBLOCK;

    // The permission argument matters only when the file is created: read and write for the owner,
    // less what the umask removes.
    const int fd = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0)
    {
        const int err = errno;
        // With O_NOFOLLOW, ELOOP is how open reports a link as the last component. Other failures
        // on a pipe are left without a log line.
        if (err == ELOOP)
            KivLogger::critical("Found unexpected symlink at '" + path + "', refusing to open file");
        else if (!pipe)
            KivLogger::error("Can't open file '" + path + "', '" + errnoText(err) + "'");
        return -1;
    }

    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        KivLogger::critical("Can't retrieve stat information for '" + path + "', refusing to open file");
        ::close(fd);
        return -1;
    }

    // A pipe was opened without O_NONBLOCK, so it already blocks and can be returned as it is.
    if (pipe)
    {
        if (S_ISFIFO(st.st_mode))
            return fd;
        KivLogger::critical("File to open '" + path + "' is not pointing to fifo/pipe, refusing to open");
        ::close(fd);
        return -1;
    }

    const char* refusal = nullptr;
    if (S_ISFIFO(st.st_mode))
        refusal = "' points to fifo/pipe, refusing to open";
    else if (S_ISCHR(st.st_mode))
        refusal = "' points to character device, refusing to open";
    else if (S_ISDIR(st.st_mode))
        refusal = "' points to directory, can't open";
    else if (S_ISBLK(st.st_mode))
        refusal = "' points to block device, refusing to open";
    else if (S_ISSOCK(st.st_mode))
        refusal = "' points to socket, refusing to open";
    if (refusal != nullptr)
    {
        KivLogger::critical("File to open '" + path + refusal);
        ::close(fd);
        return -1;
    }

    // Only O_NONBLOCK is taken out of the current flags, so O_APPEND stays set for an appending
    // open.
    const int current = ::fcntl(fd, F_GETFL);
    if (current == -1 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) == -1)
    {
        KivLogger::error("Can't open file '" + path + "', '" + errnoText(errno) + "'");
        ::close(fd);
        return -1;
    }
    return fd;
}

FILE* kivOpenFile(std::string path, FileOpenMode mode, bool binary, bool pipe, bool allowSymlink)
{
    std::string modeText;
    const int fd = kivOpenFd(path, mode, modeText, binary, pipe, allowSymlink);
    if (fd < 0)
        return nullptr;

    // No case in kivOpenFd set the text, so there is no mode to give fdopen.
    if (modeText.empty())
    {
        KivLogger::critical("Undefined open mode, refusing to open fd, '" + errnoText(errno) + "'");
        ::close(fd);
        return nullptr;
    }

    // From here the stream owns the descriptor and fclose closes both; if fdopen fails, the
    // descriptor is still ours to close.
    FILE* file = ::fdopen(fd, modeText.c_str());
    if (file == nullptr)
    {
        const int err = errno;
        KivLogger::error("Can't reopen file '" + path + "', mode '" + modeText + "', '" + errnoText(err) + "'");
        ::close(fd);
        return nullptr;
    }
    if (pipe && mode == OPEN_WRITE)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Each refusal before the open leaves the disk untouched. The message is cleared first, so on
// result 0 it is either empty or the overwrite notice; callers must judge success by the result,
// not by the message.
unsigned int kivSaveFile(std::string dir, std::string name, unsigned char* data, unsigned int size,
                         std::string& message)
{
    message.clear();
    if (data == nullptr)
    {
        message = "File buffer is null";
        return CHECK_ERROR;
    }
    if (size == 0)
    {
        message = "File size is zero";
        return CHECK_ERROR;
    }
    if (checkFileAttributes(dir, IS_DIRECTORY) != 0)
    {
        message = "Directory " + dir + " doesn't exists";
        return SAVE_NO_DIR;
    }
    if (checkDirAttributes(dir, IS_WRITABLE) != 0)
    {
        message = "Directory " + dir + " is not writable";
        return SAVE_DIR_NOT_WRITABLE;
    }

    const std::string fullPath = Poco::Path(dir + "/" + name).toString();
    // Only a regular file passes this test. If the name belongs to a directory, the block is
    // skipped and the open below fails instead, giving 0x1000.
    if (checkFileAttributes(fullPath, EXISTS) == 0)
    {
        if (checkFileAttributes(fullPath, IS_WRITABLE) != 0)
        {
            message = "File " + fullPath + " exists and can't be overwritten";
            return CHECK_NOT_WRITABLE;
        }
        message = "Overwritting file " + fullPath;
    }

    FILE* file = kivOpenFile(fullPath, OPEN_WRITE, true, false, false);
    if (file == nullptr)
    {
        message = "Can't open file to write";
        return SAVE_WRITE_FAILED;
    }
    // fwrite may leave data in the stream's buffer, so a full disk can show up only when fclose
    // flushes it. The file is therefore closed before the outcome is judged, and both results
    // count.
    const std::size_t written = std::fwrite(data, 1, size, file);
    const bool closed = std::fclose(file) == 0;
    if (written < size || !closed)
    {
        message = "Can't write file";
        return SAVE_WRITE_FAILED;
    }
    return 0;
}

} // namespace kiv
