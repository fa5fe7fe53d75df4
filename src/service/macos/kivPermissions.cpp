/*
 * Asks macOS for microphone, screen and keyboard/mouse access and reports whether it was given.
 * requestPermissions drives the sequence: it either relaunches the application through the
 * bundle's "open" tool, or checks each kind in this process or by a dry run of the server library.
 * A second group of functions logs running applications and open windows and, given search terms,
 * finds and activates the first match; checkForPermissionDialogs uses them to look for the
 * system's permission windows. The relaunch and the server run depend on launch facts held in
 * globals.
 */
#include "kivPermissions.h"

#include "GatedEventPoster.h"
#include "PrivacyAccess.h"
#include "kivGlobals.h"
#include "kivLibrary.h"
#include "kivMacOSSupport.h"
#include "kivService.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

extern "C" {

// Window titles in English and German. matchesEntry compares whole strings byte for byte and stops
// at the null, so a title must be entered exactly as shown and the null must stay last.
const char* const preferenceWindowNames[] = {"Security & Privacy",
                                             "Screen Recording",
                                             "Accessibility Access (Events)",
                                             "Sicherheit",
                                             "Sicherheit & Datenschutz",
                                             "Bildschirmaufnahme",
                                             "Zugriff auf Bedienungshilfen (Ereignisse)",
                                             nullptr};
// "Systemeinstellungen" carries a soft hyphen (U+00AD) after "System".
const char* const preferenceWindowOwnerIDs[] = {"com.apple.preference.security", "universalAccessAuthWarn",
                                                "System Preferences",
                                                "System\xC2\xAD"
                                                "einstellungen",
                                                nullptr};
const char* const preferenceAppBundleID = "com.apple.systempreferences";

} // extern "C"

namespace {

// Upper bound for the relaunch command with one byte left for a terminator: 4095 characters pass,
// 4096 do not.
const size_t kRelaunchBufferSize = 4096;
// Limits how long a request blocks its caller; a user who answers later is seen by the next status
// query.
const std::chrono::seconds kAudioAnswerWait(3);

// The exit code by which a server dry run says that exactly this permission is missing.
// queryPermissionsServer compares for equality, so 192 does not count as an answer for "kbm".
int permissionBit(const char* kind)
{
    if (std::strcmp(kind, "video") == 0)
        return 64;
    if (std::strcmp(kind, "kbm") == 0)
        return 128;
    if (std::strcmp(kind, "audio") == 0)
        return 32;
    return -1;
}

// "all" selects every kind that is tested through this function.
bool isKind(const char* kind, const char* one)
{
    return std::strcmp(kind, "all") == 0 || std::strcmp(kind, one) == 0;
}

// Sets entry to the matching table text, for the log, and leaves it untouched without a match; a
// null table matches nothing.
bool matchesEntry(const std::string& text, const char* const* table, const char*& entry)
{
    if (table == nullptr)
        return false;
    for (const char* const* item = table; *item != nullptr; ++item)
    {
        if (text == *item)
        {
            entry = *item;
            return true;
        }
    }
    return false;
}

} // namespace

// Builds the arguments for "open" without the tool itself, plus a joined text of the whole
// command. Everything after "--args" goes to the relaunched application. Started without
// arguments, it gets "--terminal-permissions --permissions all"; otherwise the own arguments are
// passed on. The result is false when the joined text is too long, and args is filled in even
// then.
bool buildRelaunchCommand(int argc, char** argv, const char* appName, const char* serverLogFile,
                          std::vector<std::string>& args, std::string& command, bool& relayed)
{
    relayed = false;
    args = {"-n", "-a", appName, "--args", "--terminal-permissions"};
    if (argc <= 1)
    {
        args.push_back("--permissions");
        args.push_back("all");
    }
    bool hasServerLogFile = false;
    for (int i = 1; i < argc; ++i)
    {
        // Searches inside the argument, so a form such as "--server-logfile=x" also counts and the
        // known log file is not added a second time.
        if (std::strstr(argv[i], "--server-logfile") != nullptr)
            hasServerLogFile = true;
        // Without a path after it the option is dropped, and the argument that follows is handled
        // on its own in the next round.
        if (std::strcmp(argv[i], "--echo-exit-code") == 0)
        {
            // Only an echo path is handed on: the relaunched application
            // reports the code there.
            if (i + 1 < argc && argv[i + 1][0] != '-')
            {
                args.push_back(argv[i]);
                // The increment consumes the path, so the loop does not add it again.
                args.push_back(argv[++i]);
                relayed = true;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    if (serverLogFile != nullptr && !hasServerLogFile)
    {
        args.push_back("--server-logfile");
        args.push_back(serverLogFile);
    }
    // This text serves the length check and the log. Its arguments are not quoted, so it cannot
    // replace the argument list for the actual start.
    command = "/usr/bin/open";
    for (const std::string& arg : args)
        command += " " + arg;
    return command.size() < kRelaunchBufferSize;
}

void logCFDictionaryValueByKeyString(const char* key, const kiv::WindowInfo& window)
{
    const std::string name = key;
    std::optional<std::string> value;
    // An empty owner name is logged as "no value", whereas an empty title that is present is
    // logged as ''.
    if (name == "kCGWindowOwnerName" && !window.ownerName.empty())
        value = window.ownerName;
    else if (name == "kCGWindowName")
        value = window.title;
    if (value.has_value())
        logMsg(KIV_LOG_INFORMATION, "Key %s, value '%s'\n", key, value->c_str());
    else
        logMsg(KIV_LOG_INFORMATION, "Key %s, no value\n", key);
}

void logCFDictionaryValueByKeyNumber(const char* key, const kiv::WindowInfo& window)
{
    const std::string name = key;
    std::optional<int> value;
    // Only a positive pid counts as a value.
    if (name == "kCGWindowOwnerPID" && window.ownerPid > 0)
        value = window.ownerPid;
    else if (name == "kCGWindowStoreType")
        value = window.storeType;
    if (value.has_value())
        logMsg(KIV_LOG_INFORMATION, "Key %s, value '%d'\n", key, *value);
    else
        logMsg(KIV_LOG_INFORMATION, "Key %s, no value\n", key);
}

void logCFDictionaryValueByKeyBool(const char* key, const kiv::WindowInfo& window)
{
    // The on-screen key is present only for windows that are shown.
    const bool present = std::string(key) == "kCGWindowIsOnscreen" && window.onscreen;
    logMsg(KIV_LOG_INFORMATION, "Key %s, value '%s'\n", key, present ? "true" : "false");
}

// Returns 1 for granted, 0 for refused and -1 when no answer came within the wait. onAnswer may be
// empty; it runs inside the answer callback, possibly on another thread, and not after this
// function has returned.
int waitForMicrophoneAnswer(kiv::PrivacyAccess& access, std::chrono::milliseconds wait,
                            const std::function<void(bool granted)>& onAnswer)
{
    // The answer thread only reports, records and wakes this one; an answer
    // after the wait finds nobody listening (the flag says so).
    struct Answer
    {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
        bool granted = false;
        bool listening = true;
    };
    // Shared with the callback, because an answer can arrive after this function has returned and
    // must still find the mutex and the flag alive.
    const auto answer = std::make_shared<Answer>();
    access.requestMicrophoneAccess([answer, onAnswer](bool granted) {
        // onAnswer is called with this lock held. Since listening is cleared under the same lock,
        // a report is either complete before the function goes on or does not happen.
        std::lock_guard<std::mutex> lock(answer->mutex);
        if (!answer->listening)
            return;
        if (onAnswer)
            onAnswer(granted);
        answer->done = true;
        answer->granted = granted;
        answer->arrived.notify_all();
    });
    // Taken only after the request, so an answer delivered directly from within the request call
    // does not block on a lock this thread already holds.
    std::unique_lock<std::mutex> lock(answer->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    answer->arrived.wait_for(lock, wait, [&] { return answer->done; });
    answer->listening = false;
    if (!answer->done)
        return -1;
    return answer->granted ? 1 : 0;
}

extern "C" {

bool getCurrentCursorPosition(int* x, int* y)
{
    const std::unique_ptr<kiv::EventPoster> poster = kiv::GatedEventPoster::createGated();
    // The position is asked for only when the poster is usable; otherwise the result is false and
    // x and y are not touched.
    return poster->ok() && poster->pointerPosition(*x, *y);
}

// Tests keyboard/mouse access by trying it: the pointer is moved four pixels sideways and its
// position read back. Only an exact hit gives true, so a user moving the mouse at that moment
// makes the test fail. The pointer is not moved back.
bool doMouseMicroMove(void)
{
    const std::unique_ptr<kiv::EventPoster> poster = kiv::GatedEventPoster::createGated();
    int x = 0;
    int y = 0;
    if (!poster->ok() || !poster->pointerPosition(x, y))
        return false;
    // Near the left edge the move goes right, so the edge cannot swallow it: x = 2 gives 6, x =
    // 100 gives 96.
    const int targetX = x < 5 ? x + 4 : x - 4;
    const int targetY = y;
    poster->movePointer(targetX, targetY, nullptr);
    // Gives the system time to carry out the move before the position is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int newX = -1;
    int newY = -1;
    poster->pointerPosition(newX, newY);
    logMsg(KIV_LOG_TRACE, "Mouse coordinates are %dx%d => %dx%d\n", targetX, targetY, newX, newY);
    return newX == targetX && newY == targetY;
}

// Returns 1 when access already existed, 0 when it was granted through this request and -1
// otherwise, so callers test for >= 0 and not for a non-zero value.
int requestAudioPermissions(void)
{
    const std::unique_ptr<kiv::PrivacyAccess> access = kiv::PrivacyAccess::create();
    static const char* const initialTexts[] = {
        " Initial AuthorizationStatus: Not Determined\n", " Initial AuthorizationStatus: Restricted\n",
        " Initial AuthorizationStatus: Denied\n", " Initial AuthorizationStatus: Authorized\n"};
    const int initial = access->microphoneStatus();
    // The status is used as an index, so the texts must stay in the order of the status values 0
    // to 3.
    if (initial >= 0 && initial <= 3)
        logMsg(KIV_LOG_INFORMATION, "%s", initialTexts[initial]);
    if (initial == kiv::MicrophoneStatus::Authorized)
        return 1;

    logMsg(KIV_LOG_INFORMATION, "Requesting audio access\n");
    // The returned answer is not used; the status read afterwards decides, whether or not the
    // callback came in time.
    waitForMicrophoneAnswer(*access, kAudioAnswerWait, [](bool granted) {
        logMsg(KIV_LOG_INFORMATION, granted ? " Audio access granted\n" : " Audio access not granted\n");
    });
    const int status = access->microphoneStatus();
    if (status == kiv::MicrophoneStatus::NotDetermined)
    {
        logMsg(KIV_LOG_INFORMATION, " AuthorizationStatus: Not Determined;\n");
        return -1;
    }
    if (status == kiv::MicrophoneStatus::Authorized)
    {
        logMsg(KIV_LOG_INFORMATION, "Granted: AuthorizationStatus: Authorized;\n");
        return 0;
    }
    logMsg(KIV_LOG_INFORMATION, " AuthorizationStatus: Denied;\n");
    return -1;
}

// Checks a permission in this process, without the server. For "video" the result is false even if
// access exists, so it only triggers the system's question and cannot serve as a check.
bool queryPermissionsLauncher(const char* kind)
{
    if (std::strcmp(kind, "video") == 0)
    {
        // Taking an image of the display is what makes the system ask; the
        // image itself says nothing about the permission.
        const std::unique_ptr<kiv::PrivacyAccess> access = kiv::PrivacyAccess::create();
        if (!access->screenCaptureAllowed())
            access->requestScreenCapture();
        return false;
    }
    if (std::strcmp(kind, "kbm") == 0)
        return doMouseMicroMove();
    if (std::strcmp(kind, "audio") == 0)
        return requestAudioPermissions() >= 0;
    logMsg(KIV_LOG_CRITICAL, "queryPermissionsLauncher unknown permission code '%s'\n", kind);
    return false;
}

// Runs the server with "--dry-run" and the kind, and reads the answer from its exit code: 0 means
// granted. exact tells whether the code was about this kind at all; for "kbm" it is true for 0 and
// 128 but not for 1. It stays false when the library cannot be loaded.
bool queryPermissionsServer(int argc, char** argv, const char* kind, bool* exact)
{
    (void)argc;
    *exact = false;
    if (!loadServerLibrary(false))
    {
        logMsg(KIV_LOG_FATAL, "Can't load library. exiting ...\n");
        return false;
    }
    logMsg(KIV_LOG_INFORMATION, "Launching server to request '%s'\n", kind);
    // Local strings, because the argument vector needs writable text that lives until runCommand
    // returns.
    std::string option = "--dry-run";
    std::string kindText = kind;
    char* args[] = {&option[0], &kindText[0]};
    const int code = runCommand(argv[0], args, 2);
    logMsg(KIV_LOG_INFORMATION, "Server responded %d\n", code);
    *exact = code == 0 || code == permissionBit(kind);
    return code == 0;
}

// Starts a new instance of the application with this one's arguments. The result is 99 when the
// command is too long, 0 when an echo path was handed on, and otherwise what runArgumentVector
// returned.
int relaunchApp(int argc, char** argv)
{
    const char* name = g_appName != nullptr ? g_appName : "tessel-desk";
    std::vector<std::string> args;
    std::string command;
    bool relayed = false;
    if (!buildRelaunchCommand(argc, argv, name, g_serverLogFile, args, command, relayed))
    {
        logMsg(KIV_LOG_CRITICAL, "Can't relaunch app %s.  Command is too long.\n", name);
        return 99;
    }
    // The new instance now reports the exit code, so this one must not report it as well.
    if (relayed)
        g_echoExitCode = false;
    logMsg(KIV_LOG_INFORMATION, "Launching %s\n", command.c_str());
    // No shell: the arguments reach the open tool as they are. Only the
    // bundle's open starts the application; a system "open" here is another
    // program.
    std::vector<std::string> vector = args;
    // If the bundle has no "open", the path is empty and runArgumentVector returns -1 without
    // starting anything.
    vector.insert(vector.begin(), toolPath("open", true));
    const int status = runArgumentVector(vector);
    logMsg(KIV_LOG_DEBUG, "Launch successful: %d\n", status);
    return relayed ? 0 : status;
}

// Goes through audio, video and keyboard/mouse in this order and stops at the first one not
// granted. With "all", a missing screen permission therefore means that keyboard and mouse are not
// asked for until a later call.
bool requestPermissions(const char* kind, bool terminalPermissions, int argc, char** argv)
{
    logMsg(KIV_LOG_INFORMATION, "Requesting app permission(s)\n");
    // The relaunch passes "--terminal-permissions" to the new instance. True here only means that
    // the launch worked, not that a permission was granted.
    if ((g_isTerminalLauched || g_isInstallerLauched) && !terminalPermissions)
    {
        logMsg(KIV_LOG_DEBUG, "Relaunching app\n");
        return relaunchApp(argc, argv) == 0;
    }
    if (isKind(kind, "audio"))
    {
        logMsg(KIV_LOG_INFORMATION, "Requesting audio access\n");
        if (!queryPermissionsLauncher("audio"))
            return false;
    }
    if (isKind(kind, "video"))
    {
        logMsg(KIV_LOG_INFORMATION, "Requesting screen access\n");
        int major = -1;
        int minor = -1;
        int patch = -1;
        getOSVersion(&major, &minor, &patch);
        // From macOS 11 on, this process asks for screen access itself. Older releases, and a
        // version that could not be read (-1), go through the server's dry run.
        if (major >= 11)
        {
            const std::unique_ptr<kiv::PrivacyAccess> access = kiv::PrivacyAccess::create();
            if (access->screenCaptureAllowed())
            {
                logMsg(KIV_LOG_INFORMATION, "Screen Capture granted\n");
            }
            else
            {
                // The system's question is answered later by the user, so this call reports "not
                // yet" instead of waiting.
                access->requestScreenCapture();
                logMsg(KIV_LOG_INFORMATION, "Screen Capture not granted yet\n");
                return false;
            }
        }
        else
        {
            bool exact = false;
            if (queryPermissionsServer(argc, argv, "video", &exact))
            {
                logMsg(KIV_LOG_INFORMATION, "Screen access granted\n");
            }
            else
            {
                logMsg(KIV_LOG_INFORMATION, "Screen access not granted yet\n");
                return false;
            }
        }
    }
    // A request for audio or video alone is complete at this point.
    if (std::strcmp(kind, "all") != 0 && std::strcmp(kind, "kbm") != 0)
        return true;
    logMsg(KIV_LOG_INFORMATION, "Requesting keyboard/mouse access\n");
    bool exact = false;
    const bool granted = queryPermissionsServer(argc, argv, "kbm", &exact);
    // The pointer test is a fallback for an unclear server answer. Code 128 is a definite no and
    // skips it; a code such as 1, or a library that did not load, lets the test decide.
    if (granted || (!exact && queryPermissionsLauncher("kbm")))
    {
        logMsg(KIV_LOG_INFORMATION, "keyboard/mouse access granted\n");
        return true;
    }
    logMsg(KIV_LOG_INFORMATION, "keyboard/mouse access not granted yet\n");
    return false;
}

// Logs the applications up to and including the first match, or all of them without one. A match
// is the given pid (when not negative) or the bundle id. Without a bundle id the call serves as a
// listing and returns true.
bool logRunningApps(const char* bundleId, int pid, bool activate)
{
    const std::unique_ptr<kiv::RunningApplications> registry = kiv::RunningApplications::create();
    const std::vector<kiv::RunningApplication> apps = registry->applications();
    const int self = static_cast<int>(getpid());
    bool found = false;
    int n = 0;
    for (const kiv::RunningApplication& app : apps)
    {
        logMsg(KIV_LOG_INFORMATION, "(%d) bundleIdentifier:  '%s'\n", n,
               app.bundleIdentifier ? app.bundleIdentifier->c_str() : "(null)");
        logMsg(KIV_LOG_INFORMATION, "(%d) processIdentifier: '%d'\n", n, app.processIdentifier);
        logMsg(KIV_LOG_INFORMATION, "(%d) bundleURL:         '%s'\n", n,
               app.bundleURL ? app.bundleURL->c_str() : "(null)");
        logMsg(KIV_LOG_INFORMATION, "(%d) executableURL:     '%s'\n", n,
               app.executableURL ? app.executableURL->c_str() : "(null)");
        if (app.hidden)
            logMsg(KIV_LOG_INFORMATION, "(%d) hidden:            'true'\n", n);
        if (app.active)
            logMsg(KIV_LOG_INFORMATION, "(%d) isActive:          'true'\n", n);
        ++n;
        // This process is excluded from the bundle id search but not from the search by pid.
        const bool matches = (pid >= 0 && pid == app.processIdentifier) ||
                             (bundleId != nullptr && app.bundleIdentifier && *app.bundleIdentifier == bundleId &&
                              app.processIdentifier != self);
        if (!matches)
            continue;
        found = true;
        // An application already in front is left alone. A failed activation is only logged, and
        // the application still counts as found.
        if (activate && !app.active && !registry->activate(app.processIdentifier))
        {
            if (bundleId != nullptr)
                logMsg(KIV_LOG_WARNING, "Failed to activate '%s'\n", bundleId);
            else
                logMsg(KIV_LOG_WARNING, "Failed to activate pid '%d'\n", app.processIdentifier);
        }
        break;
    }
    return bundleId == nullptr || found;
}

// Logs the open windows and looks for one whose title or owner is in the tables; either table may
// be null. Without activate the first match ends the search. With both tables null it is a plain
// listing and returns true.
bool logOpenWindows(const char* const* owners, const char* const* titles, bool activate)
{
    std::vector<kiv::WindowInfo> windows;
    kiv::WindowList::create()->windows(windows);
    logMsg(KIV_LOG_DEBUG, "Window count %ld\n", static_cast<long>(windows.size()));
    bool matched = false;
    int number = 0;
    for (const kiv::WindowInfo& window : windows)
    {
        if (window.title)
            logMsg(KIV_LOG_INFORMATION, "Window %d, title '%s'\n", number, window.title->c_str());
        else
            logMsg(KIV_LOG_INFORMATION, "Window %d, no title\n", number);
        ++number;
        logCFDictionaryValueByKeyBool("kCGWindowIsOnscreen", window);
        logCFDictionaryValueByKeyNumber("kCGWindowOwnerPID", window);
        logCFDictionaryValueByKeyString("kCGWindowOwnerName", window);
        logCFDictionaryValueByKeyNumber("kCGWindowStoreType", window);
        logCFDictionaryValueByKeyString("kCGWindowName", window);

        const char* entry = nullptr;
        bool match = false;
        // The title takes precedence; the owner is compared only when the title did not match.
        if (window.title && matchesEntry(*window.title, titles, entry))
        {
            // Logged as critical so that the match still appears while checkForPermissionDialogs
            // suppresses the verbose listing.
            logMsg(KIV_LOG_CRITICAL, "Window matches '%s'\n", entry);
            match = true;
        }
        else if (!window.ownerName.empty() && matchesEntry(window.ownerName, owners, entry))
        {
            logMsg(KIV_LOG_CRITICAL, "Window owner matches '%s'\n", entry);
            match = true;
        }
        if (!match)
            continue;
        if (!activate)
            return true;
        // Remembers the match for the final result, since a window without a usable owner pid
        // cannot be activated and the search goes on.
        matched = true;
        if (window.ownerPid > 0 && logRunningApps(nullptr, window.ownerPid, true))
            return true;
    }
    return matched || (owners == nullptr && titles == nullptr);
}

// Searches from the most specific sign to the least: a known window title, then a known window
// owner, then the running settings application. The first hit ends the search, and activate also
// brings it to the front.
bool checkForPermissionDialogs(bool activate)
{
    logMsg(KIV_LOG_DEBUG, "Looking for security window\n");
    suppressVerboseLogging();
    const bool titleFound = logOpenWindows(nullptr, preferenceWindowNames, activate);
    // Verbose logging is restored after each search and before the debug lines that follow, which
    // would otherwise be filtered out.
    unsuppressVerboseLogging();
    if (titleFound)
    {
        logMsg(KIV_LOG_DEBUG, "Active \"System Preferences\" window found\n");
        return true;
    }
    suppressVerboseLogging();
    const bool ownerFound = logOpenWindows(preferenceWindowOwnerIDs, nullptr, activate);
    unsuppressVerboseLogging();
    if (ownerFound)
    {
        logMsg(KIV_LOG_DEBUG, "Active security window found\n");
        return true;
    }
    logMsg(KIV_LOG_DEBUG, "Security window not active\n");
    suppressVerboseLogging();
    // The pid -1 matches no process, so only the bundle id counts here.
    const bool appFound = logRunningApps(preferenceAppBundleID, -1, activate);
    unsuppressVerboseLogging();
    if (appFound)
    {
        logMsg(KIV_LOG_DEBUG, "Running \"System Preferences\" app found\n");
        return true;
    }
    return false;
}

} // extern "C"
