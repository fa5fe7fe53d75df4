/*
 * Takes the server process from its command line to its end. Poco handles the options first, so
 * handleOption mostly records requests in members and statics; initialize then loads the
 * configuration, and main works through numbered stages in which one-shot requests such as help,
 * dry run, password change, validation or configuration write return an exit status. What is left
 * goes to runServer, which starts display, port and hub work in parallel jobs, waits for a
 * termination signal and hands over to shutdownServer. The stage order matters, because later
 * stages read settings that earlier ones register.
 */
#include "KivServer.h"

#include "RestartGuids.h"

#include "AudioSource.h"
#include "DisplayConfig.h"
#include "DisplayMonitorThread.h"
#include "FileDownloadMonitor.h"
#include "FileUploadHandler.h"
#include "KivAppPaths.h"
#include "KivAsyncJob.h"
#include "KivAuth.h"
#include "KivBaseConfig.h"
#include "KivBaseRunConfig.h"
#include "KivBuildInfo.h"
#include "KivCommonGlobals.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivExit.h"
#include "KivFileAccess.h"
#include "KivKeyMapper.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivOSVersion.h"
#include "KivPortProbe.h"
#include "KivServerGlobals.h"
#include "KivServerInfo.h"
#include "KivSystemHelpers.h"
#include "KivTunnelConfig.h"
#include "KivUserMessage.h"
#include "KvlCSCom.h"
#include "LocalCursor.h"
#include "MemoryRelease.h"
#include "MouseEventHandler.h"
#include "NativeVideoSource.h"
#include "OSSession.h"
#include "QoS.h"
#include "Server.h"
#include "ServerConfig.h"
#include "ServingNotice.h"
#include "ServerFileCache.h"
#include "ServerRunConfig.h"
#include "ServerWiring.h"
#include "StartupTerminationWatch.h"
#include "StreamAudioSource.h"
#include "StreamVideoSourceH264.h"
#include "VideoSourceFactory.h"
#include "VirtualHereSupport.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/String.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

// Options are handled before the logger and the registered settings are ready, so their values
// wait here until main applies them. The IsSet flags tell an option that was not given from one
// given with an empty value.
std::string _cmdLineOptionLogFile;
std::string _cmdLineOptionLogLevel = "information";
bool _cmdLineOptionLogLevelIsSet = false;
std::string _cmdLineOptionDebugCompTags;
bool _cmdLineOptionDebugCompTagsIsSet = false;
std::string _cmdLineOptionTraceCompTags;
bool _cmdLineOptionTraceCompTagsIsSet = false;
bool _cmdLineDisableMouse = false;

namespace {

// Atomic, as it is set and read through free functions that do not tie the caller to a thread.
std::atomic<bool> s_isMacOSXService{false};

// How long a stage of start-up may keep running after a stop was asked for.
constexpr int s_startupStopGraceMS = 1500;

// The one list behind the option's help text, the check in handleOption and its error message. A
// mode added here is accepted and listed at once; its work has to be added in doSecurityDryRun.
const char* const kDryRunModes[] = {"all", "video", "audio", "kbm", "install"};

// Puts the bar before each mode but the first, giving "all|video|audio|kbm|install".
std::string dryRunModeList()
{
    std::string list;
    for (const char* mode : kDryRunModes)
    {
        if (!list.empty())
            list += "|";
        list += mode;
    }
    return list;
}

// Set when the configuration could not be loaded: the run ends with 78
// before main does anything.
bool s_initializeFailed = false;

// Null as long as no base configuration is installed, so callers have to check the result.
Poco::Util::LayeredConfiguration* appConfig()
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    return base != nullptr ? &base->m_config : nullptr;
}

// Reads from the base configuration when there is one, else from the Poco application itself. A
// missing key, or a Poco exception in the fallback, gives an empty text, so callers can join the
// result without a check.
std::string appProperty(const std::string& key)
{
    Poco::Util::LayeredConfiguration* config = appConfig();
    if (config != nullptr)
        return config->getString(key, "");
    try
    {
        return Poco::Util::Application::instance().config().getString(key, "");
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

// A password typed on standard input (for "Server.Auth.Password=-"), so
// that no secret has to stand on the command line.
std::string readPasswordFromStdin()
{
    std::string line;
    std::getline(std::cin, line);
    // getline removes the line feed only. With input ending in CR LF, the carriage return would
    // otherwise become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The action on a screen larger than the limit is read straight from the
// file; a value that is no number is a configuration error, named in the log.
bool readScreenSizeExceededAction()
{
    try
    {
        VideoSourceFactory::configureScreenSize();
        return true;
    }
    catch (const Poco::SyntaxException&)
    {
        const std::string key = "Server.Video.ScreenSizeExceededAction";
        KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
        // Read again as plain text, because getInt threw before it returned anything and the log
        // should show what stands in the file.
        const std::string text = base != nullptr ? base->m_config.getString(key, "") : std::string();
        KivLogger::critical("Illegal value '" + text + "' for config setting " + key);
        return false;
    }
}

// The signals that end a server run in order; the main thread alone takes
// them (a hang-up, the terminal or the session going away, included).
sigset_t terminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// Waits for one of the blocked signals in `signals`: the library's own wait
// knows only SIGINT, SIGQUIT and SIGTERM.
int awaitTerminationSignal(const sigset_t& signals)
{
    // The signals have to be blocked in every thread before this wait; an unblocked thread would
    // take the signal with its default action and end the process.
    int signalNumber = 0;
    // sigwait returns an error number instead of 0 when the wait fails, and then no signal was
    // taken, so the wait starts again.
    while (sigwait(&signals, &signalNumber) != 0)
    {
    }
    return signalNumber;
}

std::string signalName(int signalNumber)
{
    // The library gives the name without its prefix, "TERM" for SIGTERM, and null for a number it
    // does not know, which is then logged as a number.
    const char* name = sigabbrev_np(signalNumber);
    return name != nullptr ? "SIG" + std::string(name) : std::to_string(signalNumber);
}

} // namespace

// One-way, as nothing here clears the flag. It has to be called before main reaches
// doOSInitStageTwo, or the run is treated as an ordinary one and sets the home folder.
void setIsMacOSXService()
{
    s_isMacOSXService = true;
}

bool getIsMacOSXService()
{
    return s_isMacOSXService;
}

// Passed to shutdownServer as the final code, so it decides the exit status of an orderly stop,
// unless a console session change replaces it with 1 or 2.
std::atomic<int> KivServer::m_exitCode{0};
std::string KivServer::m_versionStringExtended;
std::string KivServer::m_configName;
std::string KivServer::m_loadConfigName;
// These three settings reach the web client as lines of the script built in clientJSConfigText.
ConfigBoolValue KivServer::m_clntDebugKBMEvents("Server.WebClient.DebugKBMEvents", false, 6, 0);
ConfigIntValue KivServer::m_clntQosStatsLogInterval("Server.WebClient.QoSLogInterval", 10, -1, 3600, 6, 0);
ConfigIntValue KivServer::m_clntDebugLevel("Server.WebClient.LogLevel", 0, 0, 64, 6, 0);

// "none" marks a run without a dry run, and several stages of main compare with it. The validate
// mode is 0 for no validation, 1 for text, 2 for html and 3 for any other value given.
KivServer::KivServer()
    : m_passwdRequested(false), m_brokerPasswdRequested(false), m_dryRunMode("none"), m_helpRequested(false),
      m_versionRequested(false), m_versionExtRequested(false), m_infoShown(false), m_writeConfig(false),
      m_writeConfigSilent(false), m_validateMode(0)
{
}

KivServer::~KivServer() = default;

// --- derived texts ----------------------------------------------------------

std::string KivServer::progNameAndVersion()
{
    return appProperty("application.name") + ", version " + versionString();
}

// initialize sets the folder with a slash at its end, so the parts are joined as they are. Called
// before initialize, the path would lack that folder.
std::string KivServer::configPath()
{
    return appProperty("application.configDir") + appProperty("application.baseName") + ".xml";
}

// The first 7 characters of a digest over program name, version and configuration path. The
// process id is not part of it, so a restart with the same version and path gives the same hash.
std::string KivServer::serverInstanceHash()
{
    const std::string text = progNameAndVersion() + configPath();
    return md5sumBuffer(text.c_str()).substr(0, 7);
}

void KivServer::displayVersion(bool extended)
{
    if (!extended)
    {
        std::cout << "14.0.0.0" << std::endl;
        return;
    }
    // The date and time are those at which this source file was compiled, so they do not change
    // when only other files are rebuilt.
    std::cout << versionString() << " (" << __DATE__ << " " << __TIME__ << ")" << std::endl;
    std::cout.flush();
}

// --- POCO application -------------------------------------------------------

void KivServer::initialize(Poco::Util::Application& self)
{
    // No exception leaves this method. A failure is only remembered, because Poco would otherwise
    // choose the exit status; main still gets called and returns 78 as its first step.
    try
    {
        gAppPath = config().getString("application.dir", "");
        const std::string name = config().getString("application.name", "");
        // Poco::Path resolves the ".." in the text: "/opt/kiv/bin/" becomes "/opt/kiv/Resources/".
        // The slash kept at the end lets the file name be appended directly.
        const std::string resources = Poco::Path(gAppPath + "/../Resources/").toString();
        const std::string path = resources + name + ".xml";
        loadConfiguration(path, 0);
        s_bConfigurationLoaded = checkFileAttributes(path, EXISTS) == 0;
        if (s_bConfigurationLoaded)
            KivBaseConfig::setConfigFileLoadedStatus(path, true);
        // configPath reads this key, so it has to be set before main computes the digest and the
        // instance hash.
        config().setString("application.configDir", resources);
        Poco::Util::ServerApplication::initialize(self);
        ServerConfig::initInstance(config());
        ServerRunConfig::setRuntimeConfig();
    }
    catch (const Poco::Exception& e)
    {
        // POCO would end the run with 70 here; a configuration that cannot
        // be loaded is a configuration failure.
        logger().log(e);
        s_initializeFailed = true;
    }
    catch (const std::exception& e)
    {
        logger().error(e.what());
        s_initializeFailed = true;
    }
}

void KivServer::uninitialize()
{
    Poco::Util::ServerApplication::uninitialize();
}

bool KivServer::initializeLogging(bool required, std::string logFile)
{
    // These two modes run without a log. True here means that main may go on, not that a logger
    // exists.
    if (m_writeConfigSilent || m_validateMode != 0)
        return true;
    if (!KivLogger::initInstance(m_versionStringExtended, required, logFile))
        return false;
    // Only a level given on the command line is applied. The "information" the variable starts
    // with is never forced over the level the logger set up for itself.
    if (_cmdLineOptionLogLevelIsSet)
        KivLogger::setLogLevel(_cmdLineOptionLogLevel, false);
    return true;
}

bool KivServer::checkCertificateFileAccess()
{
    // Without HTTPS no key or certificate is needed, so there is nothing to check. Otherwise both
    // files have to be readable; checkFileAttributes answers 0 for success.
    if (!Server::useHTTPS())
        return true;
    Poco::Util::LayeredConfiguration& conf = config();
    const std::string keyFile = conf.getString("openSSL.server.privateKeyFile", "");
    const std::string certFile = conf.getString("openSSL.server.certificateFile", "");
    if (checkFileAttributes(keyFile, IS_READABLE) != 0)
        return false;
    return checkFileAttributes(certFile, IS_READABLE) == 0;
}

// --- command line -----------------------------------------------------------

void KivServer::defineOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    // The aliased keys become options below; they are installed with the
    // configuration object, which wraps this application's configuration.
    ServerConfig::initInstance(config());
    // The base class adds Poco's own server options first; handleOption passes each option to the
    // base class as well, so both sides see them.
    Poco::Util::ServerApplication::defineOptions(options);

    options.addOption(
        Option("help", "h", "Display help information on command line arguments").required(false).repeatable(false));
    options.addOption(
        Option("logLevel", "l",
               "Set the log level (ex: trace, debug, information, notice, warning, error, critical, none)")
            .required(false)
            .repeatable(false)
            .argument("level"));
    options.addOption(
        Option("logFile", "f", "Set the log file name").required(false).repeatable(false).argument("filename"));
    options.addOption(Option("version", "v", "Display the version number").required(false).repeatable(false));
    options.addOption(
        Option("version-ext", "V", "Display extended version information").required(false).repeatable(false));
    options.addOption(Option("validate", "", "Validate installation (output formats: text or html)")
                          .required(false)
                          .repeatable(false)
                          .argument("[text|html]"));
    options.addOption(Option("passwd", "pwd", "Change the admin password (i.e., Server.Auth.ShadowPassword)")
                          .required(false)
                          .repeatable(false));
    options.addOption(Option("broker-passwd", "", "Change the broker password (i.e., Server.Broker.ShadowPassword)")
                          .required(false)
                          .repeatable(false));
    options.addOption(Option("writeConfig", "w", "Write configuration file")
                          .required(false)
                          .repeatable(false)
                          .argument("filename", false));
    options.addOption(Option("writeConfigSilent", "n", "Silently write a configuration file creation without a backup")
                          .required(false)
                          .repeatable(false)
                          .argument("filename", false));
    options.addOption(Option("config", "", "Load additional configuration from file")
                          .required(false)
                          .repeatable(false)
                          .argument("filename"));
    // Repeatable, since each use carries a single key and value.
    options.addOption(Option("setConfig", "C", "Set a specific config value")
                          .required(false)
                          .repeatable(true)
                          .argument("<xmlpath>=<value>"));
    options.addOption(Option("keyboard", "", "Keyboard information")
                          .required(false)
                          .repeatable(true)
                          .argument(KivKeyMapper::commandOptions()));
    options.addOption(Option("dry-run", "", "Run once to trigger security dialog")
                          .required(false)
                          .repeatable(false)
                          .argument("run-type", false)
                          .argument("[" + dryRunModeList() + "]"));
    options.addOption(
        Option("disableMouse", "", "Disable capture of mouse movements").required(false).repeatable(false));
    options.addOption(
        Option("components-debug", "", "Generate debugging information for specific features (internal only)")
            .required(false)
            .repeatable(false)
            .argument("Component(s)"));
    options.addOption(Option("components-trace", "", "Generate trace information for specific features (internal only)")
                          .required(false)
                          .repeatable(false)
                          .argument("Component(s)"));
    // The configuration keys added as options have no branch of their own in handleOption; they
    // are caught by its last test, hasFullConfigKey.
    KivBaseConfig::setOptions(options);
}

// Called by Poco once for each option, before initialize. Most branches only store the request for
// main. Two act at once: an unknown dry-run mode ends the process, and configuration values are
// entered straight away through updateConfigEntry with their text trimmed.
void KivServer::handleOption(const std::string& name, const std::string& value)
{
    Poco::Util::ServerApplication::handleOption(name, value);

    if (name == "help")
        m_helpRequested = true;
    else if (name == "version")
        m_versionRequested = true;
    else if (name == "version-ext")
        m_versionExtRequested = true;
    else if (name == "logLevel")
    {
        _cmdLineOptionLogLevel = value;
        _cmdLineOptionLogLevelIsSet = true;
    }
    else if (name == "logFile")
        _cmdLineOptionLogFile = value;
    else if (name == "validate")
        m_validateMode = value == "text" ? 1 : value == "html" ? 2 : 3;
    else if (name == "disableMouse")
        _cmdLineDisableMouse = true;
    else if (name == "components-debug")
    {
        _cmdLineOptionDebugCompTags = value;
        _cmdLineOptionDebugCompTagsIsSet = true;
    }
    else if (name == "components-trace")
    {
        _cmdLineOptionTraceCompTags = value;
        _cmdLineOptionTraceCompTagsIsSet = true;
    }
    else if (name == "dry-run")
    {
        // An empty value stands for "all"; another value has to match a listed mode exactly, case
        // included.
        const std::string mode = value.empty() ? std::string("all") : value;
        bool known = false;
        for (const char* accepted : kDryRunModes)
            known = known || mode == accepted;
        if (!known)
        {
            // Printed directly, because the logger is not started while options are handled.
            std::printf("Invalid option specified '%s', only accepting '%s'\n", value.c_str(),
                        dryRunModeList().c_str());
            std::fflush(stdout);
            // The message is empty, so kivExit logs nothing. A shell sees -1 as 255, since only
            // the low 8 bits of the status are passed on.
            kivExit(-1, false, "");
        }
        m_dryRunMode = mode;
    }
    else if (name == "writeConfig")
    {
        m_writeConfig = true;
        m_configName = value;
    }
    else if (name == "writeConfigSilent")
    {
        // Both flags are needed: the first selects the write stage in main, the second keeps
        // initializeLogging from starting a logger.
        m_writeConfig = true;
        m_writeConfigSilent = true;
        m_configName = value;
    }
    else if (name == "config")
        m_loadConfigName = value;
    else if (name == "setConfig")
    {
        // Splits at the first equals sign, so the value may contain more of them: "A.b=c=d" sets
        // A.b to "c=d". Without an equals sign the option is ignored silently.
        const std::string::size_type equals = value.find('=');
        if (equals == std::string::npos)
            return;
        std::string key = value.substr(0, equals);
        std::string setting = Poco::trim(value.substr(equals + 1));
        if (key == "Server.Auth.Password")
        {
            // "-" reads the password from standard input.
            if (setting == "-")
                setting = readPasswordFromStdin();
            key = "Server.Auth.ShadowPassword";
            // Only the result of genShadowPassword goes into the configuration, under the shadow
            // key, and not the password itself. The text "not-set" stores an empty value instead,
            // also when it was typed on standard input.
            setting = setting == "not-set" ? std::string() : genShadowPassword(setting);
        }
        KivBaseConfig::updateConfigEntry(key, setting, true);
    }
    else if (name == "keyboard")
        m_keyboardCommands.push_back(value);
    else if (name == "passwd")
        m_passwdRequested = true;
    else if (name == "broker-passwd")
        m_brokerPasswdRequested = true;
    else if (KivBaseConfig::hasFullConfigKey(name))
        KivBaseConfig::updateConfigEntry(name, Poco::trim(value), true);
}

void KivServer::displayHelp()
{
    // The option set is copied without writeConfig, which therefore works but is not listed. The
    // formatter keeps a reference to this copy, so the copy has to live until the output is done.
    Poco::Util::OptionSet shown;
    for (const Poco::Util::Option& option : options())
    {
        if (option.fullName() != "writeConfig")
            shown.addOption(option);
    }
    Poco::Util::HelpFormatter formatter(shown);
    formatter.setCommand(commandName());
    formatter.setUsage("[OPTIONS]");
    formatter.setWidth(120);
    std::cout << commandName() << " (x64), version " << versionString() << "\n";
    std::cout << "\nSupports: " << 6 << " concurrent users";
    std::cout << "\n\n";
    formatter.format(std::cout);
    std::cout.flush();
}

// --- start-up ---------------------------------------------------------------

int KivServer::runPasswordChange(const std::string& key, const std::string& done, const std::string& failed)
{
    // The dialogue answers true when nothing was saved.
    const int result = changePassword(key) ? 1 : 0;
    // main returns this number unchanged as the exit status: 0 when the password was saved, 1 when
    // it was not.
    if (result == 0)
    {
        KivLogger::notice(done);
        return 0;
    }
    KivLogger::notice(failed);
    return result;
}

// Runs the numbered stages in order and returns the exit status. 78 stands for a configuration
// that cannot be used, 74 for a log, display configuration or output file that failed, 77 for a
// busy network port. A dry run returns its own sum of failures, and a failed password change
// returns 1.
int KivServer::main(const std::vector<std::string>& /*args*/)
{
    if (s_initializeFailed)
        return 78;
    // Every adapter that puts the hub behind a lower folder's interface, once,
    // before anything below can call up.
    wireServer();

    // A server run takes its termination signals on this thread only (see
    // runServer). They are blocked before the run's first thread starts (the
    // logger's comes next), so that every thread inherits the block. The
    // one-shot modes keep the default: a signal ends them at once.
    const bool serverRun = !m_helpRequested && !m_versionRequested && !m_versionExtRequested &&
                           m_keyboardCommands.empty() && m_dryRunMode == "none" && !m_writeConfig &&
                           m_validateMode == 0 && !m_passwdRequested && !m_brokerPasswdRequested;
    if (serverRun)
    {
        const sigset_t termination = terminationSignals();
        pthread_sigmask(SIG_BLOCK, &termination, nullptr);
        MemoryRelease::limitAllocatorPools();
    }

    // 1. Information options.
    if (m_helpRequested)
    {
        displayHelp();
        m_infoShown = true;
    }
    // Information options can be combined: each prints its text and sets the same flag, and the
    // shared return follows only after the extra configuration layer.
    if (m_versionRequested)
    {
        displayVersion(false);
        m_infoShown = true;
    }
    if (m_versionExtRequested)
    {
        displayVersion(true);
        m_infoShown = true;
    }
    // 2. One more configuration layer.
    if (!m_loadConfigName.empty())
        loadConfiguration(m_loadConfigName, 0);
    // 3.
    if (m_infoShown)
        return 0;

    // 4. Digest and self-description.
    const std::string configDigest = md5sumFile(configPath());
    const std::string instanceHash = serverInstanceHash();
    g_serverInfo.m_instance = instanceHash;
    g_serverInfo.m_version = versionString();
    g_serverInfo.m_processId = std::to_string(getpid());
    g_serverInfo.m_configFile = configPath();
    g_serverInfo.m_logDir = KivBaseRunConfig::logPath();
    // Has to be built before initializeLogging, which passes it to the logger.
    m_versionStringExtended = progNameAndVersion() + " started with PID " + std::to_string(getpid());

    // 5. A normal server run needs a writable log file.
    bool required = m_dryRunMode == "none" && !m_writeConfig && m_validateMode == 0 && !m_passwdRequested &&
                    !m_brokerPasswdRequested;

    // 6., 7. Component masks.
    registerOSConfigVarsStageOne();
    registerGlobalVariables();
    // The command line replaces the configured tags completely, even with an empty value; the two
    // lists are not merged. Both masks are set before the logger starts, so they hold from its
    // first line.
    KivLogger::m_featureDebug = KivCompToken::lookupCodes(_cmdLineOptionDebugCompTagsIsSet ? _cmdLineOptionDebugCompTags
                                                                                           : s_kivCompDebugTags.get());
    KivLogger::m_featureTrace = KivCompToken::lookupCodes(_cmdLineOptionTraceCompTagsIsSet ? _cmdLineOptionTraceCompTags
                                                                                           : s_kivCompTraceTags.get());

    // 8.
    doOSInitStageOne(required);

    // 9. Keyboard commands.
    if (!m_keyboardCommands.empty())
    {
        // Returns before initializeLogging, so a keyboard command also works where the log file
        // cannot be written.
        KivKeyMapper::executeCommands(m_keyboardCommands);
        return 0;
    }

    // 10.
    if (!initializeLogging(required, _cmdLineOptionLogFile))
        return 74;

    // 11. Dry run.
    if (m_dryRunMode != "none")
    {
        KivLogger::notice("Doing dry run '" + m_dryRunMode + "'");
        const int result = doSecurityDryRun();
        if (result == 0)
        {
            KivLogger::notice("Dry run '" + m_dryRunMode + "' successfull. Privilege granted.");
            return 0;
        }
        KivLogger::notice("Dry run '" + m_dryRunMode + "' not successfull. Test returned " + std::to_string(result));
        return result;
    }

    // 12.
    KivLogger::information("Configuration file MD5 hash '" + configDigest + "', instance hash '" + instanceHash + "'");

    // 13., 14. Password changes.
    if (m_passwdRequested)
        return runPasswordChange("Server.Auth.ShadowPassword", "Password updated.", "Password update attempt failed.");
    if (m_brokerPasswdRequested)
        return runPasswordChange("Server.Broker.ShadowPassword", "Broker password updated.",
                                 "Broker password update attempt failed.");

    // 15. Common configuration.
    KivBaseConfig::logConfigFiles();
    logDevEnv();
    registerOSConfigVarsStageTwo();
    registerConfigSessionVars();
    if (!m_writeConfig && m_validateMode == 0)
        startLauncherService();
    tunnelInitializeConfig();

    // 16. USB forwarding support.
    VHSupport::initVHSupport(true, config().getString("application.dir", ""));
    if (g_bVirtualHereCurrentlyEnabled)
    {
        registerConfigVHVars();
        // A library of the wrong version does not end the start. The error is recorded with the
        // hub and the remaining stages run as usual.
        const std::string version = VHSupport::getLibraryVersion();
        if (VHSupport::libIsCompatible(version))
            KIV_COMP_DEBUG(KIV_COMP_VH, "VirtualHere USB integration enabled");
        else
            Server::setError(1);
    }

    // 17., 18.
    registerStaticConfigVars();
    // Comes after the registration above, so the command line has the last word over the
    // configured value.
    if (_cmdLineDisableMouse)
        s_mouseEnabled.set(false);
    if (!s_mouseEnabled.get())
        KivLogger::information("Mouse capture disabled");

    // 19., 20.
    AudioSource::registerVariables();
    // A result other than 0 would end the run and become its exit status.
    const int stageTwo = doOSInitStageTwo();
    if (stageTwo != 0)
        return stageTwo;

    // 21. User notifications.
    if (userNotificationsEnabled() && !initializeNotifications())
    {
        // Notifications are optional: a failure is marked and the start goes on without them.
        KIV_DEBUG("User notifications disabled");
        userNotificationsSetError(true);
    }

    // 22.
    KivAuth::configureKivAuthInstance();

    // 23., 24.
    if (m_writeConfig || m_validateMode != 0)
        Server::configureInstance();
    registerConfigVideoFeatureVars();
    QoS::configureInstance();
    NativeVideoSource::configureInstance();

    // 25. Validation.
    if (m_validateMode != 0)
    {
        // Checked before anything is validated, since a report made without the configuration file
        // would describe defaults and not this installation.
        if (!s_bConfigurationLoaded)
        {
            std::cerr << "Can't validate server.  Configuration file access requires superuser / administrator "
                         "privileges.\n";
            return 78;
        }
        registerClientConfigVars();
        if (!checkCertificateFileAccess())
        {
            std::cerr << "Can't validate server.  Certificate file access requires superuser / administrator "
                         "privileges.\n";
            return 78;
        }
        VideoSourceFactory::configureInstance();
        validateInstall();
        return 0;
    }

    // 26. Configuration write.
    if (m_writeConfig)
    {
        // runServer would register these settings later, but this mode never gets there. They are
        // registered here so that they are known before the file is written.
        registerClientConfigVars();
        VideoSourceFactory::configureInstance();
        FileUploadHandler::configureInstance();
        FileDownloadMonitor::initInstance();
        std::string error;
        return KivBaseConfig::writeConfigFile(m_configName, true, error) ? 0 : 74;
    }

    // 27.
    return runServer();
}

// Returns a status only while the start can still fail or be stopped. Once the hub runs, the way
// out is shutdownServer, which ends the process. The port check runs beside the display look-up,
// and the hub is configured beside the client script and the video limits; each job is joined
// before its result is needed. After a stop request the joins come back to a check that returns 0.
int KivServer::runServer()
{
    // The termination signals are awaited by this thread only; blocked at the
    // start of main (again here, for callers that come here directly), so
    // that every thread inherits the block and none can die of a signal.
    const sigset_t termination = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    // Until the hub runs, a stop ends start-up at the next stage boundary.
    StartupTerminationWatch stopWatch(termination, s_startupStopGraceMS);

    // The network settings (a path prefix from the command line among them)
    // are judged before the displays are looked up: a refused setting ends
    // the start with 78 whether or not a display is there, which a display
    // job already at work could otherwise end first with its own code.
    if (!Server::configureNetInstanceBase())
        return 78;
    // This job and the port check start together. The display result is awaited at once, because
    // the steps below work with the displays; the port result is collected only before the hub is
    // initialised.
    std::unique_ptr<KivAsyncJob> displayJob(
        new KivAsyncJob("Initialize Display Config", &DisplayMonitorThread::initializeDisplayConfig));
    std::unique_ptr<KivAsyncJob> portJob(new KivAsyncJob("Check Network Port", &KivServer::checkNetworkPortAvailable));
    const bool displayLoaded = displayJob->join();
    // Asked before the job's result is judged, so a start ended by a signal returns 0 even if the
    // display job failed because of it.
    if (stopWatch.requested())
        return 0;
    if (!displayLoaded)
    {
        KivLogger::critical("Can't load display configuration");
        return 74;
    }
    // Runs while this thread builds the client script and settles the video limits, and is joined
    // further down. The write and validate modes call the same function directly from main.
    std::unique_ptr<KivAsyncJob> configureJob(new KivAsyncJob("Server configureInstance", &Server::configureInstance));
    createClientJSConfig();
    VideoSourceFactory::configureInstance();
    if (!readScreenSizeExceededAction())
        return 78;
    // The displays were loaded before the limit was settled.
    DisplayConfig::adjustStreamParameters(true);
    std::unique_ptr<KivAsyncJob> driversJob(new KivAsyncJob("logVideoDrivers", &VideoSourceFactory::logVideoDrivers));

    if (!VideoSourceFactory::configureVideoSourceFactory())
    {
        // With the default limits this gives "2560x1440", quotation marks included.
        const std::string size = "\"" + VideoSourceFactory::m_maxAllowedWidth.value() + "x" +
                                 VideoSourceFactory::m_maxAllowedHeight.value() + "\"";
        KivLogger::warning("Screen resolutions exceeds configured resolution limit " + size);
        // Action 4 alone ends the start, with 78. 3 and 2 only announce what will be done, any
        // other value adds no line, and the start goes on in these cases.
        switch (VideoSourceFactory::m_maxSceenSizeExceededAction.load())
        {
        case 4:
            KivLogger::error("   Server will exit now ...");
            return 78;
        case 3:
            KivLogger::warning("   Server will enable/disable access in a " + std::to_string(60) + " interval");
            break;
        case 2:
            KivLogger::warning("   Server will scale video to " + size);
            break;
        default:
            break;
        }
    }
    if (stopWatch.requested())
        return 0;
    if (!configureJob->join())
    {
        KivLogger::critical("Server instance configuration unexpectedly failed!");
        return 78;
    }
    if (!portJob->join())
    {
        // A failed check during a stop says little about the port, so the other server is looked
        // for only when nobody asked for a stop.
        if (!stopWatch.requested())
            logOtherServerInfo();
        // Asked a second time, because a stop can arrive while the other server is being queried;
        // it then wins over 77.
        return stopWatch.requested() ? 0 : 77;
    }
    const bool driversLogged = driversJob->join();
    if (stopWatch.requested())
        return 0;
    if (!driversLogged)
    {
        KivLogger::critical("Exiting ...");
        return 78;
    }
    KivUserMessage::registerAllUserMessages();

    Server::getServer();
    if (!Server::initialize())
    {
        KivLogger::error("Failed to initialize " + config().getString("application.name", ""));
        // Taken after the port check above: the same failure, found later.
        return Server::webPortInUse() ? 77 : 78;
    }
    FileUploadHandler::configureInstance();
    FileDownloadMonitor::initInstance();
    // Floods of connections leave their freed memory with the allocator.
    const MemoryRelease memoryRelease(ProcessAllocator::create(), std::chrono::seconds(5));
    // The watch has to end before awaitTerminationSignal waits for the same signals on this
    // thread, or the two would compete for them. True means that a stop had already come in. The
    // hub is initialised by now, so the run is ended through the orderly shutdown and no longer by
    // a plain return.
    if (stopWatch.end())
        shutdownServer(0, m_exitCode);
    KIV_DEBUG(config().getString("application.name", "") + " waiting for requests ...");
    logNetworkAddress();

    KIV_COMP_DEBUG(KIV_COMP_CONF, "Logging unused config file entries");
    KivBaseConfig::logUnusedConfigVars(true);

    // The listeners take connections: the supervisor may keep this start's
    // configuration file as one the server can start with.
    tellSupervisorServing();
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Server initalized, waiting for termination request");
    // The main thread stays here for as long as the server serves; requests are handled on other
    // threads.
    const int signalNumber = awaitTerminationSignal(termination);
    KivLogger::notice("Received termination signal " + signalName(signalNumber));
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Received termination signal");
    // Comes ahead of the 2-second exit timer, which shutdownServer arms before it calls the same
    // function again.
    VHSupport::stopVHSupport();
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Shutting down server thread");
    // Does not return, which is why no return statement follows. Message id 0 leaves the logged
    // reason at "Server shutdown".
    shutdownServer(0, m_exitCode);
}

// --- network checks ---------------------------------------------------------

bool KivServer::checkNetworkPortAvailable()
{
    // Runs as a job beside the display look-up. False makes runServer end with 77, or with 0 when
    // a stop was requested.
    try
    {
        const unsigned short port = Server::m_port.get();
        if (Server::useHTTPS())
        {
            if (!testPortAvailable(port, "localhost", true, true))
            {
                KivLogger::critical("Exiting ...");
                return false;
            }
            // The redirect port is a convenience: when port 80 is busy the server still starts,
            // while a busy main port fails the check.
            if (s_bRedirectHTTPPortEnabled && !testPortAvailable(80, "localhost", false, false))
                KivLogger::notice("Ignoring busy HTTP-Redirect port, continuing ...");
            return true;
        }
        if (!testPortAvailable(port, "localhost", false, true))
        {
            KivLogger::critical("Exiting ...");
            return false;
        }
        return true;
    }
    catch (...)
    {
        // An exception counts as a port that cannot be used, and it must not leave the job's
        // function.
        return false;
    }
}

// Helps the operator find out who holds the port: asks a server at the local address, with this
// server's own port and path prefix, for its description. It is called when the start has already
// failed, so errors are swallowed and the exit status stays the same.
void KivServer::logOtherServerInfo()
{
    try
    {
        kivServerInfo info;
        const int result = testServerConnection(Server::useHTTPS(), "127.0.0.1", Server::m_port.get(),
                                                Server::m_pathPrefix.get(), info);
        // Other results mean that there is no usable answer, for example when a different program
        // holds the port, and then nothing is logged.
        if (result != 0 && result != 1)
            return;
        KivLogger::critical("Another server is running:");
        KivLogger::critical("  " + info.m_version);
        KivLogger::critical("  Pid: " + info.m_processId + ", started; " + Poco::trim(info.m_startTime));
        KivLogger::critical("  Conf: " + info.m_configFile);
    }
    catch (...)
    {
    }
}

// Logs the addresses of the local interfaces for the enabled IP versions. Purely informative: if
// the list cannot be read, it returns quietly and the server goes on.
void KivServer::logNetworkAddress()
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    const bool ipv4 = s_bIPv4Enabled;
    const bool ipv6 = s_bIPv6Enabled;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // getifaddrs also lists interfaces without an address, for which this pointer is null;
        // reading the family would crash.
        if (entry->ifa_addr == nullptr)
            continue;
        // The IPv6 length also covers the shorter IPv4 text, so one buffer serves both families.
        // It is cleared for each entry.
        char text[INET6_ADDRSTRLEN] = {0};
        if (ipv4 && entry->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        else if (ipv6 && entry->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                      sizeof(text));
        else
            continue;
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Address: " + std::string(text) + " (" + std::string(entry->ifa_name) + ")");
    }
    // The loop moves its own pointer, so list still points to the head and the whole chain is
    // freed.
    freeifaddrs(list);
}

// --- client configuration script -------------------------------------------

std::string KivServer::clientJSConfigText()
{
    // Script lines in their output order. Numbers are inserted as text without quotes, so the
    // client reads them as numbers; each line ends with its own line feed because the lines are
    // joined without a separator.
    const std::string lines[] = {
        "var LogIntervalSec = " + m_clntQosStatsLogInterval.value() + ";\n",
        "var serverOS = \"MacOS\";\n",
        "var DEBUG_KBM_EVENTS = " + BOOLTOSTD(m_clntDebugKBMEvents.get()) + ";\n",
        "var DEBUG_LEVEL = " + m_clntDebugLevel.value() + ";\n",
        "var KeyboardMouseEnabled = true;\n",
        "var MAX_KIVLINK_FRAME_SIZE = " + std::to_string(33554432) + ";\n",
    };
    char buffer[2048];
    std::size_t used = 0;
    for (const std::string& line : lines)
    {
        // A line that memcpy_s refuses is left out whole and used stays as it was, so the script
        // never holds half a statement. With level 0 the line "var DEBUG_LEVEL = 0;" and its line
        // feed move used on by 21.
        if (memcpy_s(buffer + used, sizeof(buffer) - used, line.data(), line.size()) != nullptr)
            used += line.size();
    }
    // Built with an explicit length, as the buffer has no terminating zero.
    return std::string(buffer, used);
}

// The settings are registered first because clientJSConfigText reads them. The script is made in
// memory and entered in the file cache under the web path, so later changes to these settings do
// not alter it until this runs again.
void KivServer::createClientJSConfig()
{
    registerClientConfigVars();
    const std::string name = ServerRunConfig::webPath() + "server-config.js";
    KIV_DEBUG("Creating js client configuration file \"server-config.js\"");
    std::string text = clientJSConfigText();
    ServerFileCache::add(name, reinterpret_cast<unsigned char*>(&text[0]), static_cast<unsigned>(text.size()));
}

// --- OS start-up stages and dry run ----------------------------------------

void KivServer::doOSInitStageOne(bool& /*required*/)
{
    // This stage runs before initializeLogging, so that the log folder is prepared by the time the
    // log file is opened.
    g_serverInfo.m_osName = "MacOS";
    // Created 0755 and refused when others may write it; a failure shows
    // later as an unwritable log file.
    std::string error;
    KivAppPaths::prepareLogFolder(KivAppPaths::logDir(), error);
}

// Only a run outside the service sets the home folder. main treats a result other than 0 as a
// reason to stop.
int KivServer::doOSInitStageTwo()
{
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Running on MacOS X, version " + getOSVersionString() + " (Intel)");
    if (getIsMacOSXService())
        KIV_COMP_DEBUG(KIV_COMP_CONF, "Running as MacOS service");
    else
        setHomeFolder();
    return 0;
}

void KivServer::startLauncherService() {}

bool KivServer::enableUserSpaceServices()
{
    return true;
}

// Runs the tests the mode selects and adds up their failures: 32 for audio, 64 for video, 128 for
// pointer movement. Each sum names its parts, so 96 means audio and video failed, and the largest,
// 224, still fits into an 8-bit exit status. The pointer test has to stay last, because it returns
// from inside its loop.
int KivServer::doSecurityDryRun()
{
    const bool all = m_dryRunMode == "all";
    int result = 0;
    if (all || m_dryRunMode == "audio")
    {
        StreamAudioSource::registerVariables();
        std::string device;
        if (!StreamAudioSource::configureOutputAudioDevice(device, true))
            result += 32;
    }
    if (all || m_dryRunMode == "video")
    {
        StreamVideoSourceH264::configureInstance();
        StreamVideoSourceH264::configureEncoderParameter();
        if (!StreamVideoSourceH264::testStreamEncoder(false))
            result += 64;
    }
    if (all || m_dryRunMode == "kbm")
    {
        // Both counters run over all attempts and need not be consecutive; the first to see its
        // third case decides. When the position reads 0, 0 throughout, the target is 3, 3,
        // attempts 1 and 2 raise stayed to 2, and attempt 3 fails the test with 128.
        int stayed = 0;
        int reached = 0;
        for (int attempt = 1; attempt <= 99; ++attempt)
        {
            int x = 0;
            int y = 0;
            LocalCursor::getCurrentCursorPosition(x, y);
            int targetX = 0;
            int targetY = 0;
            MouseEventHandler::doMouseMicroMove(targetX, targetY);
            // Gives the move time to take effect; reading at once could still show the old
            // position.
            sleepMS(25);
            int nowX = 0;
            int nowY = 0;
            LocalCursor::getCurrentCursorPosition(nowX, nowY);
            // Start and target lie 3 apart on both axes, so one reading cannot match both. A
            // pointer found anywhere else, for instance because a user is moving it, counts for
            // neither side.
            if (nowX == x && nowY == y)
            {
                // Compared before counting, so two earlier cases plus this one make three.
                if (stayed == 2)
                {
                    const std::string text = "Moving cursor failed after " + std::to_string(attempt) + " iterations";
                    if (compDebugLifted(KIV_COMP_CONF))
                        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_CONF, false) + ":" + text);
                    else
                        KivLogger::error(text);
                    return result + 128;
                }
                ++stayed;
            }
            else if (nowX == targetX && nowY == targetY)
            {
                if (reached == 2)
                {
                    KIV_COMP_DEBUG(KIV_COMP_CONF,
                                   "Moved cursor successfully, test needed " + std::to_string(attempt) + " iterations");
                    return result;
                }
                ++reached;
            }
        }
    }
    // Also reached when 99 attempts, about 2.5 seconds of waiting, brought no decision; the
    // pointer test then adds nothing to the sum.
    return result;
}

} // namespace kiv
