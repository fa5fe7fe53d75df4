/*
 * Turns a command line into one mode of the service and an exit code. _mainExport sets up the log,
 * parseOptions collects the requested modes in a KivModes, runMode runs the first one that
 * applies, and finish ends the process, so _mainExport does not return to its caller. Settings
 * such as the restart delay and the server's log options go into g_ globals instead, which is why
 * parsing has to be complete before a mode starts. Help, version and malformed options end the
 * process during parsing.
 */
#include "main.h"

#include "kivGlobals.h"
#include "kivLibrary.h"
#include "kivMacOSSupport.h"
#include "kivPermissions.h"
#include "kivService.h"
#include "kivUserSpaceServer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// What the command line asked for; one flag per mode.
struct KivModes
{
    // Several flags can be set by one command line; they are not exclusive here. The order of the
    // tests in runMode decides which one takes effect.
    bool audioServer = false;
    bool brokerPasswd = false;
    bool checkSecurityDialog = false;
    bool activate = false;
    bool foreground = false;
    // Index in argv of the first word after --foreground. It equals argc when nothing follows,
    // which gives the server an empty argument list.
    int foregroundIndex = 0;
    bool passwd = false;
    // Points into argv, as do the other text fields here, so argv has to outlive this struct. Null
    // makes runMode ask for "all".
    const char* permissionKind = nullptr;
    bool terminalPermissions = false;
    bool validate = false;
    const char* validateValue = nullptr;
    bool serviceRun = false;
    bool serviceStatus = false;
    bool serviceStart = false;
    bool serviceRestart = false;
    bool serviceStop = false;
    // Set together with serviceStop by "stop-all"; runMode hands it to stopService as the second
    // argument.
    bool serviceStopAll = false;
    // Null sends the echoed exit code to stdout instead of a file.
    const char* echoPath = nullptr;
};

[[noreturn]] void unknownOption(const char* text)
{
    logMsg(KIV_LOG_FATAL, "Unknown option '%s'\n", text);
    printHelp();
    std::exit(1);
}

// The name arrives without dashes and with aliases already resolved, so a lone "-l" is reported as
// "--service-logfile needs argument".
[[noreturn]] void missingArgument(const std::string& name)
{
    logMsg(KIV_LOG_FATAL, "--%s needs argument\n", name.c_str());
    std::exit(1);
}

[[noreturn]] void printVersion()
{
    if (!loadServerLibrary(true))
        std::exit(1);
    // Equal versions are printed once. Different ones show the server's first and the service
    // library's in parentheses, as in "1.2 (1.3)".
    if (std::strcmp(getServerVersionNumber(), getServiceLibraryVersionNumber()) == 0)
        std::printf("%s\n", getServerVersionNumber());
    else
        std::printf("%s (%s)\n", getServerVersionNumber(), getServiceLibraryVersionNumber());
    std::exit(0);
}

// Walks argv from left to right. An option that takes a value steps i over it, so that the value
// is not parsed as an option of its own.
void parseOptions(int argc, char** argv, KivModes& modes)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        // Words without a leading dash, and empty arguments, are skipped rather than rejected.
        if (arg[0] != '-')
            continue;
        // macOS may add a process serial number in this form when it launches an app. It is noted
        // and otherwise ignored, since rejecting it would stop such a launch.
        if (std::strstr(arg, "-psn_") != nullptr)
        {
            g_psnArgument = true;
            continue;
        }
        std::string name = arg + 1;
        // Drops a second dash, so "-passwd" and "--passwd" are the same option.
        if (!name.empty() && name[0] == '-')
            name.erase(0, 1);
        // "-l" is the short form that the log set-up reads as the log file.
        if (name == "logfile" || name == "l")
            name = "service-logfile";
        else if (name == "loglevel")
            name = "service-loglevel";

        // A bare "-" or "--" leaves an empty name. The NUL used for it lies below 'a', so the
        // range test that follows rejects it.
        const char first = name.empty() ? '\0' : name[0];
        const bool hasNext = i + 1 < argc;
        const char* next = hasNext ? argv[i + 1] : nullptr;
        if (first < 'a' || first > 'v')
        {
            // Lets "-NSDocumentRevisionsDebugMode" and its kind pass.
            if (first == 'N')
                continue;
            unknownOption(arg);
        }

        // Inside the cases, continue accepts the option and moves to the next argument, while
        // break leads to unknownOption below the switch. A new option that forgets its continue
        // would be reported as unknown.
        switch (first)
        {
        case 'a':
            if (name == "audio-server")
            {
                modes.audioServer = true;
                continue;
            }
            break;
        case 'b':
            if (name == "broker-passwd")
            {
                modes.brokerPasswd = true;
                continue;
            }
            break;
        case 'c':
            if (name == "check-security-dialog")
            {
                modes.checkSecurityDialog = true;
                // The word is optional and matched as a substring, so "activate" and "--activate"
                // both count. Any other word is left for the loop to parse.
                if (hasNext && std::strstr(next, "activate") != nullptr)
                {
                    modes.activate = true;
                    ++i;
                }
                continue;
            }
            break;
        case 'e':
            if (name == "echo-exit-code")
            {
                g_echoExitCode = true;
                // A following word that starts with a dash is the next option, not a path:
                // "--echo-exit-code --passwd" echoes to stdout and still runs the password mode.
                if (hasNext && next[0] != '-')
                {
                    modes.echoPath = next;
                    ++i;
                }
                continue;
            }
            break;
        case 'f':
            if (name == "foreground")
            {
                modes.foreground = true;
                // Everything from here on belongs to the server, so parsing stops. With "prog
                // --foreground -x", i is 1, the index is 2 and runMode passes on one argument.
                // Options for the service itself must therefore come before --foreground.
                modes.foregroundIndex = i + 1;
                return;
            }
            break;
        case 'h':
            // The rest of the name is not compared, which is what lets "-h" work as well as
            // "--help".
            printHelp();
            std::exit(0);
        case 'l':
            if (name == "launcher-version")
            {
                std::printf("%s\n", getLauncherVersionNumber());
                std::exit(0);
            }
            break;
        case 'p':
            if (name == "passwd")
            {
                modes.passwd = true;
                continue;
            }
            if (name == "permissions")
            {
                if (!hasNext)
                    missingArgument(name);
                // Checked here so that a wrong kind ends the program before any permission is
                // requested.
                if (std::strcmp(next, "all") != 0 && std::strcmp(next, "kbm") != 0 && std::strcmp(next, "video") != 0 &&
                    std::strcmp(next, "audio") != 0)
                {
                    logMsg(KIV_LOG_FATAL, "--%s accepts only one of all|kbm|audio|video as argument\n", name.c_str());
                    std::exit(1);
                }
                modes.permissionKind = next;
                ++i;
                continue;
            }
            break;
        case 'r':
            if (name == "restart-delay")
            {
                if (!hasNext)
                    missingArgument(name);
                const long seconds = std::strtol(next, nullptr, 10);
                if (seconds < 0)
                {
                    logMsg(KIV_LOG_FATAL, "--%s argument needs to be >= 0\n", name.c_str());
                    std::exit(1);
                }
                g_restartDelay = static_cast<int>(seconds);
                ++i;
                continue;
            }
            if (name == "restart-limit")
            {
                if (!hasNext)
                    missingArgument(name);
                const long count = std::strtol(next, nullptr, 10);
                if (count < 0)
                {
                    logMsg(KIV_LOG_FATAL, "--%s argument needs to be >= 0\n", name.c_str());
                    std::exit(1);
                }
                // The cap is applied to the long before it is narrowed, so a huge count cannot
                // overflow the int: 5000 is stored as 1000. Zero stays zero, which the help text
                // describes as restarting forever.
                g_restartLimit = count > 1000 ? 1000 : static_cast<int>(count);
                ++i;
                continue;
            }
            break;
        case 's':
            if (name == "service")
            {
                if (!hasNext)
                    missingArgument(name);
                // Each command sets its own flag; "stop-all" sets two, so that runMode enters the
                // ordinary stop branch and only the argument to stopService differs.
                if (std::strcmp(next, "run") == 0)
                    modes.serviceRun = true;
                else if (std::strcmp(next, "status") == 0)
                    modes.serviceStatus = true;
                else if (std::strcmp(next, "start") == 0)
                    modes.serviceStart = true;
                else if (std::strcmp(next, "restart") == 0)
                    modes.serviceRestart = true;
                else if (std::strcmp(next, "stop") == 0)
                    modes.serviceStop = true;
                else if (std::strcmp(next, "stop-all") == 0)
                    modes.serviceStop = modes.serviceStopAll = true;
                else
                    unknownOption(next);
                ++i;
                continue;
            }
            if (name == "service-loglevel")
            {
                if (!hasNext)
                    missingArgument(name);
                // The level is handed over during parsing, so with a repeated option each value is
                // applied in turn and an invalid one ends the program.
                if (!setLogLevel(next))
                {
                    logMsg(KIV_LOG_ERROR,
                           "invalid log level specified '%s', must be one of [trace, debug, information, notice, "
                           "warning, error, critical, none]\n",
                           next);
                    std::exit(1);
                }
                ++i;
                continue;
            }
            if (name == "service-logfile")
            {
                // Taken by the log set-up before parsing.
                if (!hasNext)
                    missingArgument(name);
                ++i;
                continue;
            }
            if (name == "server-logfile" || name == "server-loglevel")
            {
                if (!hasNext)
                    missingArgument(name);
                // The global owns this copy. The previous value is freed before it is replaced, so
                // the last of several repeated options wins without a leak. This requires both
                // globals to hold null or memory from malloc.
                char* copy = strdup(next);
                char*& target = name == "server-logfile" ? g_serverLogFile : g_serverLogLevel;
                std::free(target);
                target = copy;
                ++i;
                continue;
            }
            break;
        case 't':
            if (name == "terminal-permissions")
            {
                modes.terminalPermissions = true;
                continue;
            }
            break;
        case 'v':
            if (name == "validate")
            {
                modes.validate = true;
                // Takes the next argument whatever it looks like, even one with a dash. Options
                // meant for this program have to stand before --validate or after its value.
                if (hasNext)
                    modes.validateValue = argv[++i];
                continue;
            }
            if (name == "version")
                printVersion();
            break;
        default:
            break;
        }
        // Reached by each break above: the first letter was in range but no name matched.
        unknownOption(arg);
    }
}

// The status report of status, start and restart.
int statusReport(bool running, int word)
{
    if (running)
    {
        logMsg(KIV_LOG_INFORMATION, "Service is running\n");
        return 0;
    }
    // The value 2 alone is reported as a plain "Service down"; any other value is added to the
    // message as a number.
    if (word == 2)
        logMsg(KIV_LOG_INFORMATION, "Service down\n");
    else
        logMsg(KIV_LOG_INFORMATION, "Service down (%d)\n", word);
    // Passed to exit, -1 is seen by a shell as status 255; with --echo-exit-code it is written out
    // as "-1".
    return -1;
}

int requireRoot(const char* action)
{
    logMsg(KIV_LOG_ERROR, "Can't %s service without elevated privileges\n", action);
    return -1;
}

// Runs the program with the given arguments through runCommand and reduces the result to 0 or -1,
// so the exact failure value does not reach the caller.
int runServerMode(const char* program, char** args, int count)
{
    return runCommand(program, args, count) == 0 ? 0 : -1;
}

// The user-space server captures the session's audio: the system asks the
// user for microphone access once. The server runs whatever the answer.
void checkMicrophoneAccess()
{
    logMsg(KIV_LOG_DEBUG, "Checking microphone access\n");
    const std::unique_ptr<kiv::PrivacyAccess> access = kiv::PrivacyAccess::create();
    // Waits for at most 10 seconds, so an unanswered dialog only delays the server. The result is
    // 1 when access was granted and 0 when it was refused; anything else is treated as a timeout.
    const int answer = waitForMicrophoneAnswer(*access, std::chrono::seconds(10), [](bool granted) {
        if (granted)
            logMsg(KIV_LOG_DEBUG, "Microphone access granted\n");
    });
    if (answer == 1)
        return;
    // The system's answer carries no error of its own: a refusal is reported
    // as a denied access, a missing answer as a timeout.
    const int error = answer == 0 ? EACCES : ETIMEDOUT;
    logMsg(KIV_LOG_ERROR, "Audio access not granted to '%s', error '%s' (%d)\n",
           "/Applications/tessel-desk.app/Contents/MacOS", std::strerror(error), error);
}

// The order of the tests is the precedence when several modes were requested, with the audio
// server first. Requesting permissions is the fallback: a command line with settings but no mode,
// such as "--restart-delay 5", ends there unless the login item flag is set.
int runMode(int argc, char** argv, const KivModes& modes)
{
    // True for a start without arguments or with just the process serial number, as when the app
    // is opened by double-click. Such a start runs the user-space server.
    const bool bare = argc <= 1 || (argc == 2 && std::strstr(argv[1], "-psn_") != nullptr);
    if (modes.audioServer || g_isLoginItemLauched || bare)
    {
        logMsg(KIV_LOG_INFORMATION, "Starting user-space audio server\n");
        checkMicrophoneAccess();
        return runUserSpaceServer() ? 0 : -1;
    }
    if (modes.checkSecurityDialog)
    {
        // The answer is carried by the exit code: 0 for an active dialog, -1 for none, so a script
        // can test it.
        if (checkForPermissionDialogs(modes.activate))
        {
            logMsg(KIV_LOG_INFORMATION, "System security dialog active\n");
            return 0;
        }
        logMsg(KIV_LOG_INFORMATION, "System security dialog not active\n");
        return -1;
    }
    int word = 0;
    if (modes.serviceStatus)
    {
        // A status query works without root, unlike start, stop and restart.
        const bool running = getServiceStatus(&word);
        return statusReport(running, word);
    }
    if (modes.serviceRestart)
    {
        // Checked before the stop, so that an unprivileged restart leaves the running service
        // alone.
        if (!isElevated())
            std::exit(requireRoot("restart"));
        // The return value is not a condition for going on: the start follows even if there was
        // nothing to stop. Only the result of startService decides the exit code.
        stopService(&word, modes.serviceStopAll);
        // Bit 2 of the word marks a stopped service here. Values 2 and 3 both have it, 1 does not.
        if ((word & 2) != 0)
            logMsg(KIV_LOG_INFORMATION, "Service is stopped\n");
        const bool running = startService(&word);
        return statusReport(running, word);
    }
    if (modes.serviceStart)
    {
        if (!isElevated())
            std::exit(requireRoot("start"));
        const bool running = startService(&word);
        return statusReport(running, word);
    }
    if (modes.serviceStop)
    {
        if (!isElevated())
            std::exit(requireRoot("stop"));
        // Success needs both a true result and the stopped bit; either one missing is reported as
        // a failure.
        if (stopService(&word, modes.serviceStopAll) && (word & 2) != 0)
        {
            logMsg(KIV_LOG_INFORMATION, "Service is stopped\n");
            return 0;
        }
        logMsg(KIV_LOG_WARNING, "Failed to stop service\n");
        return -1;
    }
    if (modes.foreground)
        return runServerMode(argv[0], argv + modes.foregroundIndex, argc - modes.foregroundIndex);
    if (modes.passwd)
    {
        logMsg(KIV_LOG_DEBUG, "Updating password\n");
        // A writable array, because the argument list takes char* and a string literal is const.
        // The list has no null at its end, so the count of 1 must match it.
        char option[] = "--passwd";
        char* args[] = {option};
        return runServerMode(argv[0], args, 1);
    }
    if (modes.validate)
        return runValidateInstall(argv[0], modes.validateValue);
    if (modes.brokerPasswd)
    {
        logMsg(KIV_LOG_DEBUG, "Updating broker password\n");
        char option[] = "--broker-passwd";
        char* args[] = {option};
        return runServerMode(argv[0], args, 1);
    }
    if (modes.serviceRun)
    {
        // Not root-only: run by a user, the supervisor keeps that user's own
        // server running, as scripts/run does unprivileged.
        runService(argv[0]);
        // If runService comes back, the mode counts as failed, whatever made it return.
        return -1;
    }
    return requestPermissions(modes.permissionKind != nullptr ? modes.permissionKind : "all", modes.terminalPermissions,
                              argc, argv)
               ? 0
               : -1;
}

// Without --echo-exit-code the code becomes the process's exit status. With it the status is 0 and
// the code goes to the file or to stdout, so the caller has to read it there: a code of -1 gives
// the text "-1" and status 0.
[[noreturn]] void finish(int code, const KivModes& modes)
{
    if (!g_echoExitCode)
        std::exit(code);
    if (modes.echoPath != nullptr)
    {
        logMsg(KIV_LOG_TRACE, "Exiting '%d', writing to %s\n", code, modes.echoPath);
        // Mode "w" empties an existing file, so it holds just this run's code, without a newline;
        // the stdout form has one.
        FILE* file = std::fopen(modes.echoPath, "w");
        if (file == nullptr)
        {
            logMsg(KIV_LOG_CRITICAL, "Can't open %s, errno %d\n", modes.echoPath, errno);
        }
        else
        {
            std::fprintf(file, "%d", code);
            std::fclose(file);
        }
    }
    else
    {
        logMsg(KIV_LOG_TRACE, "Exiting '%d'\n", code);
        std::printf("%d\n", code);
    }
    std::exit(0);
}

// head is a printf format and must contain exactly one %s, for name. lines must end with a null
// pointer, which is what stops the loop; a percent sign in a line is printed as it is. A blank
// line closes the entry.
void printEntry(const char* head, const char* name, const char* const* lines)
{
    std::printf(head, name);
    for (const char* const* line = lines; *line != nullptr; ++line)
        std::printf("%s\n", *line);
    std::printf("\n");
}

} // namespace

extern "C" {

// Calls the server's entry point inside this process, whereas the password modes go through
// runCommand. The library has to be loaded before g_kivStartServer is called.
int runValidateInstall(const char* program, const char* value)
{
    (void)value;
    if (!loadServerLibrary(true))
        std::exit(1);
    // A copy, so that the server gets a writable program name. It must live until the call
    // returns, because args points into it.
    std::string programText = program;
    char option[] = "--validate";
    char kind[] = "text";
    // Follows the convention of main: three arguments are counted and a null follows them.
    char* args[] = {&programText[0], option, kind, nullptr};
    const int code = g_kivStartServer(3, args);
    // Ends the process here unless the code has to be echoed. In that case it is returned, so that
    // runMode can pass it on to finish.
    if (!g_echoExitCode)
        std::exit(code);
    return code;
}

// Only prints; ending the process is left to the callers. A server library that cannot be loaded
// is tolerated, and the heading then says so in place of the version.
void printHelp()
{
    const char* name = g_appName != nullptr ? g_appName : "";
    // The -1 values are what gets printed if getOSVersion leaves a number unset.
    int major = -1;
    int minor = -1;
    int patch = -1;
    getOSVersion(&major, &minor, &patch);
    if (loadServerLibrary(true))
        std::printf("%s, server version %s, running on MacOS %d.%d.%d\n", name, getServerVersion(), major, minor,
                    patch);
    else
        std::printf("%s (server library not loaded), running on MacOS %d.%d.%d\n", name, major, minor, patch);
    std::printf("Usage: %s [OPTIONS]\n", name);
    std::printf("\nOPTIONS:\n\n");

    static const char* const audioServer[] = {"        start user space audio server", nullptr};
    printEntry("--%s\n", "audio-server", audioServer);
    static const char* const foreground[] = {
        "        run the server in the foreground.  Specify server arguments in [args].", nullptr};
    printEntry("--%s [args]\n", "foreground", foreground);
    std::printf("--help\n        print this help message\n\n");
    std::printf("--%s <file>\n", "server-logfile");
    std::printf("        set the server's log file path.  Default: \"%s\"\n\n", KIV_SERVER_LOG_FILE);
    static const char* const serverLogLevel[] = {
        "        set the server's log level.  Log levels: trace, debug, information, notice, warning, error, "
        "critical, none",
        nullptr};
    printEntry("--%s <loglevel>\n", "server-loglevel", serverLogLevel);
    std::printf("--%s <file>\n", "service-logfile");
    std::printf("        set the service's log file path.  Default: \"%s\"\n\n", KIV_SERVICE_LOG_FILE);
    static const char* const serviceLogLevel[] = {
        "        set the service's log level.  Log levels: trace, debug, information, notice, warning, error, "
        "critical, none",
        nullptr};
    printEntry("--%s <loglevel>\n", "service-loglevel", serviceLogLevel);
    static const char* const passwd[] = {
        "        set the XML config file password.  Uncommented Username and ShadowPassword tags must exist within "
        "the Server.Auth tag of the XML config file.",
        nullptr};
    printEntry("--%s\n", "passwd", passwd);
    static const char* const brokerPasswd[] = {
        "        set the XML config file password for the broker.  Uncommented Username and ShadowPassword tags "
        "must exist within the Server.Broker tag of the XML config file.",
        nullptr};
    printEntry("--%s\n", "broker-passwd", brokerPasswd);
    static const char* const permissions[] = {
        "        open one or more Permissions Dialogs to grant a permission to the server.",
        "        When launched from terminal, the command will respawn as an app", nullptr};
    printEntry("--%s <all|kbm|audio|video>\n", "permissions", permissions);
    std::printf("--%s <seconds>\n", "restart-delay");
    // The 5 here and the 60 below are literals, not read from the settings: "--restart-delay 9
    // --help" still shows 5. A changed default has to be edited here too.
    std::printf("        set the time the service will wait anytime a server restart is required.  Delay seconds "
                "defaults to %d\n\n",
                5);
    std::printf("--%s <count>\n", "restart-limit");
    std::printf("        stop the service when the server ended <count> times within %d seconds.  0 (the default) "
                "restarts it forever\n\n",
                60);
    static const char* const service[] = {"        manage the service status.  Commands:",
                                          "                status   : test service status",
                                          "                start    : start service",
                                          "                stop     : stop service",
                                          "                restart  : restart service",
                                          "                run      : used by launchd to execute service",
                                          nullptr};
    printEntry("--%s <command>\n", "service", service);
    static const char* const validate[] = {"        validates the installation.  Console output", nullptr};
    printEntry("--%s <command>\n", "validate", validate);
    static const char* const version[] = {"        returns the version number", nullptr};
    printEntry("--%s\n", "version", version);
    std::printf("%s (%s), version %s\n", name, getBundleID(), getServerVersionNumber());
    // Stdout is buffered in blocks when it goes to a pipe or file; flushing hands the help text
    // over before the caller continues.
    std::fflush(stdout);
}

void _mainExport(int argc, char** argv)
{
    // Terminals set TERM, while a start by launchd or the Finder normally comes without it, so its
    // presence is taken as a start from a terminal.
    g_isTerminalLauched = std::getenv("TERM") != nullptr;
    // Has to come before parseOptions, which logs its errors and leaves the service's log file
    // option to this call.
    initLog(argc, argv);
    KivModes modes;
    parseOptions(argc, argv, modes);
    // Written after parsing, so runs that end there, such as help, version or a bad option, log no
    // start message.
    logStartMessage(argc, argv);
    finish(runMode(argc, argv, modes), modes);
}

} // extern "C"
