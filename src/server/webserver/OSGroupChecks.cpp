/*
 * Answers rights questions by reading accounts, groups and file information again at each call;
 * what is kept between calls only decides whether a line is logged. The way into the configuration
 * right is userInKivWheelGroup, which compares the groups of folder and file first and asks
 * userInGroup only when they agree, so a failure on the way ends in a refusal. changeLogFileGroup
 * differs from the rest in that it acts: it changes the log files and can turn the log viewer off.
 */
#include "OSGroupChecks.h"

#include "KivAccount.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"

#include <Poco/Path.h>

#include <atomic>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv {

const char* const kKivWheelGroup = "tdx-wheel";

namespace {

// Only steer logging; guarded so that concurrent callers never race.
std::mutex s_rememberedMutex;
// One name for each outcome, so that repeated checks of the same user log once. With alice
// allowed, bob refused and alice allowed again, the third check finds alice still remembered and
// stays silent.
std::string s_lastUserAllowed;
std::string s_lastUserDisallowed;
// Set by the first failed stat, of the file or of the folder, and not cleared again, so one such
// error is logged per process.
std::atomic<bool> s_warned{false};
std::atomic<bool> s_logged{false};

// Room in the array of userInGroup, whichever call fills it, and the bound to which count is cut
// before the array is read.
constexpr int kMaxGroups = 17;

// Lines of this file belong to ADVSET: lifted to information with the
// component prefix when its debug or trace bit is set.
void advsetError(const std::string& text)
{
    if (compDebugLifted(KIV_COMP_ADVSET) || compTraceLifted(KIV_COMP_ADVSET))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_ADVSET, compTraceLifted(KIV_COMP_ADVSET)) + ":" +
                               text);
    else
        KivLogger::error(text);
}

std::string configFolder(const std::string& file)
{
    return Poco::Path(file).parent().toString();
}

} // namespace

bool isOSAccount(std::string user)
{
    return lookUpAccount(user).outcome != AccountLookup::Outcome::NoSuchUser;
}

bool userInGroup(std::string user, std::string group)
{
    gid_t groups[kMaxGroups];
    int count = 0;
    const AccountLookup lookup = lookUpAccount(user);
    if (lookup.found())
    {
        // getgrouplist takes count as the room in the array and overwrites it with the number of
        // groups, so it must be set before the call. The account's gid is passed in because the
        // call adds it to the list; that is how the primary group comes to be included.
        count = kMaxGroups;
        // A user in more groups than there is room for gets -1 on Linux with
        // count set to the full number; the first 17 are filled all the same.
        if (getgrouplist(user.c_str(), lookup.account.gid, groups, &count) < 0)
            count = kMaxGroups;
        // Keeps the loop below inside the array, whatever number the call left in count.
        if (count > kMaxGroups)
            count = kMaxGroups;
        if (count < 1)
            return false;
    }
    else
    {
        // Returns the number of groups stored, 0 for none, or -1 on failure; the last two both
        // answer false.
        count = getgroups(kMaxGroups, groups);
        if (count < 1)
            return false;
    }
    // Holds the strings of one group entry at a time. A group whose entry does not fit, cannot be
    // read or does not exist is passed over, and the search goes on with the next id.
    std::vector<char> groupBuffer(16384);
    for (int i = 0; i < count; ++i)
    {
        struct group grp;
        struct group* found = nullptr;
        if (getgrgid_r(groups[i], &grp, groupBuffer.data(), groupBuffer.size(), &found) != 0 || !found)
            continue;
        // gr_name points into groupBuffer, which the next round overwrites, so the name has to be
        // compared here.
        if (group == found->gr_name)
            return true;
    }
    return false;
}

bool userInKivWheelGroup(std::string user)
{
    const std::string file = KivBaseConfig::xmlConfigName();
    struct stat fileInfo;
    if (::stat(file.c_str(), &fileInfo) != 0)
    {
        if (!s_warned.exchange(true))
            advsetError("Can't get file info for '" + file + "'");
        return false;
    }
    KIV_COMP_TRACE(KIV_COMP_ADVSET, "Config file's group: " + std::to_string(fileInfo.st_gid));
    const std::string folder = configFolder(file);
    struct stat folderInfo;
    if (::stat(folder.c_str(), &folderInfo) != 0)
    {
        if (!s_warned.exchange(true))
            advsetError("Can't get dir info for '" + folder + "'");
        return false;
    }
    KIV_COMP_TRACE(KIV_COMP_ADVSET, "Config dir's group: " + std::to_string(folderInfo.st_gid));
    // Both must carry the same group id before membership counts at all: with the folder at 1001
    // and the file at 0 the answer is false even for a member of the group.
    if (folderInfo.st_gid != fileInfo.st_gid)
    {
        advsetError("Config dir's group: " + std::to_string(folderInfo.st_gid) +
                    ", config file's group: " + std::to_string(fileInfo.st_gid));
        advsetError("Different groups for directory '" + folder + "' and config file '" + file +
                    "'.  Disabling write access.");
        return false;
    }
    const bool allowed = userInGroup(user, kKivWheelGroup);
    bool log = false;
    {
        // The lock covers only the comparison and the update; the line itself is written after it
        // is released, so that logging does not hold up other callers.
        std::lock_guard<std::mutex> lock(s_rememberedMutex);
        std::string& last = allowed ? s_lastUserAllowed : s_lastUserDisallowed;
        if (user != last)
        {
            last = user;
            log = true;
        }
    }
    if (log)
    {
        if (allowed)
            KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Local user '" + user + "' is allowed to modify config file");
        else
            KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Local user '" + user + "' is not allowed to modify config file");
    }
    return allowed;
}

bool processCanUpdateConfFile()
{
    const std::string folder = configFolder(KivBaseConfig::xmlConfigName());
    // checkDirAttributes answers 0 when the attribute holds, so either of the two bits is enough.
    const bool writable =
        checkDirAttributes(folder, IS_GROUP_WRITABLE) == 0 || checkDirAttributes(folder, IS_WRITABLE) == 0;
    if (!writable && !s_logged.load())
        KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Config dir '" + folder + "' can't be written to");
    s_logged.store(!writable);
    return writable;
}

bool processCanReadLogFiles()
{
    const std::string path = KivLogger::getLogFilePath();
    const bool readable = checkFileAttributes(path, IS_READABLE) == 0;
    if (!readable && !s_logged.load())
        KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Can't access log files at " + path);
    s_logged.store(!readable);
    return readable;
}

bool processInKivWheelGroup()
{
    return true;
}

void changeLogFileGroup()
{
    struct group grp;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // getgrnam_r returns 0 for an unknown group as well and then leaves found null, so both
    // results have to be tested.
    const bool haveGroup =
        getgrnam_r(kKivWheelGroup, &grp, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    const std::string paths[2] = {KivLogger::getLogFilePath(), KivLogger::getServiceLogFilePath()};
    // The loop runs even without the group, because a missing server log (index 0) must still
    // switch the log viewer off; a missing service log (index 1) only gives a debug line.
    for (int i = 0; i < 2; ++i)
    {
        const std::string& path = paths[i];
        if (checkFileAttributes(path, EXISTS) != 0)
        {
            if (i == 0)
            {
                advsetError("Can't find log file " + path);
                s_logViewerEnabled.set(false);
            }
            else
                KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Can't find service log file " + path);
            continue;
        }
        if (!haveGroup)
            continue;
        std::string modeText;
        const int fd = kivOpenFd(path, OPEN_APPEND, modeText, false, false, false);
        if (fd < 0)
        {
            advsetError("Can't change group on " + path);
            continue;
        }
        // Works on the opened descriptor, so the change lands on the file that was opened even if
        // the path is renamed in between. Owner 0 is root.
        if (fchown(fd, 0, found->gr_gid) != 0)
            advsetError("Can't change group on " + path);
        close(fd);
    }
}

} // namespace kiv
