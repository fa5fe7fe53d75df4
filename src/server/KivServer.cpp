/*
 * Turns a command line into one of several runs: help and version output, a password change, a dry
 * run, an installation check, a configuration write or the server itself. POCO calls defineOptions
 * and handleOption first, which mostly record requests, then initialize, which loads the
 * configuration, and then main, which takes the requests in a fixed order. A normal run ends in
 * runServer, where background jobs are started and joined between checks for a stop. The validator
 * at the end writes its report through the shared s_report.
 */
#include "KivServer.h"

#include "RestartGuids.h"

#include "AudioSource.h"
#include "DisplayConfig.h"
#include "DisplayMonitorThread.h"
#include "ServerDisplayHost.h"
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
#include "MouseEventHandler.h"
#include "NativeVideoSource.h"
#include "OSSession.h"
#include "QoS.h"
#include "Server.h"
#include "ServerConfig.h"
#include "ServerFileCache.h"
#include "ServerRunConfig.h"
#include "ServerVideoHub.h"
#include "StreamAudioSource.h"
#include "StartupTerminationWatch.h"
#include "StreamVideoSourceH264.h"
#include "VHSupport.h"
#include "VideoSourceFactory.h"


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

// Command-line values are kept here because handleOption runs before main sets up logging and the
// component masks. The IsSet flags let main tell an option given with an empty or preset value
// from one not given.
std::string _cmdLineOptionLogFile;
std::string _cmdLineOptionLogLevel = "information";
bool _cmdLineOptionLogLevelIsSet = false;
std::string _cmdLineOptionDebugCompTags;
bool _cmdLineOptionDebugCompTagsIsSet = false;
std::string _cmdLineOptionTraceCompTags;
bool _cmdLineOptionTraceCompTagsIsSet = false;
bool _cmdLineDisableMouse = false;

namespace {

std::atomic<bool> s_isMacOSXService{false};

// How long a stage of start-up may keep running after a stop was asked for.
constexpr int s_startupStopGraceMS = 1500;

// The one list of accepted modes: handleOption checks against it, and the help text and the error
// message are built from it through dryRunModeList.
const char* const kDryRunModes[] = {"all", "video", "audio", "kbm", "install"};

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

Poco::Util::LayeredConfiguration* appConfig()
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    return base != nullptr ? &base->m_config : nullptr;
}

// Asks the KivBaseConfig object first, and POCO's application configuration while that object does
// not exist. A missing key, or a Poco exception in the fallback, gives an empty string, so
// configPath and progNameAndVersion then build a text with a gap instead of failing.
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
    // getline stops at the line feed, so input with CRLF line ends leaves a carriage return that
    // would become part of the password. End of input gives an empty string.
    std::string line;
    std::getline(std::cin, line);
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
        const std::string text = base != nullptr ? base->m_config.getString(key, "") : std::string();
        KivLogger::critical("Illegal value '" + text + "' for config setting " + key);
        return false;
    }
}

} // namespace

// doOSInitStageTwo reads the flag, so it has to be set before main gets that far.
void setIsMacOSXService()
{
    s_isMacOSXService = true;
}

bool getIsMacOSXService()
{
    return s_isMacOSXService;
}

std::atomic<int> KivServer::m_exitCode{0};
std::string KivServer::m_versionStringExtended;
std::string KivServer::m_configName;
std::string KivServer::m_loadConfigName;
ConfigBoolValue KivServer::m_clntDebugKBMEvents("Server.WebClient.DebugKBMEvents", false, 6, 0);
ConfigIntValue KivServer::m_clntQosStatsLogInterval("Server.WebClient.QoSLogInterval", 10, -1, 3600, 6, 0);
ConfigIntValue KivServer::m_clntDebugLevel("Server.WebClient.LogLevel", 0, 0, 64, 6, 0);

KivServer::KivServer()
    : m_passwdRequested(false),
      m_brokerPasswdRequested(false),
      m_dryRunMode("none"),
      m_helpRequested(false),
      m_versionRequested(false),
      m_versionExtRequested(false),
      m_infoShown(false),
      m_writeConfig(false),
      m_writeConfigSilent(false),
      m_validateMode(0)
{
}

KivServer::~KivServer() = default;

// --- derived texts ----------------------------------------------------------

std::string KivServer::progNameAndVersion()
{
    return appProperty("application.name") + ", version " + versionString();
}

// The parts join without a separator because initialize stores application.configDir with a
// trailing slash: /X/Resources/ and a base name of srv give /X/Resources/srv.xml.
std::string KivServer::configPath()
{
    return appProperty("application.configDir") + appProperty("application.baseName") + ".xml";
}

// Identifies an installation by its version and configuration path: the first 7 characters of the
// MD5 of both texts joined. validateInstall compares it with the hash that the answering server
// reports, so a change to the parts or their order makes programs built before and after it look
// like different installations.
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
    std::cout << versionString() << " (" << __DATE__ << " " << __TIME__ << ")" << std::endl;
    std::cout.flush();
}

// --- POCO application -------------------------------------------------------

void KivServer::initialize(Poco::Util::Application& self)
{
    try
    {
        gAppPath = config().getString("application.dir", "");
        const std::string name = config().getString("application.name", "");
        // Poco::Path resolves the two dots, so the file is looked for in the Resources folder
        // beside the program's own: /X/MacOS/ becomes /X/Resources/, and the application name with
        // .xml is added.
        const std::string resources = Poco::Path(gAppPath + "/../Resources/").toString();
        const std::string path = resources + name + ".xml";
        loadConfiguration(path, 0);
        s_bConfigurationLoaded = checkFileAttributes(path, EXISTS) == 0;
        if (s_bConfigurationLoaded)
            KivBaseConfig::setConfigFileLoadedStatus(path, true);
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

// Validation runs and silent configuration writes open no log and report success. The level is
// changed only when logLevel was given, so that the preset text "information" is not applied by
// itself.
bool KivServer::initializeLogging(bool required, std::string logFile)
{
    if (m_writeConfigSilent || m_validateMode != 0)
        return true;
    if (!KivLogger::initInstance(m_versionStringExtended, required, logFile))
        return false;
    if (_cmdLineOptionLogLevelIsSet)
        KivLogger::setLogLevel(_cmdLineOptionLogLevel, false);
    return true;
}

// Plain HTTP needs neither file and passes. With HTTPS both the private key and the certificate
// must be readable; main calls this before a validation and returns 78 when it fails.
bool KivServer::checkCertificateFileAccess()
{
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
    Poco::Util::ServerApplication::defineOptions(options);

    // Of the options added here, setConfig and keyboard are repeatable and reach handleOption once
    // for each use. The others may be given once; POCO rejects a second use.
    options.addOption(Option("help", "h", "Display help information on command line arguments")
                          .required(false)
                          .repeatable(false));
    options.addOption(Option("logLevel", "l",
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
    options.addOption(Option("components-debug", "", "Generate debugging information for specific features (internal only)")
                          .required(false)
                          .repeatable(false)
                          .argument("Component(s)"));
    options.addOption(Option("components-trace", "", "Generate trace information for specific features (internal only)")
                          .required(false)
                          .repeatable(false)
                          .argument("Component(s)"));
    KivBaseConfig::setOptions(options);
}

// Runs while POCO parses the command line, thus before initialize and before the log is open.
// Requests are recorded for main, while settings go to KivBaseConfig::updateConfigEntry at once.
// POCO passes the full name, so a short form such as -C arrives here as setConfig.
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
        // An empty value counts as "all". An unknown mode ends the process here, with a plain
        // print because the log is not open yet.
        const std::string mode = value.empty() ? std::string("all") : value;
        bool known = false;
        for (const char* accepted : kDryRunModes)
            known = known || mode == accepted;
        if (!known)
        {
            std::printf("Invalid option specified '%s', only accepting '%s'\n", value.c_str(),
                        dryRunModeList().c_str());
            std::fflush(stdout);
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
        m_writeConfig = true;
        m_writeConfigSilent = true;
        m_configName = value;
    }
    else if (name == "config")
        m_loadConfigName = value;
    else if (name == "setConfig")
    {
        // The first equals sign splits, so a value may contain more of them: A.B=c=d gives the key
        // A.B and the value c=d. An argument without one is ignored.
        const std::string::size_type equals = value.find('=');
        if (equals == std::string::npos)
            return;
        std::string key = value.substr(0, equals);
        std::string setting = Poco::trim(value.substr(equals + 1));
        // The plain password is replaced by its shadow form and the key by the one that holds it.
        // The text "not-set" stores an empty string instead. The trim above has already run, so
        // spaces around a password from standard input are kept.
        if (key == "Server.Auth.Password")
        {
            // "-" reads the password from standard input.
            if (setting == "-")
                setting = readPasswordFromStdin();
            key = "Server.Auth.ShadowPassword";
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
    // The formatter prints a whole option set, so the options are copied to leave one out;
    // writeConfig is still accepted on the command line. The copy must outlive the formatter,
    // which keeps a reference to it.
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
    if (result == 0)
    {
        KivLogger::notice(done);
        return 0;
    }
    KivLogger::notice(failed);
    return result;
}

// The numbered steps depend on their order: the log folder and the component masks are prepared
// before the log opens, and requests that end the run come before the costly set-up. The result is
// the exit code: 78 for configuration trouble, 74 for a log that can't be opened or a
// configuration that can't be written, and other codes from the password change, the dry run and
// the server.
int KivServer::main(const std::vector<std::string>& /*args*/)
{
    if (s_initializeFailed)
        return 78;

    // 1. Information options.
    if (m_helpRequested)
    {
        // These options can be combined, since each one prints and sets m_infoShown. The return
        // comes after step 2, so an additional configuration file is loaded, and can fail, even
        // then.
        displayHelp();
        m_infoShown = true;
    }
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
    m_versionStringExtended = progNameAndVersion() + " started with PID " + std::to_string(getpid());

    // 5. A normal server run needs a writable log file.
    bool required = m_dryRunMode == "none" && !m_writeConfig && m_validateMode == 0 && !m_passwdRequested &&
                    !m_brokerPasswdRequested;

    // 6., 7. Component masks.
    registerOSConfigVarsStageOne();
    // The fallback tag lists are configuration values, so the global variables are registered
    // before the masks are looked up. An option given on the command line wins, even with an empty
    // text.
    registerGlobalVariables();
    KivLogger::m_featureDebug =
        KivCompToken::lookupCodes(_cmdLineOptionDebugCompTagsIsSet ? _cmdLineOptionDebugCompTags : s_kivCompDebugTags.get());
    KivLogger::m_featureTrace =
        KivCompToken::lookupCodes(_cmdLineOptionTraceCompTagsIsSet ? _cmdLineOptionTraceCompTags : s_kivCompTraceTags.get());

    // 8.
    doOSInitStageOne(required);

    // 9. Keyboard commands.
    if (!m_keyboardCommands.empty())
    {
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
    // The USB settings are registered only when the support is enabled. A library whose version
    // does not fit doesn't end start-up: error 1 is recorded and the run goes on.
    if (g_bVirtualHereCurrentlyEnabled)
    {
        registerConfigVHVars();
        const std::string version = VHSupport::getLibraryVersion();
        if (VHSupport::libIsCompatible(version))
            KIV_COMP_DEBUG(KIV_COMP_VH, "VirtualHere USB integration enabled");
        else
            Server::setError(1);
    }

    // 17., 18.
    registerStaticConfigVars();
    if (_cmdLineDisableMouse)
        s_mouseEnabled.set(false);
    if (!s_mouseEnabled.get())
        KivLogger::information("Mouse capture disabled");

    // 19., 20.
    AudioSource::registerVariables();
    const int stageTwo = doOSInitStageTwo();
    if (stageTwo != 0)
        return stageTwo;

    // 21. User notifications.
    if (userNotificationsEnabled() && !initializeNotifications())
    {
        // Notifications are optional: a failed initialisation sets their error and the run goes
        // on. reregisterConfigValue clears the error when the setting is switched from off to on.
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
        // Both checks print to standard error because validation runs open no log. They come
        // before validateInstall, so that a missing privilege is not mistaken for a fault of the
        // installation.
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
        // Registers the groups that a normal run registers inside runServer; a group left out here
        // would not be registered when writeConfigFile runs. m_configName may be empty, as the
        // option's argument is optional.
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

// Starts the server, waits for a termination signal and shuts down. Several stages run as
// background jobs and are joined where their result is needed. It returns 0 for a stop during
// start-up, 74 without a display configuration, 77 when the port test fails and 78 for the other
// failures. After a full start no return statement follows, so the closing shutdownServer must not
// come back.
int KivServer::runServer()
{
    // The termination signals are awaited by this thread only; blocked here,
    // before any thread starts, every thread inherits the block, so no signal
    // can reach a thread that would die of it.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGQUIT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    // Until the hub runs, a stop ends start-up at the next stage boundary.
    StartupTerminationWatch stopWatch(termination, s_startupStopGraceMS);

    installServerDisplayHost();
    std::unique_ptr<KivAsyncJob> displayJob(
        new KivAsyncJob("Initialize Display Config", &DisplayMonitorThread::initializeDisplayConfig));
    // Has to come before the port job is started, which reads Server::m_port and Server::useHTTPS.
    if (!Server::configureNetInstanceBase())
        return 78;
    std::unique_ptr<KivAsyncJob> portJob(new KivAsyncJob("Check Network Port", &KivServer::checkNetworkPortAvailable));
    // The displays must be loaded before adjustStreamParameters works on them, so this job is
    // joined first. The stop is tested before the result, so that a job cut short by a stop is not
    // logged as a failure.
    const bool displayLoaded = displayJob->join();
    if (stopWatch.requested())
        return 0;
    if (!displayLoaded)
    {
        KivLogger::critical("Can't load display configuration");
        return 74;
    }
    // main calls configureInstance directly for validation and configuration writes; here it runs
    // beside the client script and video set-up. Until the join further down, nothing on this
    // thread may rely on its result.
    std::unique_ptr<KivAsyncJob> configureJob(new KivAsyncJob("Server configureInstance", &Server::configureInstance));
    createClientJSConfig();
    ServerVideoHub::install();
    VideoSourceFactory::configureInstance();
    if (!readScreenSizeExceededAction())
        return 78;
    // The displays were loaded before the limit was settled.
    DisplayConfig::adjustStreamParameters(true);
    std::unique_ptr<KivAsyncJob> driversJob(new KivAsyncJob("logVideoDrivers", &VideoSourceFactory::logVideoDrivers));

    if (!VideoSourceFactory::configureVideoSourceFactory())
    {
        const std::string size = "\"" + VideoSourceFactory::m_maxAllowedWidth.value() + "x" +
                                 VideoSourceFactory::m_maxAllowedHeight.value() + "\"";
        KivLogger::warning("Screen resolutions exceeds configured resolution limit " + size);
        // Reached when a screen is larger than the configured limit. Action 4 ends the run with
        // 78, 3 and 2 log what will be done, and other values leave just the warning above.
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
    // When the port test fails and no stop is pending, the program on the port is asked who it is,
    // to help the operator. A stop turns the exit code from 77 into 0.
    if (!portJob->join())
    {
        if (!stopWatch.requested())
            logOtherServerInfo();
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
        return 78;
    }
    FileUploadHandler::configureInstance();
    FileDownloadMonitor::initInstance();
    // Ends the start-up watch; from here on waitForTerminationRequest takes the signals. A stop
    // that came in before shows as true and leads to the full shutdown, because the server is
    // initialised by now and a plain return would skip that.
    if (stopWatch.end())
        shutdownServer(0, m_exitCode);
    KIV_DEBUG(config().getString("application.name", "") + " waiting for requests ...");
    logNetworkAddress();

    KIV_COMP_DEBUG(KIV_COMP_CONF, "Logging unused config file entries");
    KivBaseConfig::logUnusedConfigVars(true);

    KIV_COMP_DEBUG(KIV_COMP_CONF, "Server initalized, waiting for termination request");
    waitForTerminationRequest();
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Received termination signal");
    VHSupport::stopVHSupport();
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Shutting down server thread");
    shutdownServer(0, m_exitCode);
}

// --- network checks ---------------------------------------------------------

bool KivServer::checkNetworkPortAvailable()
{
    try
    {
        // The main port alone decides. With HTTPS and the redirect on, port 80 is tested too, but
        // a busy one is just noted: main port free and 80 busy still gives true. A busy main port
        // gives false, and runServer returns 77.
        const unsigned short port = Server::m_port.get();
        if (Server::useHTTPS())
        {
            if (!testPortAvailable(port, "localhost", true, true))
            {
                KivLogger::critical("Exiting ...");
                return false;
            }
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
        // Runs as a background job, so no exception may leave it; a test that fails this way
        // counts as a port that is not available.
        return false;
    }
}

// Called after the port test failed. Results 0 and 1 mean that a server answered; with other
// results nothing is logged. Exceptions are swallowed because the run is ending anyway and this is
// extra information.
void KivServer::logOtherServerInfo()
{
    try
    {
        kivServerInfo info;
        const int result = testServerConnection(Server::useHTTPS(), "127.0.0.1", Server::m_port.get(),
                                                Server::m_pathPrefix.get(), info);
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

void KivServer::logNetworkAddress()
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    const bool ipv4 = s_bIPv4Enabled;
    const bool ipv6 = s_bIPv6Enabled;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // getifaddrs can list an interface without an address, so the pointer is tested before the
        // family is read.
        if (entry->ifa_addr == nullptr)
            continue;
        // INET6_ADDRSTRLEN covers the longer of the two text forms, so one buffer serves IPv4 and
        // IPv6, and it is cleared for each entry. Entries of other families, or of a family that
        // is switched off, are skipped below.
        char text[INET6_ADDRSTRLEN] = {0};
        if (ipv4 && entry->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
        else if (ipv6 && entry->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                      sizeof(text));
        else
            continue;
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR,
                       "Address: " + std::string(text) + " (" + std::string(entry->ifa_name) + ")");
    }
    // getifaddrs allocated the list, so a return added between that call and this line would leak
    // it.
    freeifaddrs(list);
}

// --- client configuration script -------------------------------------------

std::string KivServer::clientJSConfigText()
{
    // Each entry becomes one JavaScript statement. With the interval at 10 the first one reads var
    // LogIntervalSec = 10; and numbers stand without quotes, so value must give text that is a
    // valid number in a script.
    const std::string lines[] = {
        "var LogIntervalSec = " + m_clntQosStatsLogInterval.value() + ";\n",
        "var serverOS = \"MacOS\";\n",
        "var DEBUG_KBM_EVENTS = " + BOOLTOSTD(m_clntDebugKBMEvents.get()) + ";\n",
        "var DEBUG_LEVEL = " + m_clntDebugLevel.value() + ";\n",
        "var KeyboardMouseEnabled = true;\n",
        "var MAX_KIVLINK_FRAME_SIZE = " + std::to_string(33554432) + ";\n",
    };
    // The lines are joined in a fixed buffer. used moves on only after a copy that returned
    // non-null, so a refused line leaves no gap and the next one takes its place. The content is
    // not zero-terminated, hence the explicit length at the end.
    char buffer[2048];
    std::size_t used = 0;
    for (const std::string& line : lines)
    {
        if (memcpy_s(buffer + used, sizeof(buffer) - used, line.data(), line.size()) != nullptr)
            used += line.size();
    }
    return std::string(buffer, used);
}

// The settings are registered first because clientJSConfigText reads them. The text goes to
// ServerFileCache under the web path, and the local buffer passed in lives only until this method
// returns.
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
    g_serverInfo.m_osName = "MacOS";
    // Created 0755 and refused when others may write it; a failure shows
    // later as an unwritable log file.
    std::string error;
    KivAppPaths::prepareLogFolder(KivAppPaths::logDir(), error);
}

// The home folder is set for a run that is not a service. main would return a non-zero result as
// the exit code; there is no failing case here.
int KivServer::doOSInitStageTwo()
{
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Running on MacOS X, version " + getOSVersionString() + " (Intel)");
    if (getIsMacOSXService())
        KIV_COMP_DEBUG(KIV_COMP_CONF, "Running as MacOS service");
    else
        setHomeFolder();
    return 0;
}

void KivServer::startLauncherService()
{
}

bool KivServer::enableUserSpaceServices()
{
    return true;
}

// Runs the chosen test, or all of them, and adds a distinct power of two for each failure: 32 for
// audio, 64 for video, 128 for the cursor. The sum therefore tells which failed: 96 means audio
// and video. main returns it as the exit code, with 0 for no failure.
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
        // Moves the cursor a little up to 99 times, with 25 ms of waiting each, about 2.5 seconds
        // in all, and looks where it went. The third attempt that leaves it in place fails the
        // test, the third that lands on the target passes it; neither three need to be in a row.
        // An attempt that ends elsewhere, for example because the user moved the mouse, counts for
        // neither.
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
            sleepMS(25);
            int nowX = 0;
            int nowY = 0;
            LocalCursor::getCurrentCursorPosition(nowX, nowY);
            if (nowX == x && nowY == y)
            {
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
                    KIV_COMP_DEBUG(KIV_COMP_CONF, "Moved cursor successfully, test needed " + std::to_string(attempt) +
                                                      " iterations");
                    return result;
                }
                ++reached;
            }
        }
    }
    // Also reached when 99 attempts filled neither count; no 128 is added then.
    return result;
}

// --- registration of settings ----------------------------------------------

void KivServer::registerOSConfigVarsStageOne()
{
}

void KivServer::registerOSConfigVarsStageTwo()
{
}

void KivServer::registerConfigVHVars()
{
    s_vhIgnoreVersionMismatch.registerValue(2, true, false, nullptr);
    s_usbDeviceTagsWithRemoteCursorList.registerValue(2, true, false, nullptr);
    s_usbAllowedDeviceTagList.registerValue(2, true, false, nullptr);
    s_usbShowAllDevices.registerValue(2, false, true, nullptr);
    s_usbConnectionsNotifySessionOwner.registerValue(2, false, false, &KivServer::reregisterConfigValue);
}

// A setting that is given reregisterConfigValue as its callback needs a branch in that method: for
// a key it does not know, it returns true without storing the new value.
void KivServer::registerStaticConfigVars()
{
    s_bPasteEnabled.registerValue(2, false, false, nullptr);
    s_bCopyEnabled.registerValue(2, false, false, &KivServer::reregisterConfigValue);
    s_iMaxCopySize.registerValue(2, false, false, nullptr);
    s_iMaxFragmentSize.registerValue(2, false, false, nullptr);
    s_iMaxCopyBandwith.registerValue(2, false, false, nullptr);
    s_maxDisplays.registerValue(2, true, false, nullptr);
    s_bRestartOnError.registerValue(2, true, false, nullptr);
    s_mouseEnabled.registerValue(2, false, false, nullptr);
    s_localhostKBMAutoAssign.registerValue(2, true, false, nullptr);
    s_bUserNotificationsEnabled.registerValue(2, false, false, &KivServer::reregisterConfigValue);
    s_bUserNotificationsTimeout.registerValue(2, false, false, nullptr);
    s_advancedSettingsEnabled.registerValue(2, false, false, &KivServer::reregisterConfigValue);
    s_advancedSettingsGuestAccess.registerValue(2, false, false, &KivServer::reregisterConfigValue);
    s_logViewerEnabled.registerValue(2, false, false, &KivServer::reregisterConfigValue);
    s_logViewerGuestAccess.registerValue(2, false, false, &KivServer::reregisterConfigValue);
    s_bWebCachingEnabled.registerValue(2, true, false, nullptr);
    s_bLocalHostAccessLimited.registerValue(2, false, true, nullptr);
}

void KivServer::registerConfigVideoFeatureVars()
{
    s_sConfigVideoSourceType.registerValue(1, true, false, nullptr);
    s_bFeatureLosslessEnabled.registerValue(2, false, true, nullptr);
    s_bFeatureLosslessScaledEnabled.registerValue(2, false, true, nullptr);
}

// Called from createClientJSConfig in a normal run, and from main for validation and configuration
// writes.
void KivServer::registerClientConfigVars()
{
    m_clntDebugKBMEvents.registerValue(2, true, false, nullptr);
    m_clntQosStatsLogInterval.registerValue(2, true, false, nullptr);
    m_clntDebugLevel.registerValue(2, true, false, nullptr);
}

namespace {

void updateClientsForKey(const std::string& key)
{
    KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Updating clients, value for " + key + " changed");
    Server::sendEventToClients(KivEvent::CP_UpdateConfig, -1);
}

// Effective value of a switch: on and not latched off.
bool effective(ConfigBoolValue& entry)
{
    return entry.get() && !entry.m_error;
}

} // namespace

// Applies a changed switch at run time. The key selects one of seven entries; another key returns
// true with nothing changed. The old values are read before setString overwrites them, so that the
// code below can compare. The restart and new-session arguments are left as they came.
bool KivServer::reregisterConfigValue(const std::string& key, std::string& value, bool& /*requiresRestart*/,
                                      bool& /*requiresNewSession*/)
{
    ConfigBoolValue* entry = nullptr;
    if (key == s_bCopyEnabled.m_key)
        entry = &s_bCopyEnabled;
    else if (key == s_bUserNotificationsEnabled.m_key)
        entry = &s_bUserNotificationsEnabled;
    else if (key == s_usbConnectionsNotifySessionOwner.m_key)
        entry = &s_usbConnectionsNotifySessionOwner;
    else if (key == s_advancedSettingsEnabled.m_key)
        entry = &s_advancedSettingsEnabled;
    else if (key == s_advancedSettingsGuestAccess.m_key)
        entry = &s_advancedSettingsGuestAccess;
    else if (key == s_logViewerEnabled.m_key)
        entry = &s_logViewerEnabled;
    else if (key == s_logViewerGuestAccess.m_key)
        entry = &s_logViewerGuestAccess;
    if (entry == nullptr)
        return true;

    const bool oldValue = entry->get();
    const bool oldEffective = effective(*entry);
    entry->setString(value);
    const bool newValue = entry->get();

    if (entry == &s_bCopyEnabled)
    {
        // Switching from off to on clears the copy error, which gives the feature a new try.
        // Clients are told when the stored value changes, whatever the error state is.
        if (!oldValue && newValue)
            copySetError(false);
        if (oldValue != newValue)
            updateClientsForKey(key);
    }
    else if (entry == &s_bUserNotificationsEnabled)
    {
        if (!oldValue && newValue)
            userNotificationsSetError(false);
    }
    else if (entry != &s_usbConnectionsNotifySessionOwner)
    {
        // The advanced settings and log viewer switches go by the effective value. With the error
        // set, switching from on to off goes from false to false and sends nothing.
        if (effective(*entry) != oldEffective)
            updateClientsForKey(key);
    }
    return true;
}

} // namespace kiv

namespace kiv {

void KivServer::registerConfigSessionVars()
{
    // The objects live with the reconnect cookie code; start-up registers them.
    s_bSessionMigrationEnabled.registerValue(2, true, false, nullptr);
    s_bSessionMigrationInterval.registerValue(2, false, false, nullptr);
    s_bSessionGUIDRegenerationInterval.registerValue(2, false, false, nullptr);
}

// --- installation validator -------------------------------------------------

namespace {

/// Where the validation report goes: standard output, the HTML file, or both.
struct ValidateReport
{
    FILE* file = nullptr;
    // Kept apart from the pointer so that writing can be paused while the file stays open, as
    // validateInstall does for the message about the saved report.
    bool toFile = false;
    bool toConsole = true;
    // Makes the report helpers choose between table rows and plain lines, so it must change
    // together with the table tags; openTable and closeTable do both.
    bool tableOpen = false;
};

ValidateReport s_report;

// Works on one input character at a time, so an ampersand it writes is not escaped a second time.
std::string htmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Secrets never reach the shareable report.
bool isSecretKey(const std::string& key)
{
    // Compares in lower case and by substring, so Server.Auth.ShadowPassword matches through
    // "password" and openSSL.server.privateKeyFile through "key". Other names that contain "key"
    // are masked as well.
    const std::string lower = Poco::toLower(key);
    return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("key") != std::string::npos;
}

// Does nothing without an open file or while toFile is off, so the helpers can call it in every
// mode.
void reportFile(const std::string& text)
{
    if (s_report.toFile && s_report.file != nullptr)
        std::fputs(text.c_str(), s_report.file);
}

void reportBlankLine()
{
    if (s_report.toConsole)
        std::cout << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD> <BR></TD></TR>\n" : "<BR>\n");
}

// The row spans two columns because key and value rows have two cells; otherwise the line would
// cover just the first column.
void reportSeparator()
{
    if (s_report.toConsole)
        std::cout << std::string(82, '-') << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD colspan=2><HR></TD></TR>\n" : "<HR>\n");
}

void reportMessage(const std::string& text)
{
    if (s_report.toConsole)
        std::cout << text << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD>" + htmlEscape(text) + "</TD></TR>\n" : htmlEscape(text) + "<BR>\n");
}

// Differs from reportMessage in the file alone: the W1 element is the one that the style in the
// report's head shows large and red. On the console both look the same.
void reportWarning(const std::string& text)
{
    if (s_report.toConsole)
        std::cout << text << "\n";
    reportFile(s_report.tableOpen ? "<TR><TD><W1>" + htmlEscape(text) + "</W1></TD></TR>\n"
                                  : "<W1>" + htmlEscape(text) + "</W1><BR>\n");
}

void openTable()
{
    reportFile("<TABLE>\n");
    s_report.tableOpen = true;
}

void closeTable()
{
    reportFile("</TABLE>\n");
    s_report.tableOpen = false;
}

} // namespace

// Pads the key to 26 columns so that the values line up: "Port" gets 22 spaces before its quoted
// value. A longer key is not cut and the value follows at once; an empty value prints the key
// alone. The file part is a table row, so calls belong between openTable and closeTable.
// emphasized affects the file, not the console.
void writeLogEntryKeyValue(std::string key, std::string value, bool emphasized)
{
    if (s_report.toConsole)
    {
        std::string line = key;
        if (line.size() < 26)
            line.append(26 - line.size(), ' ');
        if (value.empty())
            std::cout << line << "\n";
        else
            std::cout << line << "'" << value << "'\n";
    }
    const std::string k = htmlEscape(key);
    const std::string v = htmlEscape(value);
    if (emphasized)
        reportFile("<TR><TD><B>" + k + "</B></TD><TD><B>" + v + "</B></TD></TR>\n");
    else
        reportFile("<TR><TD>" + k + "</TD><TD>" + v + "</TD></TR>\n");
}

// Asks the server on the configured port who it is, compares its hash with this program's and
// writes findings and advice, plus the configuration entries in the file. The result is a set of
// bits: 0 for no problem, 8192 for an unknown application on the port, 16384 for no connection.
int KivServer::validateInstall()
{
    int problems = 0;
    std::string reportPath;
    s_report = ValidateReport();
    // The mode is read as two bits: text is 1 for the console, html is 2 for the file, and another
    // value given to the option is 3 for both. A file that can't be opened leaves toFile off.
    if ((m_validateMode & 2) != 0)
    {
        reportPath = Poco::Path::home() + "tessel-desk" + "-log.html";
        s_report.file = kivOpenFile(reportPath, OPEN_WRITE, false, false, false);
        if (s_report.file != nullptr)
        {
            std::fprintf(s_report.file, "<!DOCTYPE HTML><HEAD> <TITLE>%s log</TITLE>\n", "tessel-desk");
            std::fputs("<STYLE> W1 {color:red;font-size:x-large}</STYLE>\n", s_report.file);
            std::fputs("<BODY>\n", s_report.file);
            s_report.toFile = true;
        }
    }
    if ((m_validateMode & 1) == 0)
        s_report.toConsole = false;
    openTable();

    Server::configureNetInstance();
    const int port = Server::m_port.get();
    const bool https = Server::useHTTPS();
    const std::string pathPrefix = Server::m_pathPrefix.get();

    kivServerInfo answer;
    // -1 stands for no usable answer and falls into the last branch below, like a failed
    // connection.
    int result = -1;
    try
    {
        result = testServerConnection(https, "127.0.0.1", port, pathPrefix, answer);
    }
    catch (const Poco::Exception&)
    {
        result = -1;
    }
    const std::string localHash = serverInstanceHash();

    writeLogEntryKeyValue("Server installed", progNameAndVersion(), false);
    // The file and the log folder come from the answer, not from this process, so they read "NOT
    // SET" when the answer leaves them empty.
    if (answer.m_configFile.empty())
        writeLogEntryKeyValue("Configuration file", "NOT SET", true);
    else
    {
        writeLogEntryKeyValue("Configuration file", answer.m_configFile, false);
        struct stat status;
        if (checkFileAttributes(answer.m_configFile, EXISTS) != 0)
            writeLogEntryKeyValue("Configuration file not found", answer.m_configFile, true);
        else if (stat(answer.m_configFile.c_str(), &status) == 0)
        {
            // ctime ends its text with a line feed, which trim removes; its static buffer is
            // copied into the string at once.
            writeLogEntryKeyValue("Configuration mod. time", Poco::trim(std::string(std::ctime(&status.st_mtime))),
                                  false);
            writeLogEntryKeyValue("Configuration hash", md5sumFile(answer.m_configFile).substr(0, 7), false);
        }
    }
    if (answer.m_logDir.empty())
        writeLogEntryKeyValue("Log directory", "NOT SET", true);
    else
        writeLogEntryKeyValue("Log directory", answer.m_logDir, false);
    reportBlankLine();
    writeLogEntryKeyValue("VirtualHere feature", g_bVirtualHereCurrentlyEnabled ? "enabled" : "disabled", false);
    reportBlankLine();
    writeLogEntryKeyValue("Port", std::to_string(port), false);
    writeLogEntryKeyValue("Protocol", https ? "https" : "http", false);
    writeLogEntryKeyValue("URI Path Prefix", pathPrefix, false);
    writeLogEntryKeyValue("Allow browser to connect ",
                          s_bWebClientEnabled.get() && !s_bWebClientEnabled.m_error ? "enabled" : "disabled", false);
    reportBlankLine();

    if (result == 0 || result == 1)
    {
        // Equal hashes mean the same version and configuration path, thus this installation. A
        // different hash lists the other server's PID, version and start time instead of a status,
        // and sets no problem bit.
        if (answer.m_instance == localHash)
            writeLogEntryKeyValue("Network status", "Connected", false);
        else if (answer.m_instance.empty())
            writeLogEntryKeyValue("Network status", "Old (pre 8.02) server running", false);
        else
        {
            writeLogEntryKeyValue("Instance pid", answer.m_processId, false);
            writeLogEntryKeyValue("Instance version", answer.m_version, false);
            writeLogEntryKeyValue("Instance start time", Poco::trim(answer.m_startTime), false);
        }
    }
    else if (result == 3)
    {
        writeLogEntryKeyValue("Network status", "Unknown application found on port", true);
        problems |= 8192;
    }
    else
    {
        writeLogEntryKeyValue("Network status", "Can't connect to server.", true);
        problems |= 16384;
    }
    closeTable();
    reportBlankLine();
    reportSeparator();

    const std::string portText = std::to_string(port);
    if (problems == 0)
        reportMessage("Installation verified, no problems found");
    if ((problems & 8192) != 0)
    {
        reportWarning("Error: Another application running on port '" + portText + "'");
        reportWarning("1. Try to find out, which service/application is using the port '" + portText + "'");
        reportWarning("2. If you can't stop or change this service, edit the configuration file");
        reportWarning("   to use a diffent port for '" + KivBaseRunConfig::progName() + "'");
        reportWarning("   Note: You might have to add this port to the firewall rules of the host");
        reportWarning("3. After starting the service run this tool again.");
        reportWarning("4. If the server is accessible now, please make sure, all clients connect");
        reportWarning("   to this host using the new port number.");
    }
    if ((problems & 16384) != 0)
    {
        reportWarning("Error: Can't connect to server on port '" + portText + "'");
        reportWarning("1. Check firewall settings on the host system");
        reportWarning("2. Restarting the service and run this tool again.");
    }
    reportSeparator();
    reportBlankLine();

    if (s_report.toFile)
    {
        // The path is announced on the console alone, so the file is paused around the message.
        // After that the console is switched off, and the configuration entries go to the file
        // alone.
        s_report.toFile = false;
        reportMessage("Information saved at '" + reportPath + "'");
        reportBlankLine();
        s_report.toFile = true;
        s_report.toConsole = false;
        openTable();
        reportMessage("Variables:");
        KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
        std::string key;
        std::string value;
        // Ends when getConfigFileEntry returns false for the index; without a configuration object
        // the list stays empty. Values of secret keys appear as three stars, but an empty one
        // stays empty, so the reader can still see that it is not set.
        for (int index = 0; base != nullptr && base->getConfigFileEntry(index, key, value); ++index)
            writeLogEntryKeyValue(key, isSecretKey(key) && !value.empty() ? "***" : value, false);
        closeTable();
        reportBlankLine();
        reportSeparator();
        reportBlankLine();
        std::cout.flush();
        // Closed before the viewer starts, so that buffered text is written out by the time the
        // report is opened. Pointer and flag are cleared so that later helper calls do not write
        // to a closed file.
        std::fclose(s_report.file);
        s_report.file = nullptr;
        s_report.toFile = false;
        // No desktop viewer is started for a server that runs as root: only
        // the bundle's own "open" tool, which reports the file, is run.
        const std::string open = getCommandPath(OSCMD_OPEN);
        // An empty gAppPath is ruled out because comparing zero characters would match every path.
        // The wait below holds this process until the tool has ended.
        if (!open.empty() && !gAppPath.empty() && open.compare(0, gAppPath.size(), gAppPath) == 0)
        {
            try
            {
                Poco::ProcessHandle handle = Poco::Process::launch(open, {reportPath});
                handle.wait();
            }
            catch (const Poco::Exception&)
            {
                std::cout << "Report at " << reportPath << std::endl;
            }
        }
        else
            std::cout << "Report at " << reportPath << std::endl;
    }
    else
        std::cout.flush();
    return problems;
}

} // namespace kiv
