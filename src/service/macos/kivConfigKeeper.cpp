/*
 * Guards the server's start against a configuration file it exits on. noteStart reads the file
 * before a start, startServed turns that reading into the last good copy, and startFailed puts the
 * copy back after exit code 77 or 78. If the restored copy fails in the same way, the replaced
 * file returns and restores stay blocked until a start serves. The flags m_restored and
 * m_restoresBlocked carry this from one start to the next, so the calls must follow the course of
 * each start. File contents pass through readKeptFile and writeKeptFile, which hand failures back
 * as text for the log.
 */
#include "kivConfigKeeper.h"

#include "kivGlobals.h"
#include "kivMacOSSupport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Far above any configuration file; a bigger one is not copied.
const off_t kMaxConfigBytes = 4 * 1024 * 1024;

// Missing is kept apart from Failed because a restore may go ahead without a current file, while a
// link or an unreadable file stops it.
enum class ReadResult
{
    Read,
    Missing,
    Link,
    Failed
};

std::string errorText(int error)
{
    return std::strerror(error);
}

// Fills file only on Read; after the other results it is an absent KeptFile, so a caller that
// ignores the result can still test present. error is set for Failed alone.
ReadResult readKeptFile(const std::string& path, KeptFile& file, std::string& error)
{
    file = KeptFile();
    // Not through a link, and no wait on a pipe put in the file's place.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        const int code = errno;
        if (code == ENOENT)
            return ReadResult::Missing;
        // With O_NOFOLLOW, open reports a link as the last part of the path with ELOOP.
        if (code == ELOOP)
            return ReadResult::Link;
        error = errorText(code);
        return ReadResult::Failed;
    }
    struct stat info;
    ReadResult result = ReadResult::Read;
    if (fstat(fd, &info) != 0)
    {
        error = errorText(errno);
        result = ReadResult::Failed;
    }
    else if (!S_ISREG(info.st_mode))
    {
        error = "not a regular file";
        result = ReadResult::Failed;
    }
    else if (info.st_size > kMaxConfigBytes)
    {
        error = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        result = ReadResult::Failed;
    }
    char buffer[65536];
    while (result == ReadResult::Read)
    {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = errorText(errno);
            result = ReadResult::Failed;
        }
        else if (got == 0)
        {
            break;
        }
        else
        {
            file.content.append(buffer, static_cast<size_t>(got));
            // The file can grow after fstat, so the limit also applies to the bytes really read:
            // 4194304 pass, 4194305 end the loop with Failed.
            if (file.content.size() > static_cast<size_t>(kMaxConfigBytes))
            {
                error = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
                result = ReadResult::Failed;
            }
        }
    }
    close(fd);
    if (result != ReadResult::Read)
    {
        file = KeptFile();
        return result;
    }
    file.present = true;
    // Owner and mode come from the descriptor that was read, so they belong to this content even
    // if the path was replaced meanwhile. The mask drops the file type and the set-id and sticky
    // bits: 0100640 becomes 0640.
    file.uid = info.st_uid;
    file.gid = info.st_gid;
    file.mode = info.st_mode & 0777;
    return result;
}

// Writes the file's content with its owner and permission bits through
// "<path>.new" and a rename, so that nobody sees a partial file and no link
// at either name is followed. The temporary file is private until it is
// complete.
bool writeKeptFile(const std::string& path, const KeptFile& file, std::string& error)
{
    const std::string temporary = path + ".new";
    // A temporary file left by an interrupted write would make the O_EXCL open below fail with
    // EEXIST, so it goes first; finding none is the normal case.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
    {
        error = temporary + ": " + errorText(errno);
        return false;
    }
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = temporary + ": " + errorText(errno);
        return false;
    }
    bool ok = true;
    struct stat info;
    // Changing the owner needs root; one that is already right needs nothing.
    if (fstat(fd, &info) != 0 ||
        ((info.st_uid != file.uid || info.st_gid != file.gid) && fchown(fd, file.uid, file.gid) != 0) ||
        fchmod(fd, file.mode & 0777) != 0)
    {
        error = temporary + ": " + errorText(errno);
        ok = false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked for, so done advances by the count taken: of 100000
    // bytes, a first write of 65536 leaves 34464 for the next round.
    while (ok && done < file.content.size())
    {
        const ssize_t put = write(fd, file.content.data() + done, file.content.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
        {
            // A write of 0 bytes sets no errno, so EIO is reported for it and the loop ends
            // instead of spinning.
            error = temporary + ": " + errorText(put < 0 ? errno : EIO);
            ok = false;
            break;
        }
        done += static_cast<size_t>(put);
    }
    // Flushing comes before the rename, so a write error that shows up late still stops the
    // replacement while path holds the old file.
    if (ok && fsync(fd) != 0)
    {
        error = temporary + ": " + errorText(errno);
        ok = false;
    }
    // close runs whether or not ok holds; its error counts only when no earlier one is already
    // stored.
    if (close(fd) != 0 && ok)
    {
        error = temporary + ": " + errorText(errno);
        ok = false;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0)
    {
        error = path + ": " + errorText(errno);
        ok = false;
    }
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

// Reads the configuration file for a restore: false, logged, when it is a
// link or cannot be read (a missing file is read as absent).
bool readForRestore(const std::string& path, KeptFile& file)
{
    std::string error;
    const ReadResult result = readKeptFile(path, file, error);
    if (result == ReadResult::Link)
    {
        logMsg(KIV_LOG_WARNING, "The configuration file %s is a link: it is not put back\n", path.c_str());
        return false;
    }
    if (result == ReadResult::Failed)
    {
        logMsg(KIV_LOG_WARNING, "Can't read the configuration file %s (%s): it is not put back\n", path.c_str(),
               error.c_str());
        return false;
    }
    return true;
}

// startFailed lets only 77 and 78 through, so the second text stands for 78. Another accepted code
// would need its own text here.
const char* exitReason(int exitCode)
{
    return exitCode == 77 ? "its port is in use" : "its configuration was refused";
}

// "." and ".." taken out of a path without looking at the file system, as
// the server's own path handling does.
std::string lexicallyNormal(const std::string& path)
{
    // The kept parts form a stack that ".." pops, and ".." at the root changes nothing.
    // "/App/MacOS/../Resources/" leaves App and Resources and gives "/App/Resources". The result
    // starts with a slash even for a relative path, so callers make the path absolute first.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size())
    {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(at, next - at);
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
        {
            parts.push_back(part);
        }
        at = next + 1;
    }
    std::string result;
    for (const std::string& part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

} // namespace

ConfigurationKeeper::ConfigurationKeeper(std::string configFile) : m_configFile(std::move(configFile))
{
    // A copy from an earlier supervisor still tells what served last.
    std::string error;
    // The result is ignored on purpose: without a readable copy m_lastGood stays absent, and
    // restore declines until a start has served.
    readKeptFile(copyFile(), m_lastGood, error);
}

std::string ConfigurationKeeper::configFileOf(const std::string& program)
{
    // A program name without a slash says nothing about its folder, so this process's own
    // executable is used instead.
    std::string path = program.find('/') == std::string::npos ? applicationExecutable() : program;
    if (path.empty() || path[0] != '/')
    {
        char folder[PATH_MAX];
        if (getcwd(folder, sizeof folder) != nullptr)
            path = std::string(folder) + "/" + path;
    }
    path = lexicallyNormal(path);
    const std::string::size_type slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    // For "/X.app/Contents/MacOS/srv" the name is "srv" and the folder "/X.app/Contents", which
    // gives "/X.app/Contents/Resources/srv.xml". A folder of "/" is emptied below so that the
    // result does not begin with two slashes.
    const std::string folder = lexicallyNormal(path.substr(0, slash) + "/..");
    return (folder == "/" ? std::string() : folder) + "/Resources/" + name + ".xml";
}

// Must run before the server is started, since startServed compares against this reading. A
// missing file is not logged; like a link or a failed read it leaves m_started absent, and no copy
// is made.
void ConfigurationKeeper::noteStart()
{
    std::string error;
    const ReadResult result = readKeptFile(m_configFile, m_started, error);
    if (result == ReadResult::Link)
        logMsg(KIV_LOG_DEBUG, "The configuration file %s is a link: no copy of it is kept\n", m_configFile.c_str());
    else if (result == ReadResult::Failed)
        logMsg(KIV_LOG_WARNING, "Can't read the configuration file %s (%s): no copy of it is kept\n",
               m_configFile.c_str(), error.c_str());
}

void ConfigurationKeeper::startServed()
{
    // The flags are cleared before the early returns: a start that served ends the restore cycle
    // even when no copy can be kept.
    m_restored = false;
    m_restoresBlocked = false;
    if (!m_started.present)
        return;
    // Read before the start, the file must still be the same now: had it
    // changed meanwhile, which of the two the server read is unknown.
    KeptFile now;
    std::string error;
    if (readKeptFile(m_configFile, now, error) != ReadResult::Read || now.content != m_started.content)
    {
        logMsg(KIV_LOG_NOTICE, "The configuration file changed while the server started: no copy of it is kept\n");
        return;
    }
    // An unchanged file is not written again; a change of owner or mode alone does renew the copy.
    if (m_lastGood.present && m_lastGood.content == m_started.content && m_lastGood.uid == m_started.uid &&
        m_lastGood.gid == m_started.gid && m_lastGood.mode == m_started.mode)
        return;
    if (!writeKeptFile(copyFile(), m_started, error))
    {
        logMsg(KIV_LOG_WARNING, "Can't keep a copy of the configuration file (%s)\n", error.c_str());
        return;
    }
    // Set only after the write succeeded, so memory and disk agree; after a failure both still
    // hold the earlier copy.
    m_lastGood = m_started;
    logMsg(KIV_LOG_DEBUG, "The server serves: its configuration file is kept as %s\n", copyFile().c_str());
}

// With exit code 78 each time, successive calls give Restored, Undone and then None until
// startServed. Other codes leave the flags alone, so a restore still awaiting its verdict is
// judged by the next 77 or 78.
ConfigurationKeeper::Outcome ConfigurationKeeper::startFailed(int exitCode)
{
    if (exitCode != 77 && exitCode != 78)
        return Outcome::None;
    if (m_restored)
    {
        undoRestore(exitCode);
        return Outcome::Undone;
    }
    if (m_restoresBlocked)
        return Outcome::None;
    return restore(exitCode) ? Outcome::Restored : Outcome::None;
}

bool ConfigurationKeeper::restore(int exitCode)
{
    if (!m_lastGood.present)
    {
        logMsg(KIV_LOG_NOTICE, "No configuration file of a start that served is kept yet: nothing to put back\n");
        return false;
    }
    KeptFile current;
    if (!readForRestore(m_configFile, current))
        return false;
    // Putting back identical content could not change the outcome. Owner and mode are not compared
    // here.
    if (current.present && current.content == m_lastGood.content)
    {
        logMsg(KIV_LOG_NOTICE,
               "The configuration file is the one the last start that served used: the cause lies elsewhere\n");
        return false;
    }
    std::string error;
    // The refused file is kept before it is replaced: nothing of it is lost.
    if (current.present && !writeKeptFile(failedFile(), current, error))
    {
        logMsg(KIV_LOG_WARNING, "Can't keep the refused configuration file (%s): it is not replaced\n",
               error.c_str());
        return false;
    }
    if (!writeKeptFile(m_configFile, m_lastGood, error))
    {
        logMsg(KIV_LOG_WARNING, "Can't put back the configuration file of the last start that served (%s)\n",
               error.c_str());
        return false;
    }
    // m_refused may be absent; undoRestore then removes the restored file instead of writing one
    // back.
    m_refused = current;
    m_restored = true;
    if (current.present)
        logMsg(KIV_LOG_WARNING,
               "Server ended with '%d' before it served (%s): put back %s from %s, the file of the last start that "
               "served; the file it could not start with is kept as %s\n",
               exitCode, exitReason(exitCode), m_configFile.c_str(), copyFile().c_str(), failedFile().c_str());
    else
        logMsg(KIV_LOG_WARNING,
               "Server ended with '%d' before it served (%s) without a configuration file: put back %s from %s, the "
               "file of the last start that served\n",
               exitCode, exitReason(exitCode), m_configFile.c_str(), copyFile().c_str());
    return true;
}

void ConfigurationKeeper::undoRestore(int exitCode)
{
    // Both flags change before the checks below, so an early return also prevents a second
    // restore.
    m_restored = false;
    m_restoresBlocked = true;
    // The copy did not help, so the file was not the cause: the
    // administrator's file comes back as it was.
    std::string error;
    KeptFile current;
    if (!readForRestore(m_configFile, current))
        return;
    // A file edited since the restore is newer than both kept versions and must not be
    // overwritten. A file that has disappeared does not count as edited.
    if (current.present && current.content != m_lastGood.content)
    {
        logMsg(KIV_LOG_WARNING,
               "Server ended with '%d' before it served on the configuration file put back, which has changed since: "
               "it stays; no further restore until a start serves\n",
               exitCode);
        return;
    }
    bool ok = true;
    if (m_refused.present)
        ok = writeKeptFile(m_configFile, m_refused, error);
    else if (unlink(m_configFile.c_str()) != 0 && errno != ENOENT)
        error = m_configFile + ": " + errorText(errno);
    // The unlink branch reports its failure through error alone, so ok is not enough here.
    if (!ok || !error.empty())
    {
        logMsg(KIV_LOG_WARNING, "Can't put back the configuration file the restore replaced (%s)\n", error.c_str());
        return;
    }
    // The ".failed" copy goes only after its content is back under the configuration file's name.
    if (m_refused.present)
        unlink(failedFile().c_str());
    logMsg(KIV_LOG_WARNING,
           "Server ended with '%d' before it served (%s) on the configuration file of the last start that served "
           "too: the file it replaced is back in %s as it was; no further restore until a start serves\n",
           exitCode, exitReason(exitCode), m_configFile.c_str());
}
