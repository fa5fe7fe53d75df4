/*
 * Reads the command line, then either does a small job itself or passes control to a library
 * opened with dlopen. A notification request is handled first and ends the run; a terminal
 * microphone request comes next and may end it too. Everything else goes through
 * loadServiceLibrary, which binds two entry points that may be called only after it returned true.
 * The choices and results live in file-level statics without a lock. Parsing finishes before any
 * job starts, which matters because the microphone answer may write to the log from another
 * thread.
 */
#include "kivLauncher.h"

#include "KivAppPaths.h"
#include "PrivacyAccess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using kiv::KivAppPaths;

namespace {

const char* const kServiceLibraryName = "libtessel-desk-service.dylib";

// Written against the macOS bundle; KivAppPaths moves them into the running
// bundle and maps the library ending.
const char* const s_bundleLocations[] = {
    "/Applications/tessel-desk.app/Contents/MacOS/libtessel-desk-service.dylib",
    "/Applications/tessel-desk.app/Contents/Frameworks/libtessel-desk-service.dylib",
};

// Backs the pointer serviceLibraryLocation returns; the next call with a valid index overwrites
// it.
std::string s_location;
// Set by --logfile; while it is empty, writeLauncherLog uses its default file.
std::string s_launcherLogFile;

// loadServiceLibrary keeps its first answer.
bool s_loadTried = false;
bool s_loaded = false;
std::string s_libraryPath;
// tryLoad sets this and the next pointer together, after both lookups succeeded, so one is never
// bound without the other.
KivMainExportFn s_mainExport = nullptr;
KivSetLauncherVersionFn s_setLauncherVersion = nullptr;

// Follows the running process's own link, not argv[0], so the result doesn't depend on how the
// program was started. "/opt/app/bin/tool" gives "/opt/app/bin", and "/tool" gives "/". An
// unreadable link falls back to the current directory.
std::string executableFolder()
{
    char buffer[PATH_MAX];
    // readlink adds no terminator; the size passed leaves one byte free for it.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return ".";
    buffer[length] = '\0';
    char resolved[PATH_MAX];
    // When the path can't be resolved, for instance because the executable was deleted while
    // running, the raw link text is used.
    std::string exe = realpath(buffer, resolved) != nullptr ? std::string(resolved) : std::string(buffer);
    const std::string::size_type slash = exe.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// Decides whether this process may load the file. The limit applies only when the effective user
// is root: the file must then belong to root and carry no write bit for group or others, so mode
// 0755 passes and 0775 is refused. A failing stat also refuses.
bool isTrustedLibraryFile(const char* path)
{
    if (geteuid() != 0)
        return true;
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Checks the file, opens it and looks up both entry points, printing a separate message for each
// way to fail. The statics change only at the end, so a failed attempt leaves them as they were.
bool tryLoad(const char* path)
{
    if (access(path, F_OK) != 0)
    {
        std::printf("'%s' does not exist!\n", path);
        return false;
    }
    if (access(path, R_OK) != 0)
    {
        std::printf("No read access to '%s'\n", path);
        return false;
    }
    // Root runs only code that no other user could have changed.
    if (!isTrustedLibraryFile(path))
    {
        std::printf("Library '%s' is not owned by root or is writable by group or others\n", path);
        return false;
    }
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later;
    // callers reach it through dlsym alone.
    void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::printf("Can't open library '%s'\n", path);
        return false;
    }
    void* mainExport = dlsym(handle, "_mainExport");
    if (mainExport == nullptr)
    {
        std::printf("Can't find '%s' in library '%s'\n", "_mainExport", path);
        dlclose(handle);
        return false;
    }
    void* setLauncherVersion = dlsym(handle, "_setLauncherVersion");
    if (setLauncherVersion == nullptr)
    {
        std::printf("Can't find '%s' in library '%s'\n", "_setLauncherVersion", path);
        dlclose(handle);
        return false;
    }
    // The handle is deliberately not closed from here on: the bound pointers are valid only while
    // the library stays mapped.
    s_mainExport = reinterpret_cast<KivMainExportFn>(mainExport);
    s_setLauncherVersion = reinterpret_cast<KivSetLauncherVersionFn>(setLauncherVersion);
    s_libraryPath = path;
    return true;
}

// Gives a path inside the folder named by the environment variable, or an empty string when that
// is unset or empty, which callers take as "write no record".
std::string standinFile(const char* name)
{
    const char* folder = std::getenv("TESSEL_STANDIN_DIR");
    if (folder == nullptr || folder[0] == '\0')
        return std::string();
    return std::string(folder) + "/" + name;
}

// The session bus of the desktop this process belongs to: the address it
// was given, else the per-user bus of its runtime folder; "" when there is
// none (no bus is ever started for a notification).
std::string sessionBusAddress()
{
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (given != nullptr && given[0] != '\0')
        return given;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return std::string();
    const std::string socketPath = std::string(runtime) + "/bus";
    struct stat st;
    // The path must exist and be a socket; anything else counts as no bus, so gdbus isn't started
    // in vain.
    if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::string();
    return "unix:path=" + socketPath;
}

// A text as a GVariant string literal: gdbus parses its arguments, and a
// text that happens to parse (quotes, numbers) would otherwise change.
std::string variantString(const std::string& text)
{
    std::string literal = "'";
    for (const char c : text)
    {
        // Backslash and quote are the two characters that would end or alter the literal: it's
        // becomes 'it\'s'.
        if (c == '\\' || c == '\'')
            literal += '\\';
        literal += c;
    }
    return literal + "'";
}

// Shows the notification through the desktop's freedesktop notification
// service on the session bus (gdbus); false when no bus or no service
// answers.
bool notifyDesktop(const char* title, const char* text)
{
    const std::string address = sessionBusAddress();
    if (address.empty())
        return false;
    const std::string summary = variantString(title);
    const std::string body = variantString(text);
    // The values after the method name follow Notify's parameter order and carry explicit types
    // where gdbus could not infer them, as with the empty array and dictionary. The 0 replaces no
    // earlier notification and the -1 leaves the display time to the desktop. The timeout bounds
    // how long the call waits for a reply.
    const char* const args[] = {"gdbus",
                                "call",
                                "--session",
                                "--timeout",
                                "10",
                                "--dest",
                                "org.freedesktop.Notifications",
                                "--object-path",
                                "/org/freedesktop/Notifications",
                                "--method",
                                "org.freedesktop.Notifications.Notify",
                                "'tessel-desk'",
                                "uint32 0",
                                "''",
                                summary.c_str(),
                                body.c_str(),
                                "@as []",
                                "@a{sv} {}",
                                "int32 -1",
                                nullptr};
    // Set in this process because the child is given environ; the value stays set after the call.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null for all three standard streams, so its reply and errors don't mix
    // with the launcher's own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, "gdbus", &actions, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        // posix_spawnp returns the error number instead of setting errno, hence the result is
        // logged directly.
        writeLauncherLog("Can't run gdbus for the notification, errno %d\n", spawned);
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; retrying makes sure its status
    // is collected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reports the exit code to whoever started the launcher: with a line end on standard output when
// no path was given, else as the bare number replacing the file's content.
void writeEchoCode(int code, const char* echoPath)
{
    if (echoPath == nullptr)
    {
        std::printf("%d\n", code);
        return;
    }
    FILE* file = std::fopen(echoPath, "w");
    if (file == nullptr)
    {
        writeLauncherLog("Can't open %s, errno %d\n", echoPath, errno);
        return;
    }
    std::fprintf(file, "%d", code);
    std::fclose(file);
}

// The launcher's switches are whole arguments, written as the service library
// and the server send them; a value that merely holds a switch's name (a path
// prefix with "title" in it, say) is the service library's to read.
bool isSwitch(const char* arg, const char* name)
{
    return std::strcmp(arg, name) == 0;
}

} // namespace

extern "C" {

// Indexes 0 and 1 come from the table and 2 is built from the executable's folder. The null for 3
// is what ends the search loop in loadServiceLibrary.
const char* serviceLibraryLocation(int index)
{
    if (index < 0 || index > 2)
        return nullptr;
    if (index < 2)
        s_location = KivAppPaths::bundlePath(s_bundleLocations[index]);
    else
        s_location = executableFolder() + "/" + KivAppPaths::libraryName(kServiceLibraryName);
    return s_location.c_str();
}

// Picks the first readable location and tries only that one: if it then fails to load, later
// locations aren't attempted. The tried flag is set before the search, so a failure is remembered
// as well and its messages are printed once.
bool loadServiceLibrary()
{
    if (s_loadTried)
        return s_loaded;
    s_loadTried = true;

    std::string chosen;
    for (int i = 0; serviceLibraryLocation(i) != nullptr; ++i)
    {
        // Copied into a string because the next call reuses the buffer behind the pointer.
        const std::string location = serviceLibraryLocation(i);
        if (access(location.c_str(), R_OK) == 0)
        {
            chosen = location;
            break;
        }
    }
    if (chosen.empty())
    {
        // Names just the first location, although all three were checked.
        std::printf("'%s' does not exist!\n", serviceLibraryLocation(0));
        return false;
    }
    s_loaded = tryLoad(chosen.c_str());
    return s_loaded;
}

const char* serviceLibraryPath()
{
    return s_libraryPath.c_str();
}

void writeLauncherLog(const char* format, ...)
{
    // vsnprintf cuts longer messages to 4095 characters, and the line end at their tail is lost
    // with the rest.
    char message[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%d-%m-%Y %H:%M:%S", &local);
    char head[96];
    std::snprintf(head, sizeof head, "%s:%s: ", stamp, "II");
    // Stamp and message are joined first so that one appending write carries the whole line;
    // separate writes could be interleaved with lines from the other process.
    const std::string line = std::string(head) + message;

    const std::string path = s_launcherLogFile.empty()
                                 ? KivAppPaths::logPath(KivAppPaths::kLogFolder + std::string("tessel-desk-audio.log"))
                                 : s_launcherLogFile;
    // Opened and closed for each line: the user-space server appends to the
    // same file. A link is never followed.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    // Logging is best effort: a file that can't be opened drops the line without any report to the
    // caller.
    if (fd < 0)
        return;
    ssize_t written;
    do
    {
        written = write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    close(fd);
}

void showUserNotification(const char* title, const char* text)
{
    // The launcher log keeps every notification; the desktop shows it when a
    // notification service runs on the user's session bus. It counts as
    // delivered once handed over (or logged). A test's stand-in folder gets
    // a record too.
    writeLauncherLog("Notification \"%s\": %s\n", title, text);
    if (notifyDesktop(title, text))
        writeLauncherLog("Notification shown on the desktop\n");
    else
        writeLauncherLog("No desktop notification service, notification only logged\n");
    // The record is one line, title and text separated by a tab, appended whether or not the
    // desktop showed the notification.
    const std::string file = standinFile("notifications");
    if (!file.empty())
    {
        std::ofstream out(file, std::ios::app);
        out << title << '\t' << text << '\n';
    }
}

// Asks for access when it isn't already given and waits up to ten seconds for the answer. The
// callback only logs and ends the wait; the result comes from reading the status again afterwards.
int requestMicrophoneAccess()
{
    const std::unique_ptr<kiv::PrivacyAccess> access = kiv::PrivacyAccess::create();
    static const char* const initialTexts[] = {
        " Initial AuthorizationStatus: Not Determined\n", " Initial AuthorizationStatus: Restricted\n",
        " Initial AuthorizationStatus: Denied\n", " Initial AuthorizationStatus: Authorized\n"};
    const int status = access->microphoneStatus();
    // The status is used as an array index, so values outside 0 to 3 are not logged; the order of
    // the texts must match the status numbers.
    if (status >= 0 && status <= 3)
        writeLauncherLog("%s", initialTexts[status]);
    if (status == kiv::MicrophoneStatus::Authorized)
        return 1;

    writeLauncherLog("Requesting AUDIO access (natively)\n");
    // The answer arrives on another thread, possibly after this wait has
    // given up: its state is shared with that thread, and a late answer finds
    // nobody listening and is dropped.
    struct Answer
    {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
        bool listening = true;
    };
    const auto answer = std::make_shared<Answer>();
    // The lambda captures the shared pointer by value, which keeps the state alive after this
    // function has returned. No lock is held during the request, so an answer given at once, even
    // on this thread, can't deadlock.
    access->requestMicrophoneAccess([answer](bool granted) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        if (!answer->listening)
            return;
        writeLauncherLog(granted ? " Audio access granted\n" : " Audio access rejected\n");
        answer->done = true;
        answer->arrived.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(answer->mutex);
        // The predicate covers both a spurious wake-up and an answer that arrived before the wait
        // began.
        answer->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return answer->done; });
        // Cleared while the lock is still held: a callback has either finished by now or will see
        // false and return.
        answer->listening = false;
    }
    // Read again even after a timeout, so access that was granted without the callback arriving
    // still counts.
    const int after = access->microphoneStatus();
    if (after == kiv::MicrophoneStatus::Authorized)
    {
        writeLauncherLog("Granted: AuthorizationStatus: Authorized;\n");
        return 0;
    }
    if (after == kiv::MicrophoneStatus::NotDetermined)
        writeLauncherLog(" AuthorizationStatus: Not Determined;\n");
    else
        writeLauncherLog(" AuthorizationStatus: Denied;\n");
    return -1;
}

// Collects the switches in one pass, then acts in a fixed order: notification, terminal microphone
// request, service library. Unknown arguments are skipped here because the library receives the
// full command line.
int launcherMain(int argc, char** argv)
{
    bool audioRequest = false;
    bool allRequest = false;
    bool terminal = false;
    bool notification = false;
    bool echoExitCode = false;
    const char* echoPath = nullptr;
    const char* title = "Tessel Desk";
    const char* text = nullptr;

    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        const bool hasNext = i + 1 < argc;
        if (std::strcmp(arg, "--permissions") == 0)
        {
            if (hasNext)
            {
                // Advancing i consumes the value, so it isn't examined as a switch itself; an
                // unknown kind sets neither flag.
                const char* kind = argv[++i];
                if (std::strcmp(kind, "audio") == 0)
                    audioRequest = true;
                else if (std::strcmp(kind, "all") == 0)
                    allRequest = true;
            }
        }
        else if (std::strcmp(arg, "--logfile") == 0)
        {
            if (hasNext)
                s_launcherLogFile = argv[++i];
        }
        else if (isSwitch(arg, "--terminal") || isSwitch(arg, "--terminal-permissions"))
        {
            terminal = true;
        }
        else if (isSwitch(arg, "--notification"))
        {
            if (!hasNext)
                return -1;
            text = argv[++i];
            notification = true;
        }
        else if (isSwitch(arg, "--title"))
        {
            if (!hasNext)
                return -1;
            title = argv[++i];
        }
        else if (isSwitch(arg, "--echo-exit-code"))
        {
            echoExitCode = true;
            // The path is optional: an argument starting with '-' is left for the loop to read as
            // the next switch, and the code then goes to standard output.
            if (hasNext && argv[i + 1][0] != '-')
                echoPath = argv[++i];
        }
    }

    if (notification)
    {
        showUserNotification(title, text);
        return 0;
    }

    // Without a terminal switch, the permission request is left to the service library.
    if (terminal && (audioRequest || allRequest))
    {
        const int result = requestMicrophoneAccess();
        // "audio" ends here whatever the outcome. "all" ends here only on failure; after success
        // it continues into the library, and no exit code is echoed.
        if (audioRequest || result < 0)
        {
            const int code = result < 0 ? -1 : 0;
            if (echoExitCode)
                writeEchoCode(code, echoPath);
            return code;
        }
    }

    if (!loadServiceLibrary())
        return 1;
    // Flushed now because the library ends the process, and buffered text would be lost if it
    // leaves without stdio's clean-up.
    std::fflush(stdout);
    s_setLauncherVersion(14, 0, 0, "0", s_libraryPath.c_str());
    // Gets the original argc and argv, including the switches already read above.
    s_mainExport(argc, argv);
    // Reached only if the entry point returns, which counts as a failure.
    return 1;
}

} // extern "C"
