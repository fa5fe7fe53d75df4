#pragma once
// The view of the machine's console session: whether the login window shows,
// and who owns the console (short and long name, user id). Refreshed from the
// platform's console-user source by the console-session monitor.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
/// 1 when the session store could not be opened, 2 when the console-user
/// record could not be read; 0 otherwise. Never reset.
extern __attribute__((visibility("default"))) int g_macUserSessionErrno;

/// Copies the console user's short and long name into the buffers (cut to
/// their sizes) and its user id into *userID. 1 when a real user (not root,
/// not the login window, user id not 0) is on the console, else 0.
__attribute__((visibility("default"))) int
getCurrentConsoleUserName(char* userName, int userNameSize, char* accountName, int accountNameSize, int* userID);
}

namespace kiv {

class ConsoleUser;

/// Static view of the console session. Any thread may read; refreshes come
/// mostly from the monitor thread. The names are guarded by a mutex, the
/// flags are atomics.
class OSSession
{
public:
    OSSession() = delete;

    /// Refreshes the view; always true.
    static bool checkCurrentSessionState();
    /// The login window shows (no refresh).
    static bool isLoginSession() { return m_inLoginSession.load(); }
    /// A user is on the console (no refresh).
    static bool isUserSession() { return !m_inLoginSession.load(); }
    /// Short name of the console user; empty at the login window.
    static std::string getConsoleUser();
    /// Long (full) name of the console user; empty at the login window.
    static std::string getConsoleUserAccountName();
    /// True at the login window.
    static bool needsQuartzDisplay();
    /// True when name equals the console user's short name or its long name.
    static bool isConsoleUser(std::string name);
    /// The console user and a non-empty full name; false at the login window
    /// or when no full name can be found.
    static bool getActiveUser(std::string& user, std::string& account);
    static int getCurrentUserID() { return m_currUserID.load(); }

    /// Replaces the console-user source (tests); null restores the build's backend.
    static void setConsoleUserSource(std::unique_ptr<ConsoleUser> source);
    /// Forgets the view, so that the next getter refreshes again (tests).
    static void resetForTest();

    static std::atomic<bool> m_inLoginSession;
    static std::atomic<int> m_currUserID;

private:
    static void refreshOnce();

    static std::mutex s_namesMutex;
    static std::string m_currUserName;
    static std::string m_currAccountName;
};

/// Full name of any user through finger | egrep | cut; false when the
/// pipeline cannot start or says nothing.
bool getAccountName(std::string user, std::string& account);
/// One line of command output without a leading quote, leading blanks, and
/// anything from the first line feed or quote on.
std::string cleanMacOSConsoleStringChar(const char* text);
/// Sets HOME to the console user's home folder; the folder, or empty.
std::string setHomeFolder();
/// Finds the program that shows notifications to the console user.
bool initializeNotifications();
/// Shows text to the console user; a still-running previous notifier is killed first.
void notifySessionOwner(std::string text);
/// Kills the direct children of pid, never the caller.
void killProcessGroup(int pid);

} // namespace kiv
