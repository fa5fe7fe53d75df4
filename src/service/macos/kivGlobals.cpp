/*
 * Holds the process-wide launch flags, the log and the version texts behind C-linkage functions.
 * initLog reads the arguments and the environment, chooses the log file and sets the umask; after
 * that logMsg filters by g_logLevel and writes to standard output, the log file or both. The
 * version setters fill fixed buffers whose addresses the getters return, so a later call changes a
 * text already handed out. _setLauncherVersion should run before the library path or launcher
 * versions are asked for, as they are empty until then. A small path stack at the end cleans up
 * that library path.
 */
#include "kivGlobals.h"

#include "KivAppPaths.h"
#include "kivLibrary.h"
#include "kivMacOSSupport.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TESSEL_SOURCE_REVISION
#define TESSEL_SOURCE_REVISION "00000000"
#endif

using kiv::KivAppPaths;

extern "C" {

// Either this flag or inDebugger opens standard output to log messages; g_echoExitCode closes it
// again.
bool g_isTerminalLauched = false;
bool g_isInstallerLauched = false;
bool g_isLoginItemLauched = false;
bool inDebugger = false;
bool g_psnArgument = false;
bool g_echoExitCode = false;
char* appPath = nullptr;
char* g_appName = nullptr;

char* g_serverLogFile = nullptr;
char* g_serverLogLevel = nullptr;

// Heap memory that replaceText frees, so assign through it. A set path is not enough for logMsg,
// which also needs g_logToFile.
char* g_logFile = nullptr;
bool g_logToFile = false;
int g_logLevel = KIV_LOG_INFORMATION;
int s_savedLogLevel = KIV_LOG_INFORMATION;

char* g_serviceLibraryPath = nullptr;

} // extern "C"

namespace {

char s_serverLibraryVersionNumber[64];
char s_serverLibraryVersionTags[128];
char s_serverLibraryVersionString[128];
char s_serviceLibraryVersionNumber[64];
char s_serviceLibraryVersionTags[64];
char s_serviceLibraryVersionString[128];
char s_launcherVersionNumber[64];
char s_launcherBuildVersionNumber[64];
char s_launcherFullVersionNumber[128];
char* s_bundleID = nullptr;

// parseLogLevel returns the index as the level, so the order must match the KIV_LOG values and the
// table must reach KIV_LOG_FATAL.
const char* const s_levelNames[] = {"none",    "trace", "debug",    "information", "notice",
                                    "warning", "error", "critical", "fatal"};

// target must be null or come from malloc. It is freed before value is copied, so value must not
// point into the old text.
void replaceText(char*& target, const char* value)
{
    std::free(target);
    target = value != nullptr ? strdup(value) : nullptr;
}

std::string formatText(const char* format, va_list args)
{
    // The first vsnprintf uses up its argument list, so it gets the copy and args stays fresh for
    // a second pass. A text of 1023 characters fits small with its zero; one of 1024 is formatted
    // again into a string of 1025, whose last byte is then cut off.
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return std::string();
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, static_cast<size_t>(length));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Each line opens, appends and closes the file, so that several processes can
// share one log; a link is never followed.
void appendToFile(const char* path, const std::string& text)
{
    // O_APPEND puts each write at the current end, also when another process has just written. The
    // umask narrows the mode for a new file: 0177 gives 0600, 0111 leaves 0666. If the open fails,
    // the text is dropped without a message.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        data += written;
        left -= static_cast<size_t>(written);
    }
    close(fd);
}

std::string timeText(const char* format)
{
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buffer[64];
    // strftime returns 0 when the text does not fit, which gives an empty string here.
    const size_t length = strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

// The folder of a log file: made when missing, refused when others can write
// it. File logging stays off when it is refused.
bool prepareLogFolderOf(const std::string& file)
{
    const std::string::size_type slash = file.rfind('/');
    // A bare name or a file directly under "/" has no folder to prepare and is accepted as it is.
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string error;
    return KivAppPaths::prepareLogFolder(file.substr(0, slash), error);
}

// Fixed-size texts: longer text is cut.
void cutFormat(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void cutFormat(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
}

bool isPsnArgument(const char* arg)
{
    // Matches anywhere in the argument, not just at its start.
    return std::strstr(arg, "-psn_") != nullptr;
}

} // namespace

extern "C" {

// The first path given wins and later calls do nothing. "/opt/bin/tool" gives the name "tool"; a
// path without a slash is the name itself.
void setAppNameAndAppPath(const char* path)
{
    if (appPath != nullptr || path == nullptr)
        return;
    appPath = strdup(path);
    const char* slash = std::strrchr(path, '/');
    g_appName = strdup(slash != nullptr ? slash + 1 : path);
}

// The first argument containing "service", argv[0] included, decides alone: the one after it must
// contain "run". Thus "tool service run" is a service and "tool service stop" is not.
bool isService(int argc, char** argv)
{
    if (argc < 2)
        return false;
    for (int i = 0; i < argc - 1; ++i)
    {
        if (std::strstr(argv[i], "service") != nullptr)
            return std::strstr(argv[i + 1], "run") != nullptr;
    }
    return false;
}

bool isLoginItemLauched(int argc, char** argv)
{
    // Only this environment test sets g_isLoginItemLauched; a match on "audio-server" below
    // returns true without it.
    if (std::getenv("LaunchInstanceID") != nullptr && std::getenv("TERM") == nullptr && !isService(argc, argv))
    {
        g_isLoginItemLauched = true;
        return true;
    }
    for (int i = 0; i < argc; ++i)
    {
        if (std::strstr(argv[i], "audio-server") != nullptr)
            return true;
    }
    return false;
}

const char* getBundleID()
{
    // The staged bundle carries no property list; its identifier is the
    // application's fixed one.
    if (s_bundleID == nullptr)
        s_bundleID = strdup(KIV_BUNDLE_ID);
    return s_bundleID;
}

bool isRunByInstaller()
{
    return std::getenv("INSTALL_PKG_SESSION_ID") != nullptr;
}

const char* getLevelTag(int level)
{
    switch (level)
    {
    case KIV_LOG_TRACE:
        return "(TT)";
    case KIV_LOG_DEBUG:
        return "(DD)";
    case KIV_LOG_INFORMATION:
        return "(II)";
    case KIV_LOG_NOTICE:
        return "(NN)";
    case KIV_LOG_WARNING:
        return "(WW)";
    case KIV_LOG_ERROR:
        return "(EE)";
    case KIV_LOG_CRITICAL:
        return "(CC)";
    case KIV_LOG_FATAL:
        return "(FF)";
    default:
        return "()";
    }
}

// Upper and lower case are equal: "WARNING" gives 5. "none" gives 0, a valid level, so test
// failure with a value below 0; null and unknown names give -1.
int parseLogLevel(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int level = 0; level <= KIV_LOG_FATAL; ++level)
    {
        if (strcasecmp(name, s_levelNames[level]) == 0)
            return level;
    }
    return -1;
}

// An unknown name leaves the current level in force.
bool setLogLevel(const char* name)
{
    const int level = parseLogLevel(name);
    if (level < 0)
        return false;
    g_logLevel = level;
    return true;
}

bool isActiveLogLevel(int level)
{
    // The level is a lower limit: at "warning" (5), "error" (6) passes and "notice" (4) does not.
    // KIV_LOG_NONE needs its own test, as a plain comparison would let higher levels through.
    return g_logLevel != KIV_LOG_NONE && level >= g_logLevel;
}

// There is one saved slot, so calls must not nest: a second call before unsuppressVerboseLogging
// would save KIV_LOG_WARNING and lose the chosen level.
void suppressVerboseLogging()
{
    s_savedLogLevel = g_logLevel;
    g_logLevel = KIV_LOG_WARNING;
}

void unsuppressVerboseLogging()
{
    g_logLevel = s_savedLogLevel;
}

void logMsg(int level, const char* format, ...)
{
    // Tested before formatting, so a suppressed message costs little.
    if (!isActiveLogLevel(level))
        return;
    va_list args;
    va_start(args, format);
    const std::string message = formatText(format, args);
    va_end(args);

    // With echo-exit-code standard output carries only the number.
    if ((inDebugger || g_isTerminalLauched) && !g_echoExitCode)
    {
        std::fputs(message.c_str(), stdout);
        std::fflush(stdout);
    }
    if (g_logToFile && g_logFile != nullptr)
    {
        char head[128];
        std::snprintf(head, sizeof head, "%s:%s (%d): ", timeText("%Y-%m-%d %H:%M:%S").c_str(), getLevelTag(level),
                      static_cast<int>(getpid()));
        // Head and message go out as one text, which keeps a line together when processes share
        // the file. No line end is added; callers put it in the format.
        appendToFile(g_logFile, head + message);
    }
}

// Takes no level and does not consult g_logToFile: a set g_logFile is enough. Its lines carry
// day-month-year and no level tag or process number.
void doLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string message = formatText(format, args);
    va_end(args);
    if ((inDebugger || g_isTerminalLauched) && !g_echoExitCode)
    {
        std::fputs(message.c_str(), stdout);
        std::fflush(stdout);
    }
    if (g_logFile != nullptr)
        appendToFile(g_logFile, timeText("%d-%m-%Y %H:%M:%S") + ": " + message);
}

// Runs before messages are expected in a file, since it sets g_logFile and g_logToFile. A log file
// named in the arguments takes precedence, and then neither the folder check nor the umask change
// takes place.
void initLog(int argc, char** argv)
{
    setAppNameAndAppPath(argc > 0 ? argv[0] : nullptr);
    g_isInstallerLauched = std::getenv("INSTALL_PKG_SESSION_ID") != nullptr;

    bool logFileGiven = false;
    int psnCount = 0;
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-NSDocumentRevisionsDebugMode") == 0)
            inDebugger = true;
        else if ((std::strcmp(arg, "--logfile") == 0 || std::strcmp(arg, "-logfile") == 0 ||
                  std::strcmp(arg, "-l") == 0 || std::strcmp(arg, "--service-logfile") == 0 ||
                  std::strcmp(arg, "-service-logfile") == 0) &&
                 i + 1 < argc)
        {
            // Stepping i past the path keeps it from being read as an option. An option at the
            // very end has no path and is ignored; of several, the last counts.
            replaceText(g_logFile, argv[++i]);
            g_logToFile = true;
            logFileGiven = true;
        }
        else if (isPsnArgument(arg))
            ++psnCount;
    }

    if (!logFileGiven)
    {
        // A start without arguments, or with a single "-psn_" one, counts as opened by a user and
        // gets the user-space log.
        const bool bare = argc <= 1 || (argc == 2 && psnCount == 1);
        if (isService(argc, argv))
        {
            const std::string file = KivAppPaths::logPath(KIV_SERVICE_LOG_FILE);
            replaceText(g_logFile, file.c_str());
            g_logToFile = prepareLogFolderOf(file);
            // Files this process creates from now on are its owner's only.
            umask(0177);
        }
        else if (isLoginItemLauched(argc, argv) || bare)
        {
            const std::string file = KivAppPaths::logPath(KIV_AUDIO_LOG_FILE);
            replaceText(g_logFile, file.c_str());
            g_logToFile = prepareLogFolderOf(file);
            // The user-space log is shared by processes of several users.
            umask(0111);
        }
    }

    // A server log file that is already set is kept.
    if (g_isInstallerLauched && g_serverLogFile == nullptr)
        replaceText(g_serverLogFile, KivAppPaths::logPath(KIV_INSTALL_LOG_FILE).c_str());
}

void logStartMessage(int argc, char** argv)
{
    char workDir[PATH_MAX];
    if (getcwd(workDir, sizeof workDir) == nullptr)
        workDir[0] = '\0';
    // Loading comes first because the lines below report whether the server library is loaded. It
    // happens at each log level, even when nothing is printed.
    loadServerLibrary(true);

    const char* name = g_appName != nullptr ? g_appName : "";
    if (isActiveLogLevel(KIV_LOG_DEBUG))
    {
        logMsg(KIV_LOG_DEBUG, "%s started\n", name);
        logMsg(KIV_LOG_DEBUG, "Laucher version \"%s\"\n", getLauncherFullVersionNumber());
        logMsg(KIV_LOG_DEBUG, "Service version \"%s\", library \"%s\"\n", getServiceLibraryVersionString(),
               getServiceLibraryPath());
        if (isServerLibraryLoaded())
            logMsg(KIV_LOG_DEBUG, "Server version \"%s\", library \"%s\"\n", getServerVersion(),
                   g_serverLibrary != nullptr ? g_serverLibrary : "");
        else
            logMsg(KIV_LOG_DEBUG, "Server version:  Not loaded\n");
    }
    else
    {
        logMsg(KIV_LOG_INFORMATION, "%s, Service/Server version \"%s\"\n", name, getServiceLibraryVersionNumber());
    }

    // The -1 values show up in the message if getOSVersion leaves them unchanged.
    int major = -1;
    int minor = -1;
    int patch = -1;
    getOSVersion(&major, &minor, &patch);
    logMsg(KIV_LOG_DEBUG, "Running \"%s\" on MacOS %d.%d.%d\n", appPath != nullptr ? appPath : "", major, minor, patch);
    if (g_isInstallerLauched)
        logMsg(KIV_LOG_DEBUG, "Started from installer, work dir \"%s\"\n", workDir);
    else if (g_isTerminalLauched)
        logMsg(KIV_LOG_DEBUG, "Started from terminal, work dir \"%s\"\n", workDir);
    else
        logMsg(KIV_LOG_DEBUG, "Launched as app, work dir \"%s\"\n", workDir);
    if (g_serverLogFile != nullptr)
        logMsg(KIV_LOG_DEBUG, "Server log file \"%s\"\n", g_serverLogFile);
    for (int i = 0; i < argc; ++i)
        logMsg(KIV_LOG_TRACE, "Argv[%d] %s\n", i, argv[i]);
}

void markRestart()
{
    const std::string serverLog = KivAppPaths::logPath(KIV_SERVER_LOG_FILE);
    // A missing log is fine, since the append creates it; one that exists but cannot be written is
    // reported in the usual log instead.
    if (access(serverLog.c_str(), F_OK) == 0 && access(serverLog.c_str(), W_OK) != 0)
    {
        logMsg(KIV_LOG_WARNING, "Server log file not writable \"%s\"\n", serverLog.c_str());
        return;
    }
    char* saved = g_logFile;
    // g_logFile borrows the memory of serverLog for one message. It must be set back before
    // serverLog goes out of scope, and replaceText must not run in between, as it would free
    // memory that malloc did not supply.
    g_logFile = const_cast<char*>(serverLog.c_str());
    logMsg(KIV_LOG_INFORMATION, "Service: Starting server\n\n");
    g_logFile = saved;
}

const char* getServerVersion()
{
    return s_serverLibraryVersionString;
}

const char* getServerVersionNumber()
{
    return s_serverLibraryVersionNumber;
}

// With format false the texts are just cleared. Version 1.2.3, build 4, build number 5, revision
// "abc", tags "beta" and debug give "1.2.3.4.5 (abc, beta, debug)"; without debug the build number
// is left out.
void setServerVersionTexts(bool format, int major, int minor, int patch, int build, int buildNumber, const char* tags,
                           const char* sourceRevision, bool debug, bool devel)
{
    s_serverLibraryVersionNumber[0] = '\0';
    s_serverLibraryVersionTags[0] = '\0';
    s_serverLibraryVersionString[0] = '\0';
    if (!format)
        return;
    if (debug)
        cutFormat(s_serverLibraryVersionNumber, sizeof s_serverLibraryVersionNumber, "%d.%d.%d.%d.%d", major, minor,
                  patch, build, buildNumber);
    else
        cutFormat(s_serverLibraryVersionNumber, sizeof s_serverLibraryVersionNumber, "%d.%d.%d.%d", major, minor, patch,
                  build);

    const char* revision = sourceRevision != nullptr ? sourceRevision : "";
    const char* tagText = tags != nullptr ? tags : "";
    const bool hasTags = tagText[0] != '\0';
    char* out = s_serverLibraryVersionTags;
    const size_t size = sizeof s_serverLibraryVersionTags;
    if (hasTags)
    {
        const char* format2 =
            debug ? (devel ? "%s, %s, debug devel" : "%s, %s, debug") : (devel ? "%s, %s devel" : "%s, %s");
        cutFormat(out, size, format2, revision, tagText);
    }
    else
    {
        const char* format1 = debug ? (devel ? "%s, debug devel" : "%s, debug") : (devel ? "%s, devel" : "%s");
        cutFormat(out, size, format1, revision);
    }
    // Built last, from the two buffers filled above; cutting to 128 bytes can lose the end of long
    // tags.
    cutFormat(s_serverLibraryVersionString, sizeof s_serverLibraryVersionString, "%s (%s)",
              s_serverLibraryVersionNumber, s_serverLibraryVersionTags);
}

const char* getLauncherVersionNumber()
{
    return s_launcherVersionNumber;
}

const char* getLauncherFullVersionNumber()
{
    return s_launcherFullVersionNumber;
}

const char* getLauncherBuildVersionNumber()
{
    return s_launcherBuildVersionNumber;
}

const char* getServiceLibraryVersionNumber()
{
    cutFormat(s_serviceLibraryVersionNumber, sizeof s_serviceLibraryVersionNumber, "%d.%d.%d.%s", 14, 0, 0, "0");
    return s_serviceLibraryVersionNumber;
}

void setServiceLibraryVersionString()
{
    cutFormat(s_serviceLibraryVersionTags, sizeof s_serviceLibraryVersionTags, "%s", TESSEL_SOURCE_REVISION);
    cutFormat(s_serviceLibraryVersionString, sizeof s_serviceLibraryVersionString, "%s (%s)",
              getServiceLibraryVersionNumber(), s_serviceLibraryVersionTags);
}

const char* getServiceLibraryVersionString()
{
    setServiceLibraryVersionString();
    return s_serviceLibraryVersionString;
}

const char* getServiceLibraryPath()
{
    return g_serviceLibraryPath != nullptr ? g_serviceLibraryPath : "";
}

int _setLauncherVersion(int major, int minor, int patch, const char* build, const char* libraryPath)
{
    const char* path = libraryPath != nullptr ? libraryPath : "";
    char full[4096];
    if (path[0] == '/')
    {
        cutFormat(full, sizeof full, "%s", path);
    }
    else
    {
        char workDir[PATH_MAX];
        if (getcwd(workDir, sizeof workDir) == nullptr)
            workDir[0] = '\0';
        cutFormat(full, sizeof full, "%s/%s", workDir, path);
    }
    std::free(g_serviceLibraryPath);
    g_serviceLibraryPath = semicanonicalize(full);

    const char* buildText = build != nullptr ? build : "";
    cutFormat(s_launcherBuildVersionNumber, sizeof s_launcherBuildVersionNumber, "%d.%d.%d.%s", major, minor, patch,
              buildText);
    cutFormat(s_launcherVersionNumber, sizeof s_launcherVersionNumber, "%d.%d.%d", major, minor, patch);
    cutFormat(s_launcherFullVersionNumber, sizeof s_launcherFullVersionNumber, "%s (%s)", s_launcherVersionNumber,
              s_launcherBuildVersionNumber);
    return 0;
}

// Stores the pointer without copying, so the text must outlive the stack. An item that no longer
// fits is dropped.
void stackPush(KivPathStack* stack, char* item)
{
    if (stack->count < static_cast<int>(sizeof stack->items / sizeof stack->items[0]))
        stack->items[stack->count++] = item;
}

char* stackPop(KivPathStack* stack)
{
    if (stack->count == 0)
        return nullptr;
    return stack->items[--stack->count];
}

// The result is a new heap string that the caller frees. An empty first item produces the leading
// slash: "" and "usr" give "/usr".
char* stackSerialize(KivPathStack* stack)
{
    std::string joined;
    for (int i = 0; i < stack->count; ++i)
    {
        if (i > 0)
            joined += '/';
        joined += stack->items[i];
    }
    return strdup(joined.c_str());
}

// Works on the text alone, without looking at the file system. "/a/./b//../c" leaves "", "a" and
// "c" on the stack and gives "/a/c". strsep writes into its input, hence the copy, which holds at
// most 1023 characters.
char* semicanonicalize(const char* path)
{
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%s", path != nullptr ? path : "");
    KivPathStack stack;
    stack.count = 0;

    char* rest = buffer;
    char* piece = strsep(&rest, "/");
    // The first piece skips the filter below: for an absolute path it is empty and must stay to
    // keep the leading slash.
    stackPush(&stack, piece);
    while ((piece = strsep(&rest, "/")) != nullptr)
    {
        if (piece[0] == '\0' || std::strcmp(piece, ".") == 0)
            continue;
        if (std::strcmp(piece, "..") == 0)
            stackPop(&stack);
        else
            stackPush(&stack, piece);
    }
    return stackSerialize(&stack);
}

} // extern "C"
