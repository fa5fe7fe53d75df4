/*
 * Connects the application to the USB forwarding programs through a library loaded at run time.
 * initVHSupport() runs first: it reads the settings, loads the library, initializes its client or
 * server side and checks that the outside program can be executed. After that, client requests go
 * as text commands through sendVHClientCommand(), and the XML status replies supply the server's
 * host name, which is cached for addressing devices. g_bVirtualHereCurrentlyEnabled gates these
 * operations, s_libMutex serializes calls into the library, and setError() keeps the last error
 * for the caller to read.
 */
#include "VirtualHereSupport.h"

#include "KivAppPaths.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivOSVersion.h"
#include "VHUsbDevices.h"
#include "VHUsbEntry.h"
#include "VirtualHereConfig.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>

#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>

#include <list>
#include <mutex>
#include <vector>

namespace kiv {

// Set from the settings by vhInitializeConfig(). A failed library load, a missing program or a
// version mismatch clears it again, and checkClientInstall() can turn it back on.
std::atomic<bool> g_bVirtualHereCurrentlyEnabled{false};
// Raised when initialization found the library but no executable client program;
// checkClientInstall() clears it once the program is there.
std::atomic<bool> VHSupport::s_checkForVHClientInstall{false};

namespace {

const char* const vhCmpId = "VHSupport";
// libIsCompatible() compares just the first two parts, so 14.0.7 would match and 14.1.0 would not.
const char* const kRequiredVersion = "14.0.0";

// Guards the code and text below as a pair. They belong to the whole process, and many methods
// reset them on entry, so read them right after the call that failed.
std::mutex s_errorMutex;
int s_errorCode = 0;
std::string s_errorMsg;
std::atomic<bool> s_initVHSupportCalled{false};
// Loaded at most once on the main thread during start-up, never unloaded.
Poco::SharedLibrary* s_libVirtualHere = nullptr;
// This placeholder has no dots, so libIsCompatible() rejects it as undetermined if it is asked
// before a library was loaded.
std::string s_libVersion = "LIB_NOT_LOADED";
// Stays 0 when initialization ends early. Otherwise it is stored as 3 plus 1 if the program runs:
// 3 reads "stopped" and 4 "running" in vhStateToString().
std::atomic<int> s_vhIntegrationState{0};
typedef int (*ExecFunction)(const char*, char**, bool);
typedef int (*InitFunction)(const char*, const char*, const char*);
typedef bool (*StartStopFunction)();
typedef void (*LogFunction)(std::string);
// Null until the last step of loadLib(). Atomic because sendVHClientCommand() may read it on
// another thread.
std::atomic<ExecFunction> s_vhcExec{nullptr};
// The library is called from several threads; it is not asked to cope.
std::recursive_mutex s_libMutex;
// Guards the server name only; the two path caches below have mutexes of their own inside their
// getters.
std::mutex s_nameMutex;
std::string s_vhServerName;
std::string s_vhClientConfigFilePath;
std::string s_vhClientLogFilePath;

// The library takes plain function pointers, so each log level needs a function with exactly the
// LogFunction signature. loadLib() passes them by position, from trace up to fatal.
void logTrace(std::string text)
{
    KivLogger::trace(text);
}
void logDebug(std::string text)
{
    KIV_DEBUG(text);
}
void logInformation(std::string text)
{
    KivLogger::information(text);
}
void logNotice(std::string text)
{
    KivLogger::notice(text);
}
void logWarning(std::string text)
{
    KivLogger::warning(text);
}
void logError(std::string text)
{
    KivLogger::error(text);
}
void logCritical(std::string text)
{
    KivLogger::critical(text);
}
void logFatal(std::string text)
{
    KivLogger::fatal(text);
}

void setServerName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(s_nameMutex);
    s_vhServerName = name;
}

// Returns a copy made under the lock, since a status reply handled on another thread may replace
// the name at any time.
std::string serverName()
{
    std::lock_guard<std::mutex> lock(s_nameMutex);
    return s_vhServerName;
}

void* symbolOf(const std::string& name)
{
    // getSymbol() throws for an unknown name, so hasSymbol() is asked first and callers need to
    // handle just a null pointer.
    if (s_libVirtualHere == nullptr || !s_libVirtualHere->hasSymbol(name))
    {
        KivLogger::error("Can't find symbol: " + name);
        return nullptr;
    }
    return s_libVirtualHere->getSymbol(name);
}

// Information line under the VH token: prefixed when the token is lifted.
void vhInformation(const std::string& text)
{
    if (compDebugLifted(KIV_COMP_VH))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_VH, false) + ":" + text);
    else
        KivLogger::information(text);
}

// Splits at each dot and keeps empty parts: "14.0.2" gives "14", "0", "2", and "14." gives "14"
// and an empty part. The result has at least one part, even for an empty version.
std::vector<std::string> splitVersion(const std::string& version)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

} // namespace

void VHSupport::setError(int code, const std::string& message)
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    s_errorCode = code;
    s_errorMsg = message;
}

int VHSupport::errorCode()
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    return s_errorCode;
}

std::string VHSupport::errorMessage()
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    return s_errorMsg;
}

// Runs its steps in the order they depend on each other: settings, library, program, running
// state. A step that fails leaves the integration off and skips the rest.
void VHSupport::initVHSupport(bool client, const std::string& /*applicationDir*/)
{
    // The exchange lets one caller through for the life of the process. A second caller returns at
    // once, even while the first is still working.
    if (s_initVHSupportCalled.exchange(true))
        return;
    setError(0, "");
    vhInitializeConfig();
    // Has to follow vhInitializeConfig(), which would otherwise set the flag again from the
    // settings.
    if (isBigSur())
        g_bVirtualHereCurrentlyEnabled = false;
    if (!g_bVirtualHereCurrentlyEnabled)
    {
        setError(1, "VirtualHere integration is not enabled");
        KIV_DEBUG(std::string(vhCmpId) + ": " + errorMessage());
        return;
    }
    // The flag must still be on here: loadLib() calls initVHClient() or initVHServer(), and these
    // do nothing while it is off.
    if (!loadLib(client))
    {
        g_bVirtualHereCurrentlyEnabled = false;
        setError(1, "VirtualHere USB module not found");
        KIV_DEBUG(std::string(vhCmpId) + ": " + errorMessage());
        return;
    }
    // Unlike a failed library load, this keeps the error that checkExecutables() stored, because
    // its text names the path.
    if (!checkExecutables(client))
    {
        if (client)
        {
            KivLogger::error(std::string(vhCmpId) + ": VirtualHere client '" + vhClientPath() + "' not executable");
            KivLogger::error(std::string(vhCmpId) + ": Disabling VirtualHere integration for now");
            // The library stays loaded, so a client program installed later can be taken into use
            // without a restart.
            s_checkForVHClientInstall = true;
        }
        else
        {
            KivLogger::error(std::string(vhCmpId) + ": VirtualHere server '" + vhServerPath() + "' not executable");
            KivLogger::error(std::string(vhCmpId) + ": Disabling VirtualHere integration");
        }
        g_bVirtualHereCurrentlyEnabled = false;
        return;
    }
    // The client has to answer a status command to count as running, which needs the library
    // function fetched by loadLib(). For the server a matching process is enough.
    s_vhIntegrationState = 3 + (client ? (checkVHClientRunning() ? 1 : 0) : (programRunning(vhServerPath()) ? 1 : 0));
    KIV_DEBUG(std::string(vhCmpId) + (client ? ": VH client installation ok, " : ": VH server installation ok, ") +
              vhStateToString());
    KIV_DEBUG(std::string(vhCmpId) + ": Initialized");
}

std::string VHSupport::libPath()
{
    // gAppPath is "application.dir", set by the start-up before this runs.
    Poco::Path path(gAppPath + "/" + KivAppPaths::libraryName(LIB_FILENAME));
    // A relative gAppPath is resolved against the current directory.
    path.makeAbsolute();
    return path.toString();
}

// Fetches what the rest of the code needs in a fixed order: version, log functions, program
// initialization, command function. A missing symbol ends it with false, though the library itself
// stays loaded.
bool VHSupport::loadLib(bool client)
{
    if (s_libVirtualHere != nullptr)
        return true;
    const std::string path = libPath();
    if (checkFileAttributes(path, EXISTS) != 0)
    {
        vhInformation("USB Forwarding disabled.  Server USB Module is required to enable this feature.");
        return false;
    }
    // The mutex is recursive for this path: initProgram() locks it again on the same thread while
    // this lock is still held.
    std::lock_guard<std::recursive_mutex> libLock(s_libMutex);
    Poco::SharedLibrary* library = new Poco::SharedLibrary();
    // On failure the object is deleted and s_libVirtualHere stays null, so symbolOf() keeps
    // refusing. The Poco types come before std::exception, their base class, which would otherwise
    // catch them first.
    try
    {
        library->load(path);
    }
    catch (const Poco::NotFoundException&)
    {
        KivLogger::error("Can't find library: " + path);
        delete library;
        return false;
    }
    catch (const Poco::LibraryLoadException& e)
    {
        KivLogger::error("Library load error: " + path + ": " + e.displayText());
        delete library;
        return false;
    }
    catch (const std::exception& e)
    {
        KivLogger::error("Error loading library: " + path + ": " + e.what());
        delete library;
        return false;
    }
    catch (...)
    {
        KivLogger::error("Can't load library: " + path);
        delete library;
        return false;
    }
    // Published only after a successful load, and before the first symbolOf() call, which looks in
    // this pointer.
    s_libVirtualHere = library;
    void* versionSymbol = symbolOf("vhLibraryVersion");
    if (versionSymbol == nullptr)
        return false;
    typedef const char* (*VersionFunction)();
    const char* version = reinterpret_cast<VersionFunction>(versionSymbol)();
    // A null version becomes an empty string, which libIsCompatible() then rejects because it has
    // a single part.
    s_libVersion = version != nullptr ? version : "";
    vhInformation("Loaded library: " + path + ", version " + s_libVersion);
    void* loggerSymbol = symbolOf("kivLibLoggerInit");
    if (loggerSymbol == nullptr)
        return false;
    typedef int (*LoggerInit)(LogFunction, LogFunction, LogFunction, LogFunction, LogFunction, LogFunction, LogFunction,
                              LogFunction);
    // Done before the program's initialization, so the library already has our log functions when
    // that runs. The argument order must match LoggerInit.
    reinterpret_cast<LoggerInit>(loggerSymbol)(logTrace, logDebug, logInformation, logNotice, logWarning, logError,
                                               logCritical, logFatal);
    if (client)
        initVHClient();
    else
        initVHServer();
    // Required in server mode as well: without this symbol loading fails for both sides.
    void* execSymbol = symbolOf("vhcExec");
    if (execSymbol == nullptr)
        return false;
    s_vhcExec = reinterpret_cast<ExecFunction>(execSymbol);
    return true;
}

std::string VHSupport::getLibraryVersion()
{
    return s_libVersion;
}

// For "14.0.3" the first two parts match "14.0.0" and the current flag is returned. "14.1.0" is a
// mismatch and "14.0" has too few parts; both turn the integration off.
bool VHSupport::libIsCompatible(const std::string& version)
{
    const std::vector<std::string> have = splitVersion(version);
    const std::vector<std::string> need = splitVersion(kRequiredVersion);
    if (have.size() < 3 || need.size() < 3)
    {
        KivLogger::error("Can't determine library version, disabling USB support");
        g_bVirtualHereCurrentlyEnabled = false;
        return false;
    }
    // Returns the flag instead of true, so a matching version doesn't enable an integration that
    // was switched off for another reason.
    if (have[0] == need[0] && have[1] == need[1])
        return g_bVirtualHereCurrentlyEnabled;
    KivLogger::error("Tessel Desk Server USB Module version mismatch");
    KivLogger::error("   Installed version:  " + have[0] + "." + have[1]);
    // Fixed text; it has to change together with kRequiredVersion.
    KivLogger::error("   Required version:   14.0");
    KivLogger::error("USB support disabled");
    g_bVirtualHereCurrentlyEnabled = false;
    return false;
}

// Resets the error and nothing else: the library stays loaded and no program is stopped here.
void VHSupport::stopVHSupport()
{
    setError(0, "");
}

// Repeats the test for the client program that initialization failed to find. It doesn't load the
// library, so it fits the case that raised s_checkForVHClientInstall, where loading had already
// succeeded.
void VHSupport::checkClientInstall()
{
    if (checkFileAttributes(vhClientPath(), IS_EXECUTABLE) == 0)
    {
        s_checkForVHClientInstall = false;
        s_vhIntegrationState = 3 + (checkVHClientRunning() ? 1 : 0);
        KivLogger::notice(std::string(vhCmpId) + ": Found VirtualHere client installation");
        KivLogger::notice(std::string(vhCmpId) + ": Enabling VirtualHere integration");
        g_bVirtualHereCurrentlyEnabled = true;
        return;
    }
    // Also turns off an integration that was on, when the client program has since been removed.
    g_bVirtualHereCurrentlyEnabled = false;
}

int VHSupport::integrationState()
{
    return s_vhIntegrationState.load();
}

std::string VHSupport::vhStateToString()
{
    switch (s_vhIntegrationState.load())
    {
    case 0:
        return "unknown";
    case 1:
        return "service stopped";
    case 2:
        return "service running";
    case 3:
        return "stopped";
    case 4:
        return "running";
    default:
        return "UNDEFINED STATE";
    }
}

// Installs nothing; it reports whether the integration is on and stores error 1 if it is not.
bool VHSupport::installVHSupport(bool, const std::string&)
{
    setError(0, "");
    if (!g_bVirtualHereCurrentlyEnabled)
    {
        setError(1, "VirtualHere integration is not enabled");
        KIV_DEBUG(std::string(vhCmpId) + ": " + errorMessage());
    }
    return g_bVirtualHereCurrentlyEnabled;
}

namespace {

// Shared by client and server, which differ in symbol, paths and log text. It returns 0 when the
// integration is off or the symbol is missing, otherwise the library's own result.
int initProgram(const char* symbol, const char* offLine, const std::string& program, const std::string& config,
                const std::string& log)
{
    if (!g_bVirtualHereCurrentlyEnabled)
    {
        KivLogger::critical(offLine);
        return 0;
    }
    void* init = symbolOf(symbol);
    if (init == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(s_libMutex);
    // The pointers refer to strings that the caller built for this one call, and they end with it.
    return reinterpret_cast<InitFunction>(init)(program.c_str(), config.c_str(), log.c_str());
}

} // namespace

int VHSupport::initVHClient()
{
    setError(0, "");
    return initProgram("vhcInit", "VHSupport::initVHClient: VirtualHere not enabled", vhClientPath(),
                       getVHClientConfigFilePath(), getVHClientLogFilePath());
}

int VHSupport::initVHServer()
{
    setError(0, "");
    return initProgram("vhsInit", "VHSupport::initVHServer: VirtualHere not enabled", vhServerPath(),
                       getVHServerConfigFilePath(), getVHServerLogFilePath());
}

bool VHSupport::checkExecutables(bool client)
{
    setError(0, "");
    const std::string path = client ? vhClientPath() : vhServerPath();
    if (checkFileAttributes(path, IS_EXECUTABLE) != 0)
    {
        setError(4, "Can't find or execute '" + path + "'");
        KIV_DEBUG(std::string(vhCmpId) + ": " + errorMessage());
        return false;
    }
    return true;
}

// Looks for a process whose executable is this very file, so another program with the same name
// doesn't count.
bool VHSupport::programRunning(const std::string& path)
{
    char resolved[PATH_MAX];
    // The links under /proc hold resolved paths, so symbolic links in our path must be resolved
    // before comparing. A program that doesn't exist ends here as not running.
    if (realpath(path.c_str(), resolved) == nullptr)
        return false;
    const std::string target = resolved;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(proc))
    {
        const std::string name = entry->d_name;
        // Process directories have purely numeric names; other entries are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char exe[PATH_MAX];
        // readlink() adds no terminating zero, so the string is built from the returned length. A
        // link that can't be read, such as that of a process that has just ended, is skipped.
        const ssize_t n = readlink(("/proc/" + name + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n <= 0)
            continue;
        if (std::string(exe, static_cast<std::size_t>(n)) == target)
        {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

std::string VHSupport::getVHClientConfigFilePath()
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Built on first use and then kept; the lock covers both the test and the assignment, and the
    // caller gets a copy.
    if (s_vhClientConfigFilePath.empty())
    {
        Poco::Path path(KivAppPaths::bundlePath("/Applications/tessel-desk.app/Contents/Resources") + "/" +
                        "vhclient.cnf");
        path.makeAbsolute();
        s_vhClientConfigFilePath = path.toString();
    }
    return s_vhClientConfigFilePath;
}

std::string VHSupport::getVHClientLogFilePath()
{
    static std::mutex mutex;
    // Tested before the cached path, so switching the log off takes effect even after a path was
    // built. The empty result is passed on to the library as the log path.
    if (!s_bVirtualHereCreateClientLog.get())
        return "";
    std::lock_guard<std::mutex> lock(mutex);
    if (s_vhClientLogFilePath.empty())
    {
        Poco::Path path(KivAppPaths::logPath("/var/log/com.quillworks.tessel-desk/vhclient.log"));
        path.makeAbsolute();
        s_vhClientLogFilePath = path.toString();
    }
    return s_vhClientLogFilePath;
}

// With an empty text it fails silently and leaves the logging to the caller, as startVHServer()
// and stopVHServer() do. With a text it also stores error 1.
bool VHSupport::enabledCheck(const std::string& offText)
{
    setError(0, "");
    if (g_bVirtualHereCurrentlyEnabled)
        return true;
    if (!offText.empty())
    {
        setError(1, offText);
        KivLogger::error(std::string(vhCmpId) + ": " + offText);
    }
    return false;
}

// The reply is set on success, but only if the library returned a buffer, and cleared when the
// command fails. With the integration off it stays untouched, so pass an empty string if old
// content could mislead.
bool VHSupport::sendVHClientCommand(const std::string& command, std::string& reply, bool flag)
{
    setError(0, "");
    const ExecFunction exec = s_vhcExec.load();
    if (!g_bVirtualHereCurrentlyEnabled || exec == nullptr)
    {
        KivLogger::critical("VHSupport::sendVHClientCommand: VirtualHere not enabled");
        return false;
    }
    KIV_COMP_TRACE(KIV_COMP_VH, std::string(vhCmpId) + ": Running VirtualHere client command " + command);
    char* buffer = nullptr;
    int result = 0;
    {
        // Held for the library call alone. Other threads' commands wait for this one, while
        // copying and logging happen outside the lock.
        std::lock_guard<std::recursive_mutex> lock(s_libMutex);
        result = exec(command.c_str(), &buffer, flag);
    }
    if (result == 0)
    {
        reply.clear();
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Failed VirtualHere client command " + command);
        return false;
    }
    if (buffer != nullptr)
    {
        reply = buffer;
        // The library allocates the buffer and we release it with free(), so it must come from
        // malloc().
        std::free(buffer);
    }
    KIV_COMP_TRACE(KIV_COMP_VH, std::string(vhCmpId) + ": Finished VirtualHere client command " + command);
    return true;
}

bool VHSupport::getVHClientStatus(std::string& reply)
{
    if (!enabledCheck("Can't query VH client status, VirtualHere integration is not enabled"))
        return false;
    reply.clear();
    const bool sent = sendVHClientCommand("GET CLIENT STATE", reply, false);
    // Each successful status query also refreshes the cached server name. The result is ignored,
    // because a reply without a connected server is still a valid status.
    if (sent)
        fetchVHServerHostName(reply);
    return sent;
}

// Two tests: the process has to exist, and it has to answer. The second also refreshes the cached
// server name through getVHClientStatus().
bool VHSupport::checkVHClientRunning()
{
    if (!programRunning(vhClientPath()))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": VH client not running: " + vhClientPath());
        return false;
    }
    std::string reply;
    if (!getVHClientStatus(reply))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": VH client not responding, " + reply);
        return false;
    }
    // Plain text such as an error message doesn't start with '<' and counts as not running.
    return !reply.empty() && reply[0] == '<' && reply.find("state") != std::string::npos;
}

namespace {

bool callStartStop(const char* symbol)
{
    void* function = symbolOf(symbol);
    if (function == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> lock(s_libMutex);
    return reinterpret_cast<StartStopFunction>(function)();
}

} // namespace

// Gives the server part of VHSupport, in another source file, access to the helper in the unnamed
// namespace.
bool vhCallStartStop(const char* symbol)
{
    return callStartStop(symbol);
}

// startVHServer() asks this before it stops a running server, so a server that could not be
// started again is left alone.
bool vhSymbolPresent(const char* symbol)
{
    return symbolOf(symbol) != nullptr;
}

// Leaves a client that answers as it is, whereas startVHServer() restarts its program. A client
// process that exists but doesn't answer is not counted as running, so vhcStart is called for it
// too.
bool VHSupport::startVHClient()
{
    setError(0, "");
    if (!g_bVirtualHereCurrentlyEnabled)
    {
        KivLogger::critical("VHSupport::startVHClient: VirtualHere not enabled");
        return false;
    }
    if (checkVHClientRunning())
    {
        KIV_COMP_TRACE(KIV_COMP_VH,
                       std::string(vhCmpId) + ": " + KIV_VH_CLIENT_NAME + " currently running.  Not starting it again");
        return true;
    }
    if (callStartStop("vhcStart"))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Started VirtualHere client");
        return true;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Can't start VirtualHere client");
    return false;
}

bool VHSupport::stopVHClient()
{
    setError(0, "");
    if (!g_bVirtualHereCurrentlyEnabled)
    {
        KivLogger::critical("VHSupport::stopVHClient: VirtualHere not enabled");
        return false;
    }
    if (callStartStop("vhcStop"))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Stopped VirtualHere client");
        return true;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Can't stop VirtualHere client");
    return false;
}

bool VHSupport::removeManualHosts()
{
    if (!enabledCheck("Can't remove manual hubs, VirtualHere integration is not enabled"))
        return false;
    KIV_COMP_DEBUG(KIV_COMP_VH, "VHSupport: Remove all manual hubs");
    std::string reply;
    if (!sendVHClientCommand("MANUAL HUB REMOVE ALL", reply, false))
        return false;
    // The command itself can succeed while the reply text says that the client is gone or silent.
    // A restart follows in that case, and its outcome doesn't change the result.
    if (reply.find("is not running") != std::string::npos || reply.find("No response from") != std::string::npos)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, "VHSupport: Restarting VH client");
        stopVHClient();
        startVHClient();
    }
    return true;
}

bool VHSupport::addManualHost(unsigned int port)
{
    if (!enabledCheck("Can't add manual hub, VirtualHere integration is not enabled"))
        return false;
    KIV_COMP_DEBUG(KIV_COMP_VH, "VHSupport: Add manual hub at port " + std::to_string(port));
    std::string reply;
    return sendVHClientCommand("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port), reply, false);
}

bool VHSupport::forceVHClientConnect(const std::string& name)
{
    if (!enabledCheck("Can't enforce VH client connect, VirtualHere integration is not enabled"))
        return false;
    KIV_COMP_DEBUG(KIV_COMP_VH, "VHSupport: VHClient connect");
    // Comes before the comparison for a reason: if the client is already running, the check inside
    // queries its status and so refreshes the name compared next.
    startVHClient();
    if (serverName() == name)
        return true;
    // Old hubs are removed first, so the client isn't left with a manual hub from an earlier
    // connection beside the new one.
    removeManualHosts();
    return addManualHost(static_cast<unsigned int>(s_iVirtualHereClientPortNumber.get()));
}

namespace {

// Sends a device command; "OK" succeeds, any failure text fails (a device
// still in use must not be forgotten), other replies succeed when not empty.
bool sendDeviceCommand(const std::string& action, const std::string& command)
{
    std::string reply;
    if (!VHSupport::sendVHClientCommand(command, reply, false))
        return false;
    KIV_COMP_DEBUG(KIV_COMP_VH, action + " device '" + command + "', response '" + reply + "'");
    if (reply == "OK")
        return true;
    if (reply.find("FAILED") != std::string::npos || reply.find("ERROR") != std::string::npos)
        return false;
    KIV_DEBUG("Unexpected response '" + reply + "'");
    return !reply.empty();
}

} // namespace

bool VHSupport::connectDevice(const std::string& address, const std::string& name)
{
    if (!enabledCheck("Can't connect VH device, VirtualHere integration is not enabled"))
        return false;
    // The client is asked for its status only when no server name is cached.
    if (serverName().empty() && !fetchVHServerHostName())
    {
        KIV_DEBUG("Can't connect VH device, VirtualHere server hostname not found");
        // Keeps the code that the failed lookup stored, for example 10 for a reply without a host
        // name, and replaces just the text.
        const int code = errorCode();
        setError(code, "Can't connect remote VirtualHere device " + address + " @ " + name);
        KivLogger::error(std::string(vhCmpId) + ": " + errorMessage());
        return false;
    }
    // The library expects the server name and address joined by a dot: "desk1" and "112" give
    // "USE,desk1.112".
    return sendDeviceCommand("Connecting", "USE," + serverName() + "." + address);
}

bool VHSupport::disconnectDevice(const std::string& address, const std::string&)
{
    if (!enabledCheck("Can't disconnect VH device, VirtualHere integration is not enabled"))
        return false;
    // Makes no lookup, unlike connectDevice(): without a cached name the call fails.
    if (serverName().empty())
    {
        setError(0, "Can't disconnect VH device, VirtualHere server hostname not found");
        KivLogger::error(std::string(vhCmpId) + ": " + errorMessage());
        return false;
    }
    return sendDeviceCommand("Disconnecting", "STOP USING," + serverName() + "." + address);
}

bool VHSupport::fetchVHServerHostName()
{
    std::string reply;
    if (!getVHClientStatus(reply))
        return false;
    KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Retrieved VirtualHere server status: " + reply);
    if (reply.empty() || reply[0] != '<')
        return false;
    // getVHClientStatus() has parsed this reply already but drops the result; parsing again tells
    // whether a name was found.
    return fetchVHServerHostName(reply);
}

bool VHSupport::fetchVHServerHostName(const std::string& reply)
{
    // Cleared first, so the name of a lost server doesn't survive a reply that holds none. Other
    // threads can see an empty name until the new one is set.
    setServerName("");
    if (reply.empty() || reply[0] != '<')
        return false;
    try
    {
        Poco::XML::DOMParser parser;
        parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
        Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(reply);
        // The filter yields nothing but elements, which is what makes the static_cast below valid.
        Poco::XML::NodeIterator it(document, Poco::XML::NodeFilter::SHOW_ELEMENT);
        for (Poco::XML::Node* node = it.nextNode(); node != nullptr; node = it.nextNode())
        {
            if (node->nodeName() != "connection")
                continue;
            auto* element = static_cast<Poco::XML::Element*>(node);
            if (!element->hasAttribute("hostname"))
                continue;
            const std::string host = element->getAttribute("hostname");
            setServerName(host);
            // The first non-empty host name in document order wins; a connection with an empty one
            // is passed over and the search goes on.
            if (!host.empty())
                return true;
        }
    }
    catch (const Poco::Exception& e)
    {
        KIV_DEBUG(std::string(vhCmpId) + ": Can't read the client state: " + e.displayText());
    }
    // errorMessage() returns its copy and releases s_errorMutex before setError() locks it. Only
    // the code changes, to 10.
    setError(10, errorMessage());
    return false;
}

bool VHSupport::parseClientStatus(const std::string& reply)
{
    if (reply.empty() || reply[0] != '<')
        return false;
    std::list<VHUsbEntry> devices;
    try
    {
        Poco::XML::DOMParser parser;
        parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
        Poco::AutoPtr<Poco::XML::Document> document = parser.parseString(reply);
        Poco::XML::NodeIterator it(document, Poco::XML::NodeFilter::SHOW_ELEMENT);
        for (Poco::XML::Node* node = it.nextNode(); node != nullptr; node = it.nextNode())
        {
            if (node->nodeName() != "device" || !node->hasAttributes())
                continue;
            auto* element = static_cast<Poco::XML::Element*>(node);
            // parse() throws if an id is missing or not a decimal number; the handler below then
            // logs that instead of the device list.
            devices.emplace_back(Poco::NumberParser::parse(element->getAttribute("idVendor")),
                                 Poco::NumberParser::parse(element->getAttribute("idProduct")),
                                 element->getAttribute("address"),
                                 element->getAttribute("vendor") + " " + element->getAttribute("product"),
                                 element->getAttribute("state"));
        }
        for (const VHUsbEntry& device : devices)
            KIV_DEBUG("Item: " + device.toString());
    }
    catch (const Poco::Exception& e)
    {
        KIV_DEBUG(std::string(vhCmpId) + ": Can't read the device list: " + e.displayText());
    }
    return true;
}

bool VHSupport::checkVHClientConnected(const std::string& name)
{
    // Compares with the cached name and sends nothing, so the answer is as recent as the last
    // status reply.
    return serverName() == name;
}

std::string VHSupport::getVHServerHostName()
{
    return serverName();
}

} // namespace kiv
