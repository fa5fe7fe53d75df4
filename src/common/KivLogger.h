#pragma once
// The one logger of the server library: static writers over POCO's main
// logger "KIV", level tests that call sites use before building a text, the
// per-component masks and debugCompressed's repeat folding.

#include <atomic>
#include <cstdint>
#include <string>

namespace Poco {
class Logger;
}

namespace kiv {

class ConfigStringValue;
class ConfigShellStringValue;
class ConfigIntValue;
class ConfigBoolValue;

/// Holder of a POCO logger. It does not own the logger (POCO's registry does);
/// holders are never freed.
struct PocoLogger
{
    explicit PocoLogger(Poco::Logger* logger) : m_logger(logger) {}
    Poco::Logger* m_logger;
};

/// Static-only logger. Writers may be called from any thread; until the main
/// logger is set up every writer writes nothing.
class KivLogger
{
public:
    /// The main logger "KIV"; null until logging is set up.
    static std::atomic<PocoLogger*> m_kivPocoLogger;
    /// Component masks: a set bit lifts that component's lines to information.
    static std::atomic<uint64_t> m_featureDebug;
    static std::atomic<uint64_t> m_featureTrace;

    static void fatal(std::string text);
    static void critical(std::string text);
    static void error(std::string text);
    static void warning(std::string text);
    static void notice(std::string text);
    static void information(std::string text);
    static void debug(std::string text);
    static void trace(std::string text);

    /// Writes at debug; with force, for one line even when the level is lower.
    static void debugFL(std::string text, bool force);
    /// Folds equal consecutive texts into one line written by flushRepeated.
    static void debugCompressed(std::string text);
    static void flushRepeated();

    static bool traceOn(PocoLogger* logger) { return levelAtLeast(logger, 8); }
    static bool debugOn(PocoLogger* logger) { return levelAtLeast(logger, 7); }
    static bool informationOn(PocoLogger* logger) { return levelAtLeast(logger, 6); }
    static bool noticeOn(PocoLogger* logger) { return levelAtLeast(logger, 5); }
    static bool warningOn(PocoLogger* logger) { return levelAtLeast(logger, 4); }
    static bool errorOn(PocoLogger* logger) { return levelAtLeast(logger, 3); }
    static bool criticalOn(PocoLogger* logger) { return levelAtLeast(logger, 2); }

    static void traceL(PocoLogger* logger, std::string text);
    static void debugL(PocoLogger* logger, std::string text);
    static void informationL(PocoLogger* logger, std::string text);
    static void noticeL(PocoLogger* logger, std::string text);
    static void warningL(PocoLogger* logger, std::string text);
    static void errorL(PocoLogger* logger, std::string text);
    static void criticalL(PocoLogger* logger, std::string text);

    static void setForceBootLogFile();
    static bool getForceBootLogFile();
    static void setDisableStdOut();
    static bool getDisableStdOut();

    /// Current level of a holder's logger, 0 for a null holder.
    static int levelOf(PocoLogger* logger);

    // Logging settings and set-up (KivLoggerSetup.cpp). Set-up runs once, on
    // the main thread, before other threads log.
    static ConfigStringValue m_logLevel;         ///< "Server.LogLevel"
    static ConfigStringValue m_logFormat;        ///< "Server.LogFormat"
    static ConfigShellStringValue m_applLogFile; ///< "Server.LogFile"
    static ConfigIntValue m_maxLogFileSize;      ///< "Server.LogFileSize" (units of 1024 bytes)
    static ConfigIntValue m_maxLogFileCount;     ///< "Server.LogFileNumber"
    static ConfigBoolValue m_useSystemLog;       ///< "Server.SystemLog"

    /// Reads the settings, builds the channel chain (log file, system log),
    /// creates the main logger and writes the start line. False when the log
    /// file can't be written and requireLogFile is set.
    static bool initInstance(std::string startLine, bool requireLogFile, std::string logFile);
    /// Console-only set-up for the keyboard's command mode.
    static bool initConsoleInstance(std::string startLine);
    /// Registers the six settings and works out the log file's path.
    static bool processConfiguration(std::string logFile);
    /// Writes the start line; false when the log file can't be written.
    static bool start(std::string startLine, bool requireLogFile);
    static bool stop(std::string stopLine);
    /// Change callback of "Server.LogLevel".
    static bool reinitializeLogLevel(const std::string& key, std::string& value, bool& needsRestart,
                                     bool& needsNewSession);
    /// Sets the setting (silently or not) and the main logger's level; an
    /// unknown level name raises Poco::InvalidArgumentException.
    static void setLogLevel(std::string level, bool silent);
    static std::string getLogLevel();
    /// Takes effect at the next set-up.
    static void setLogFile(std::string path);
    static std::string getLogFilePath();
    static std::string getServiceLogFilePath();

private:
    static bool levelAtLeast(PocoLogger* logger, int priority) { return levelOf(logger) >= priority; }
    static void writeMain(int priority, const std::string& text);
    static void writeTo(PocoLogger* logger, int priority, const std::string& text);

    static std::atomic<int> m_repeatCount;
};

/// A new holder for Poco::Logger::get(name).
PocoLogger* getPocoLogger(const std::string& name);
/// Sets a logger's level by POCO's level names or a number 1 to 8; an unknown
/// name raises Poco::InvalidArgumentException.
void setLogLevel(PocoLogger* logger, const std::string& level);

} // namespace kiv

// Call-site macros: the text expression is evaluated only when the line will
// be written, so a disabled debug or trace call costs one level test.
#define KIV_DEBUG(text)                                                                                                \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::kiv::KivLogger::debugOn(::kiv::KivLogger::m_kivPocoLogger))                                              \
            ::kiv::KivLogger::debug(text);                                                                             \
    } while (0)

#define KIV_TRACE(text)                                                                                                \
    do                                                                                                                 \
    {                                                                                                                  \
        if (::kiv::KivLogger::traceOn(::kiv::KivLogger::m_kivPocoLogger))                                              \
            ::kiv::KivLogger::trace(text);                                                                             \
    } while (0)
