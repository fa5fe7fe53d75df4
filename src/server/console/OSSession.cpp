/*
 * Finds out who is logged in at the Mac's console, keeps the answer for the getters, and offers
 * helpers that act for that user. getCurrentConsoleUserName reads the system's record through a
 * replaceable source; checkCurrentSessionState turns the result into the cached names, user id and
 * login-session flag. The getters read that cache and trigger a read of their own only before the
 * first check. Further down, a notifier program is started for the user and reaped by a watcher
 * thread, with one lock guarding its pid and generation.
 */
#include "OSSession.h"

#include "ConsoleUser.h"
#include "KivAccount.h"
#include "KivCompToken.h"
#include "KivExecuteCmd.h"
#include "KivExternalCmd.h"
#include "KivLogger.h"
#include "KivMutex.h"
#include "KivOSCmd.h"
#include "KivProcess.h"

#include <Poco/Environment.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
// Set to 1 when the store cannot be opened and to 2 when the record cannot be read. Other
// outcomes, including nobody at the console, leave the old value in place.
int g_macUserSessionErrno = 0;
}

namespace {

// Set by the first refresh; getters refresh once on their own while clear.
std::atomic<bool> s_bInitialCheckDone{false};

// Set by this thread's last console-user read when the record could not be
// read for now (no file descriptor left): nobody logged in or out.
thread_local bool t_consoleNotNow = false;
// The warning about it is written once until a read succeeds again.
std::atomic<bool> s_notNowLogged{false};

std::mutex s_sourceMutex;
std::unique_ptr<kiv::ConsoleUser> s_source;

// Creates the default source on the first read unless one was set before. The lock is held across
// the read, so that setConsoleUserSource cannot destroy a source in use.
int readConsoleRecord(kiv::ConsoleUserRecord& record)
{
    std::lock_guard<std::mutex> lock(s_sourceMutex);
    if (!s_source)
        s_source = kiv::ConsoleUser::create();
    return s_source->read(record);
}

// These names stand for a console at which nobody is logged in, as an empty one does.
bool nobodyName(const std::string& name)
{
    return name.empty() || name == "root" || name == "loginwindow";
}

// Cuts by bytes and always ends the text within the buffer: "admin" in a buffer of 4 becomes
// "adm". A null or empty buffer is left alone.
void copyCut(char* buffer, int size, const std::string& text)
{
    if (!buffer || size <= 0)
        return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

// Returns 1 only for a logged-in user with a non-zero id. The outputs are cleared first, so every
// early return leaves empty texts and an id of 0. The caller must supply a userName buffer,
// because the name checked further down is read back from it.
extern "C" int getCurrentConsoleUserName(char* userName, int userNameSize, char* accountName, int accountNameSize,
                                         int* userID)
{
    if (userName && userNameSize > 0)
        userName[0] = '\0';
    if (accountName && accountNameSize > 0)
        accountName[0] = '\0';
    if (userID)
        *userID = 0;

    kiv::ConsoleUserRecord record;
    const int result = readConsoleRecord(record);
    // Set on every call, so that checkCurrentSessionState, running on the same thread, can tell a
    // failed read from an empty console.
    t_consoleNotNow = result == kiv::ConsoleUser::NOT_NOW;
    if (result == kiv::ConsoleUser::STORE_UNAVAILABLE)
    {
        std::fputs("Can't open store\n", stdout);
        std::fflush(stdout);
        g_macUserSessionErrno = 1;
        return 0;
    }
    if (result != kiv::ConsoleUser::OK)
    {
        std::fputs("Can't open State:/Users/ConsoleUser", stdout);
        std::fflush(stdout);
        g_macUserSessionErrno = 2;
        return 0;
    }
    // This name only decides whether anybody is there; the names handed out come from the session
    // marked as being on the console.
    const std::string name = record.hasName ? record.name.substr(0, 511) : std::string();
    if (nobodyName(name))
        return 0;
    if (!record.hasSessionInfo)
        return 0;
    const auto console = std::find_if(record.sessions.begin(), record.sessions.end(),
                                      [](const kiv::ConsoleSessionInfo& s) { return s.onConsole; });
    if (console == record.sessions.end())
        return 0;
    std::string user;
    if (console->hasUserName)
    {
        copyCut(userName, userNameSize, console->userName);
        user = userName ? std::string(userName) : std::string();
    }
    if (nobodyName(user))
        return 0;
    if (console->hasLongUserName)
        copyCut(accountName, accountNameSize, console->longUserName);
    int uid = 0;
    if (console->hasUserID)
        uid = console->userID;
    else
    {
        // A session record without an id falls back to the account database. If that finds nothing
        // the id stays 0 and the call reports no user.
        const kiv::AccountLookup lookup = kiv::lookUpAccount(user);
        if (lookup.found())
            uid = static_cast<int>(lookup.account.uid);
    }
    if (userID)
        *userID = uid;
    return uid != 0 ? 1 : 0;
}

namespace kiv {

namespace {

const std::string g_logTag = "OSXLogin: ";
std::string s_notifyExecutable;
/// The running notifier's pid, 0 when none is held.
pid_t s_phNotify = 0;
// A notifier's watcher may still run while the process ends: the lock it
// takes outlives every static destructor.
KivMutex& notifyLock()
{
    static KivMutex* const lock = new KivMutex;
    return *lock;
}
/// Which notifier s_phNotify is; its watcher reaps only that one.
std::uint64_t s_notifyGeneration = 0;

// Runs on a thread of its own per notifier: waits (without reaping) for the
// notifier to end, then reaps it under the lock unless the next notification
// already has, so that an ended notifier is no zombie until then. Until the
// lock is taken the ended child keeps its id, so the kill of a still-running
// notifier never hits another process.
void watchNotifier(pid_t pid, std::uint64_t generation)
{
    siginfo_t info;
    int result = 0;
    do
    {
        std::memset(&info, 0, sizeof(info));
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    KivScopedLock lock(&notifyLock());
    // A different generation means that notifySessionOwner has already killed and reaped this
    // child. The pid alone would not show that, since the system may have given the same number to
    // the next notifier.
    if (result < 0 || generation != s_notifyGeneration || s_phNotify == 0)
        return;
    // Does not block for long: waitid has already seen the child end, and this call only collects
    // it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    s_phNotify = 0;
}

} // namespace

std::atomic<bool> OSSession::m_inLoginSession{false};
std::atomic<int> OSSession::m_currUserID{0};
std::mutex OSSession::s_namesMutex;
std::string OSSession::m_currUserName;
std::string OSSession::m_currAccountName;

// Reads the console user and updates the cache. Flag and names change under one lock, so a getter
// never pairs the flag of one state with the names of another. The result is true in every case
// and says nothing about who is logged in.
bool OSSession::checkCurrentSessionState()
{
    char user[1024];
    char account[1024];
    int uid = 0;
    const int result = getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid);
    if (result != 1 && t_consoleNotNow)
    {
        // Not knowing who is at the console (the process ran out of file
        // descriptors) is no log-out: the session stays as it was.
        if (!s_notNowLogged.exchange(true))
            KivLogger::warning(g_logTag +
                               "Can't read the console user now (no file descriptor left), keeping the session");
        // Counts as the first check even without an answer, so the getters go on with the cached
        // values instead of reading again on each call.
        s_bInitialCheckDone = true;
        return true;
    }
    s_notNowLogged = false;
    m_currUserID = uid;
    {
        std::lock_guard<std::mutex> lock(s_namesMutex);
        if (result == 1)
        {
            if (m_currUserName != user)
            {
                m_currUserName = user;
                m_currAccountName = account;
            }
            m_inLoginSession = false;
        }
        else
        {
            m_inLoginSession = true;
            m_currUserName.clear();
            m_currAccountName.clear();
        }
    }
    s_bInitialCheckDone = true;
    return true;
}

// Makes only the first read; later log-ins and log-outs show up in the getters only after someone
// calls checkCurrentSessionState again.
void OSSession::refreshOnce()
{
    if (!s_bInitialCheckDone.load())
        checkCurrentSessionState();
}

std::string OSSession::getConsoleUser()
{
    // Must come before the lock: the refresh takes s_namesMutex itself, and a std::mutex locked
    // twice by one thread would hang.
    refreshOnce();
    std::lock_guard<std::mutex> lock(s_namesMutex);
    return m_inLoginSession.load() ? std::string() : m_currUserName;
}

std::string OSSession::getConsoleUserAccountName()
{
    refreshOnce();
    std::lock_guard<std::mutex> lock(s_namesMutex);
    return m_inLoginSession.load() ? std::string() : m_currAccountName;
}

bool OSSession::needsQuartzDisplay()
{
    refreshOnce();
    return m_inLoginSession.load();
}

bool OSSession::isConsoleUser(std::string name)
{
    refreshOnce();
    std::lock_guard<std::mutex> lock(s_namesMutex);
    return name == m_currUserName || name == m_currAccountName;
}

// Takes the account name from the cache and falls back to getAccountName when it is empty. On
// false the user name may already be filled in, so callers must go by the result.
bool OSSession::getActiveUser(std::string& user, std::string& account)
{
    user.clear();
    account.clear();
    if (!isUserSession())
        return false;
    user = getConsoleUser();
    account = getConsoleUserAccountName();
    if (!account.empty())
        return true;
    if (!getAccountName(user, account))
        return false;
    if (!account.empty())
        return true;
    KivLogger::critical(g_logTag + "Retrieved empty account name for user '" + user + "'");
    return false;
}

// Waits for a read in progress, then replaces the source. A null source makes the next read create
// the default one. The cached names stay until the next check.
void OSSession::setConsoleUserSource(std::unique_ptr<ConsoleUser> source)
{
    std::lock_guard<std::mutex> lock(s_sourceMutex);
    s_source = std::move(source);
}

void OSSession::resetForTest()
{
    std::lock_guard<std::mutex> lock(s_namesMutex);
    // Makes the next getter read the console again; a source set before stays in use.
    s_bInitialCheckDone = false;
    m_inLoginSession = false;
    m_currUserID = 0;
    m_currUserName.clear();
    m_currAccountName.clear();
}

// Drops one leading quote and the spaces after it, then copies up to the next newline or quote: "
// Guest User" with a newline behind it becomes "Guest User". Null gives an empty text, and at most
// 8192 bytes are looked at.
std::string cleanMacOSConsoleStringChar(const char* text)
{
    if (!text)
        return std::string();
    const std::size_t length = strnlen(text, 8192);
    std::size_t i = 0;
    if (i < length && text[i] == '\'')
        ++i;
    while (i < length && text[i] == ' ')
        ++i;
    std::size_t end = i;
    while (end < length && text[end] != '\n' && text[end] != '\'')
        ++end;
    return std::string(text + i, end - i);
}

// Runs finger for the user, lets egrep keep the part "Name: Guest User" and cut take what follows
// the colon. The blank left in front is removed by cleanMacOSConsoleStringChar.
bool getAccountName(std::string user, std::string& account)
{
    account.clear();
    KivExternalCmd finger;
    KivExternalCmd egrep;
    KivExternalCmd cut;
    FILE* out = KivExternalCmd::createPipe3("getAccountName", nullptr, finger, getCommandPath(OSCMD_FINGER), {user},
                                            egrep, getCommandPath(OSCMD_EGREP), {"-o", "Name: [a-zA-Z0-9 ]{1,}"}, cut,
                                            getCommandPath(OSCMD_CUT), {"-d", ":", "-f", "2"});
    if (!out)
    {
        KivLogger::critical(g_logTag + "Can't retrieve account name for user '" + user + "'");
        return false;
    }
    char buffer[1025];
    std::size_t total = 0;
    // A pipe may deliver the text in pieces, so reading goes on until the end or 1024 bytes; the
    // last byte of the buffer is kept for the terminator.
    while (total < 1024)
    {
        const std::size_t n = std::fread(buffer + total, 1, 1024 - total, out);
        if (n == 0)
            break;
        total += n;
    }
    buffer[total] = '\0';
    if (total == 0)
    {
        KivLogger::critical(g_logTag + "No available account name for user '" + user + "'");
        return false;
    }
    // The text may be empty after cleaning and the result is still true, which is why
    // getActiveUser tests the account once more.
    account = cleanMacOSConsoleStringChar(buffer);
    return true;
}

// Sets HOME for the whole process to the console user's home. With nobody logged in or no account
// found it returns an empty text and leaves HOME unchanged.
std::string setHomeFolder()
{
    const std::string user = OSSession::getConsoleUser();
    if (user.empty())
        return std::string();
    const AccountLookup lookup = lookUpAccount(user);
    if (!lookup.found())
        return std::string();
    const std::string home = lookup.account.home;
    KIV_DEBUG("Setting ${HOME} to " + home);
    Poco::Environment::set("HOME", home);
    return home;
}

// Has to run before notifySessionOwner, which launches the path stored here.
bool initializeNotifications()
{
    KivScopedLock lock(&notifyLock());
    s_notifyExecutable = getCommandPath(OSCMD_OPEN);
    return !s_notifyExecutable.empty();
}

// Keeps at most one notifier: the previous one is killed and reaped before the next is launched,
// all under the lock that its watcher needs for reaping.
void notifySessionOwner(std::string text)
{
    KivScopedLock lock(&notifyLock());
    if (s_phNotify != 0)
    {
        // Still unreaped (the watcher reaps under this lock), so the id is
        // still this notifier's.
        ::kill(s_phNotify, SIGKILL);
        while (::waitpid(s_phNotify, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        s_phNotify = 0;
    }
    const std::vector<std::string> args = {"-a", "/Applications/tessel-desk.app", "--args", "--notification", text};
    s_phNotify = launchProgram(s_notifyExecutable, args, false);
    // A failed launch must not leave a negative pid behind, because the next call would pass it to
    // kill, where -1 addresses every process it may signal.
    if (s_phNotify <= 0)
    {
        s_phNotify = 0;
        return;
    }
    // The generation is raised while the lock is held, so the new watcher cannot compare it before
    // this call is done. Nobody joins the thread, hence the detach.
    std::thread(watchNotifier, s_phNotify, ++s_notifyGeneration).detach();
}

// Kills the direct children of pid, found by their parent id in a snapshot of the process list.
// The process pid itself, its grandchildren and children started after the snapshot are not
// touched.
void killProcessGroup(int pid)
{
    kinfo_proc* list = nullptr;
    unsigned long count = 0;
    if (getBSDProcessList(&list, &count) != 0 || !list)
        return;
    const int self = static_cast<int>(::getpid());
    for (unsigned long i = 0; i < count; ++i)
    {
        const int child = list[i].kp_proc.p_pid;
        // Besides this process itself, ids of 0 and below are skipped, because kill would take
        // them as whole process groups.
        if (child == self || child <= 0)
            continue;
        if (list[i].kp_eproc.e_ppid == pid)
            ::kill(child, SIGKILL);
    }
    std::free(list);
}

} // namespace kiv
