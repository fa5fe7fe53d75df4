#pragma once
// Who is signed in at the machine's own screen, as the session store of the
// desktop reports it: the console user's name and the list of desktop
// sessions, one of which may own the console.

#include <memory>
#include <string>
#include <vector>

namespace kiv {

/// One desktop session of the session store.
struct ConsoleSessionInfo
{
    bool onConsole = false;
    bool hasUserName = false;
    std::string userName;
    bool hasLongUserName = false;
    std::string longUserName;
    bool hasUserID = false;
    int userID = 0;
};

/// The session store's console-user record. The decision who counts as
/// signed in (root, the login window, user id 0) is left to the caller.
struct ConsoleUserRecord
{
    bool hasName = false;
    std::string name;
    bool hasSessionInfo = false;
    std::vector<ConsoleSessionInfo> sessions;
};

/// Read-only source of the console-user record. Implementations keep no
/// state between calls, so one instance may be used from any thread.
class ConsoleUser
{
public:
    /// read() results.
    enum Result
    {
        OK = 0,
        STORE_UNAVAILABLE = 1, ///< the session store cannot be opened
        KEY_UNAVAILABLE = 2,   ///< the console-user record cannot be read
        /// The record cannot be read now (the process has no file
        /// descriptor left): who is at the console is unknown, not changed.
        NOT_NOW = 3,
    };

    virtual ~ConsoleUser();

    /// Fills record (cleared first) and returns a Result.
    virtual int read(ConsoleUserRecord& record) const = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<ConsoleUser> create();
};

} // namespace kiv
