#pragma once
// Process-wide facts of the service library: how the process was started,
// its own small log (level filter, line format, log file choice, start banner,
// the server-start mark) and the version texts of launcher, service library
// and server library.

#include <cstddef>

// Log levels of logMsg; 0 writes nothing at all.
#define KIV_LOG_NONE 0
#define KIV_LOG_TRACE 1
#define KIV_LOG_DEBUG 2
#define KIV_LOG_INFORMATION 3
#define KIV_LOG_NOTICE 4
#define KIV_LOG_WARNING 5
#define KIV_LOG_ERROR 6
#define KIV_LOG_CRITICAL 7
#define KIV_LOG_FATAL 8

// The exported entry points carry default visibility; all else stays hidden.
#define KIV_SERVICE_EXPORT __attribute__((visibility("default")))

// Fixed paths; the log paths go through the log folder, the bundle paths
// through the running bundle (KivAppPaths).
#define KIV_LOG_FOLDER "/var/log/com.quillworks.tessel-desk"
#define KIV_SERVICE_LOG_FILE KIV_LOG_FOLDER "/service.log"
#define KIV_AUDIO_LOG_FILE KIV_LOG_FOLDER "/tessel-desk-audio.log"
#define KIV_INSTALL_LOG_FILE KIV_LOG_FOLDER "/tessel-desk-install.log"
#define KIV_SERVER_LOG_FILE KIV_LOG_FOLDER "/tessel-desk.log"
#define KIV_APP_MACOS_FOLDER "/Applications/tessel-desk.app/Contents/MacOS"
#define KIV_BUNDLE_ID "com.quillworks.tessel-desk"

extern "C" {

// Launch context. Written once during start-up on the main thread; the
// service library runs no other thread, so plain values suffice.
extern bool g_isTerminalLauched;
extern bool g_isInstallerLauched;
extern bool g_isLoginItemLauched;
extern bool inDebugger;
extern bool g_psnArgument;
extern bool g_echoExitCode;
extern char* appPath;
extern char* g_appName;
/// The canonical path of the loaded service library, from the launcher.
extern char* g_serviceLibraryPath;

// Server log options handed to every server run (null when not set).
extern char* g_serverLogFile;
extern char* g_serverLogLevel;

// Service log state.
extern char* g_logFile;
extern bool g_logToFile;
extern int g_logLevel;
extern int s_savedLogLevel;

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// Records argv[0] as the application path and its last component as the
/// application name; only the first call counts.
void setAppNameAndAppPath(const char* path);
/// True when the argument after the first one containing "service" contains "run".
bool isService(int argc, char** argv);
/// Login-item start (and records it), or any argument containing "audio-server".
bool isLoginItemLauched(int argc, char** argv);
/// The bundle identifier, cached after the first call.
const char* getBundleID();
bool isRunByInstaller();

/// The tag of a level: "(TT)" .. "(FF)", "()" for any other number.
const char* getLevelTag(int level);
/// 0..8 for a level name (any case), -1 otherwise.
int parseLogLevel(const char* name);
bool setLogLevel(const char* name);
bool isActiveLogLevel(int level);
void suppressVerboseLogging();
void unsuppressVerboseLogging();
/// One service log line; the message carries its own line end.
void logMsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// A line without level, tag or pid.
void doLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Chooses the service log file from the command line and the launch context.
void initLog(int argc, char** argv);
/// The start banner.
void logStartMessage(int argc, char** argv);
/// Writes "Service: Starting server" into the server's log file.
void markRestart();

// Version texts.
const char* getServerVersion();
const char* getServerVersionNumber();
/// Formats the three server texts from the server's version facts; clearing
/// them when format is false.
void setServerVersionTexts(bool format, int major, int minor, int patch, int build, int buildNumber, const char* tags,
                           const char* sourceRevision, bool debug, bool devel);
const char* getLauncherVersionNumber();
const char* getLauncherFullVersionNumber();
const char* getLauncherBuildVersionNumber();
const char* getServiceLibraryVersionNumber();
const char* getServiceLibraryVersionString();
void setServiceLibraryVersionString();
/// The canonical path of the loaded service library ("" until the launcher said).
const char* getServiceLibraryPath();
KIV_SERVICE_EXPORT int _setLauncherVersion(int major, int minor, int patch, const char* build, const char* libraryPath);

// Path normalisation with a component stack.
struct KivPathStack
{
    char* items[1024];
    int count;
};
void stackPush(KivPathStack* stack, char* item);
char* stackPop(KivPathStack* stack);
/// The pieces joined by "/" as a new text (free() it).
char* stackSerialize(KivPathStack* stack);
/// A new text (free() it): "." and empty pieces dropped, ".." resolved.
char* semicanonicalize(const char* path);

#pragma GCC visibility pop

} // extern "C"
