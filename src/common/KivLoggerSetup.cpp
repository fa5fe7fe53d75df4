// The logging settings and the set-up of the logger's channel chain: a
// rotating log file, the system log on its own thread, and the main logger.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigShellStringValue.h"
#include "ConfigStringValue.h"
#include "KivAppPaths.h"
#include "KivBaseRunConfig.h"
#include "KivCompToken.h"
#include "KivLogLineFormatter.h"
#include "KivLogger.h"

#include <Poco/AsyncChannel.h>
#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>
#include <Poco/SyslogChannel.h>
#include <Poco/Thread.h>

#include <exception>
#include <iostream>
#include <mutex>

namespace kiv {

ConfigStringValue KivLogger::m_logLevel("Server.LogLevel", "information",
                                        {"trace", "debug", "information", "notice", "warning", "error", "critical",
                                         "fatal", "none"},
                                        2, KIV_COMP_OTHER);
ConfigStringValue KivLogger::m_logFormat("Server.LogFormat", "%Y-%m-%d %H:%M:%S.%i:%q%q:(%I):%t", {}, 6,
                                         KIV_COMP_OTHER);
ConfigShellStringValue KivLogger::m_applLogFile("Server.LogFile", "/var/log/com.quillworks.tessel-desk/tessel-desk.log",
                                                2, KIV_COMP_OTHER);
ConfigIntValue KivLogger::m_maxLogFileSize("Server.LogFileSize", 32368, 16384, 33554432, 2, KIV_COMP_OTHER);
ConfigIntValue KivLogger::m_maxLogFileCount("Server.LogFileNumber", 4, 1, 32, 6, KIV_COMP_OTHER);
ConfigBoolValue KivLogger::m_useSystemLog("Server.SystemLog", true, 2, KIV_COMP_OTHER);

namespace {

// Set-up state. Set-up runs on the main thread, but the log viewer reads the
// path from web threads.
std::mutex s_setupMutex;
std::string s_loggingPath;
Poco::AutoPtr<Poco::FileChannel> m_fileChannel;
Poco::AutoPtr<Poco::ConsoleChannel> m_consoleChannel;
Poco::AutoPtr<Poco::SplitterChannel> m_splitterChannel;
// The file branch of the splitter, kept so that start can take it out.
Poco::AutoPtr<Poco::FormattingChannel> s_fileBranch;
// Why the log file may not be opened (a symbolic link, a folder others can
// write); empty when it may.
std::string s_fileRefused;

/// Every output of the log (file, terminal, system log) writes its lines
/// through the one line formatter. A null sink is set later.
Poco::AutoPtr<Poco::FormattingChannel> formattedBranch(const std::string& pattern, const Poco::Channel::Ptr& sink)
{
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new KivLogLineFormatter);
    formatter->setProperty("pattern", pattern);
    formatter->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> branch(new Poco::FormattingChannel(formatter));
    if (!sink.isNull())
        branch->setChannel(sink);
    return branch;
}

void registerLogLevel()
{
    KivLogger::m_logLevel.registerValue(1, false, false, &KivLogger::reinitializeLogLevel);
}

void registerRestartSetting(ConfigStringValue& entry)
{
    entry.registerValue(2, true, false, nullptr);
}

PocoLogger* installMainLogger()
{
    Poco::Logger& root = Poco::Logger::root();
    Poco::Logger& main = Poco::Logger::get("KIV");
    // "KIV" may exist from before the set-up; it follows the root's chain.
    main.setChannel(root.getChannel());
    main.setLevel(root.getLevel());
    PocoLogger* holder = new PocoLogger(&main);
    KivLogger::m_kivPocoLogger.store(holder, std::memory_order_release);
    return holder;
}

std::string parentFolder(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

bool KivLogger::processConfiguration(std::string logFile)
{
    registerLogLevel();
    registerRestartSetting(m_logFormat);
    m_maxLogFileSize.registerValue(2, true, false, nullptr);
    m_maxLogFileCount.registerValue(2, true, false, nullptr);
    m_applLogFile.registerValue(2, true, false, nullptr);
    m_useSystemLog.registerValue(2, true, false, nullptr);

    // A --logFile path is for this run only: it never becomes the setting,
    // so that a configuration written in the same run does not keep it.
    const std::string raw = logFile.empty() ? m_applLogFile.get() : logFile;
    const std::string value = logFile.empty()
                                  ? m_applLogFile.value()
                                  : KivBaseRunConfig::cleanPath(KivBaseRunConfig::expandEnvironmentString(logFile));
    const std::string folder = KivBaseRunConfig::logPath();
    // The written text decides too: cleaning turns "./x.log" into "x.log",
    // which is still meant relative to the working folder.
    auto direct = [](const std::string& text) {
        return !text.empty() &&
               (text[0] == '.' || text[0] == '/' || text[0] == '\\' || text.find(':') != std::string::npos);
    };
    std::string path = folder + value;
    if (direct(value) || direct(raw))
        path = value;
    // The fixed log folder of the bundle moves with the configured log folder.
    path = KivAppPaths::logPath(path);
    std::lock_guard<std::mutex> lock(s_setupMutex);
    s_loggingPath = path;
    return true;
}

bool KivLogger::initInstance(std::string startLine, bool requireLogFile, std::string logFile)
{
    processConfiguration(logFile);
    {
        std::lock_guard<std::mutex> lock(s_setupMutex);
        if (!KivBaseRunConfig::runInServiceMode() && !KivBaseRunConfig::startedByService() && !getDisableStdOut())
            m_consoleChannel = new Poco::ConsoleChannel;

        // Checked before the file channel opens it: the server runs as root.
        s_fileRefused.clear();
        if (KivAppPaths::prepareLogFolder(parentFolder(s_loggingPath), s_fileRefused))
            KivAppPaths::prepareLogFile(s_loggingPath, s_fileRefused);

        m_fileChannel = new Poco::FileChannel;
        m_fileChannel->setProperty("path", s_loggingPath);
        m_fileChannel->setProperty("rotation", std::to_string(m_maxLogFileSize.get()) + " K");
        m_fileChannel->setProperty("archive", "timestamp");
        m_fileChannel->setProperty("purgeCount", std::to_string(m_maxLogFileCount.get()));

        s_fileBranch = formattedBranch(m_logFormat.value(), m_fileChannel);

        const bool systemLog = m_useSystemLog.get();
        if (m_consoleChannel.isNull() && !systemLog)
        {
            Poco::Logger::root().setChannel(s_fileBranch);
        }
        else
        {
            m_splitterChannel = new Poco::SplitterChannel;
            m_splitterChannel->addChannel(s_fileBranch);
            m_splitterChannel->addChannel(formattedBranch("%q%q: %t", m_consoleChannel));
            if (systemLog)
            {
                // The system log gets the same written form as the file: its
                // texts carry what clients sent too. Lines are formatted on
                // the writer's thread; only the write waits in the queue
                // (formatting there could still run while statics go at exit).
                Poco::AutoPtr<Poco::SyslogChannel> syslog(new Poco::SyslogChannel(
                    "tessel-desk-bin", Poco::SyslogChannel::SYSLOG_PID, Poco::SyslogChannel::SYSLOG_USER));
                Poco::AutoPtr<Poco::AsyncChannel> async(new Poco::AsyncChannel(syslog, Poco::Thread::PRIO_NORMAL));
                m_splitterChannel->addChannel(formattedBranch("%t", async));
            }
            Poco::Logger::root().setChannel(m_splitterChannel);
        }
        Poco::Logger::root().setLevel(m_logLevel.value());
    }
    installMainLogger();

    if (start(startLine, requireLogFile) || !requireLogFile)
    {
        KivBaseRunConfig::logSettings();
        return true;
    }
    return false;
}

bool KivLogger::initConsoleInstance(std::string startLine)
{
    registerLogLevel();
    {
        std::lock_guard<std::mutex> lock(s_setupMutex);
        m_consoleChannel = new Poco::ConsoleChannel;
        Poco::Logger::root().setLevel(m_logLevel.value());
    }
    installMainLogger();
    return start(startLine, true);
}

bool KivLogger::start(std::string startLine, bool requireLogFile)
{
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(s_setupMutex);
        refused = s_fileRefused;
    }
    if (refused.empty())
    {
        try
        {
            information(startLine);
            return true;
        }
        catch (const Poco::Exception& e)
        {
            refused = e.displayText();
        }
        catch (const std::exception& e)
        {
            refused = e.what();
        }
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_setupMutex);
        path = s_loggingPath;
        if (!m_splitterChannel.isNull() && !s_fileBranch.isNull())
        {
            m_splitterChannel->removeChannel(s_fileBranch);
        }
        else if (!s_fileBranch.isNull())
        {
            // Without a splitter the file was the only way out: the lines that
            // follow are dropped rather than thrown at every writer.
            Poco::Logger::root().setChannel(nullptr);
            Poco::Logger::get("KIV").setChannel(nullptr);
        }
    }
    // The log file was the place to say why; without it the terminal is.
    if (requireLogFile)
        std::cerr << "Can't write to the log file at '" << path << "': " << refused << std::endl;
    try
    {
        if (!refused.empty())
            debug(refused);
        if (requireLogFile)
            error("Can't write to the log file at '" + path +
                  "'.  Please close any applications that are currently using the log file and try again.");
        else
            debug("Can't write to the log file at '" + path + "'.");
    }
    catch (...)
    {
    }
    return false;
}

bool KivLogger::stop(std::string stopLine)
{
    try
    {
        information(stopLine);
    }
    catch (...)
    {
    }
    std::lock_guard<std::mutex> lock(s_setupMutex);
    if (!m_fileChannel.isNull())
        m_fileChannel->close();
    PocoLogger* main = m_kivPocoLogger.load(std::memory_order_acquire);
    if (main != nullptr && main->m_logger != nullptr)
    {
        Poco::Channel::Ptr channel = main->m_logger->getChannel();
        if (channel)
            channel->close();
    }
    return true;
}

bool KivLogger::reinitializeLogLevel(const std::string&, std::string& value, bool&, bool&)
{
    m_logLevel.setString(value);
    PocoLogger* main = m_kivPocoLogger.load(std::memory_order_acquire);
    if (main != nullptr)
        kiv::setLogLevel(main, m_logLevel.value());
    return true;
}

void KivLogger::setLogLevel(std::string level, bool silent)
{
    registerLogLevel();
    if (silent)
        m_logLevel.setStringSilent(level);
    else
        m_logLevel.setString(level);
    PocoLogger* main = m_kivPocoLogger.load(std::memory_order_acquire);
    if (main != nullptr)
        kiv::setLogLevel(main, level);
}

std::string KivLogger::getLogLevel()
{
    return m_logLevel.value();
}

void KivLogger::setLogFile(std::string path)
{
    m_applLogFile.registerValue(2, true, false, nullptr);
    m_applLogFile.setString(path);
}

std::string KivLogger::getLogFilePath()
{
    std::lock_guard<std::mutex> lock(s_setupMutex);
    return s_loggingPath;
}

std::string KivLogger::getServiceLogFilePath()
{
    return KivBaseRunConfig::logPath() + "service.log";
}

} // namespace kiv
