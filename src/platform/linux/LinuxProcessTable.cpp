/*
 * Builds process entries from the files and links under /proc, reading them afresh on each call. A
 * snapshot walks the directory, keeps the names that are process ids and fills each record through
 * the same readers that serve the single queries. The text parsers are static and need no live
 * process. A process may end between two reads, so a failed read counts against that process alone
 * and does not fail the snapshot.
 */
#include "LinuxProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {

const char kDeleted[] = " (deleted)";

// Takes a name only if all of it is a decimal pid: "self" fails at its first character, "12a" at
// the end check, and a value above 0x7fffffff would not fit the int.
bool parsePid(const char* name, int& pid)
{
    if (name[0] < '1' || name[0] > '9')
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would reject a good name.
    errno = 0;
    const long value = std::strtol(name, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > 0x7fffffffL)
        return false;
    pid = static_cast<int>(value);
    return true;
}

// Reads to end of file instead of asking for the size, which /proc gives as 0 for such files.
// After a read error text may hold a part of the content.
bool readSmallFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    text.clear();
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ::close(fd);
            return got == 0;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

std::unique_ptr<ProcessTable> ProcessTable::create()
{
    return std::make_unique<LinuxProcessTable>();
}

std::string LinuxProcessTable::stripDeleted(const std::string& linkTarget)
{
    const size_t markLength = sizeof kDeleted - 1;
    // "/bin/a (deleted)" has 16 characters and the mark 10, so the first 6 remain. A target that
    // is nothing but the mark is kept whole.
    if (linkTarget.size() > markLength && linkTarget.compare(linkTarget.size() - markLength, markLength, kDeleted) == 0)
        return linkTarget.substr(0, linkTarget.size() - markLength);
    return linkTarget;
}

int LinuxProcessTable::parentPidFromStat(const std::string& statText)
{
    // The command name in parentheses may itself hold ')' and blanks; the
    // fields that follow start after the last ')'.
    const size_t close = statText.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int parent = -1;
    // For "7 (a) b) S 1 20" the scan starts at " S 1 20" and yields state S and parent 1.
    if (std::sscanf(statText.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

std::string LinuxProcessTable::executablePath(int pid) const
{
    if (pid <= 0)
        return std::string();
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no NUL and does not report truncation, so a completely filled buffer may hold
    // a cut path and counts as unavailable.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target)
        return std::string();
    return stripDeleted(std::string(target, static_cast<size_t>(length)));
}

int LinuxProcessTable::parentPid(int pid) const
{
    if (pid <= 0)
        return -1;
    std::string text;
    if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", text))
        return -1;
    return parentPidFromStat(text);
}

bool LinuxProcessTable::infoFromStatus(const std::string& statusText, ProcessEntry& entry)
{
    int parent = -1;
    int uid = -1;
    int gid = -1;
    // One flag for each required line. In "Uid: 1000 0 0 0" the %*d skips the real id 1000 and uid
    // becomes 0.
    bool seen[3] = {false, false, false};
    size_t start = 0;
    while (start < statusText.size())
    {
        size_t end = statusText.find('\n', start);
        if (end == std::string::npos)
            end = statusText.size();
        const std::string line = statusText.substr(start, end - start);
        start = end + 1;
        // "Uid:" and "Gid:" list real, effective, saved and file ids; the
        // effective one is what the process acts as.
        if (line.compare(0, 5, "PPid:") == 0)
            seen[0] = std::sscanf(line.c_str() + 5, "%d", &parent) == 1;
        else if (line.compare(0, 4, "Uid:") == 0)
            seen[1] = std::sscanf(line.c_str() + 4, "%*d %d", &uid) == 1;
        else if (line.compare(0, 4, "Gid:") == 0)
            seen[2] = std::sscanf(line.c_str() + 4, "%*d %d", &gid) == 1;
    }
    if (!seen[0] || !seen[1] || !seen[2])
        return false;
    // Written only after all three values were found, so a failure leaves the caller's entry as it
    // was.
    entry.parentPid = parent;
    entry.uid = uid;
    entry.gid = gid;
    return true;
}

bool LinuxProcessTable::processInfo(int pid, ProcessEntry& entry) const
{
    if (pid <= 0)
        return false;
    std::string text;
    if (!readSmallFile("/proc/" + std::to_string(pid) + "/status", text))
        return false;
    return infoFromStatus(text, entry);
}

std::string LinuxProcessTable::argumentArea(int pid) const
{
    if (pid <= 0)
        return std::string();
    std::string text;
    if (!readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", text))
        return std::string();
    return text;
}

int LinuxProcessTable::snapshot(std::vector<ProcessEntry>& entries) const
{
    entries.clear();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return errno != 0 ? errno : EIO;
    for (;;)
    {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset before each call because the reads further down may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
        {
            // Saved first, since closedir may change errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
            {
                entries.clear();
                return error;
            }
            return 0;
        }
        int pid = 0;
        if (!parsePid(entry->d_name, pid))
            continue;
        ProcessEntry record;
        record.pid = pid;
        // A process that ended since the directory was read is no longer in the table.
        if (!processInfo(pid, record))
            continue;
        // An empty path does not drop the record; kernel threads, for one, have no executable to
        // name.
        record.executablePath = executablePath(pid);
        entries.push_back(std::move(record));
    }
}

} // namespace kiv
