#pragma once
// The server application: the POCO server application that one server process
// runs from its command line to its exit code, with the command-line values
// it records, the start-up registration of its settings, the OS start-up
// stages, the permission dry run, the network checks, the client
// configuration script and the installation validator.
#include "ConfigBoolValue.h"
#include "ConfigFilePassword.h"
#include "ConfigIntValue.h"
#include <Poco/Util/ServerApplication.h>
#include <atomic>
#include <list>
#include <string>
#include <vector>

namespace Poco {
namespace Util {
class OptionSet;
}
} // namespace Poco

namespace kiv {

// Command-line values recorded while the options are processed; written
// before any other thread starts, read-only afterwards.
extern std::string _cmdLineOptionLogFile;
extern std::string _cmdLineOptionLogLevel;
extern bool _cmdLineOptionLogLevelIsSet;
extern std::string _cmdLineOptionDebugCompTags;
extern bool _cmdLineOptionDebugCompTagsIsSet;
extern std::string _cmdLineOptionTraceCompTags;
extern bool _cmdLineOptionTraceCompTagsIsSet;
extern bool _cmdLineDisableMouse;

/// One key and value row of the validation report, to every active output.
void writeLogEntryKeyValue(std::string key, std::string value, bool emphasized);

/// Marks this process as a server run by the service supervisor.
void setIsMacOSXService();
bool getIsMacOSXService();

/// The server application of one server process. All members run on the
/// thread that called kivStartServer, except the static start-up job bodies
/// (checkNetworkPortAvailable), which run on their own job threads.
class KivServer : public Poco::Util::ServerApplication, private ConfigFilePassword
{
public:
    KivServer();
    ~KivServer() override;

    /// The final code handed to the process shutdown after a termination signal.
    static std::atomic<int> m_exitCode;
    /// The logger's first line: program, version and process id.
    static std::string m_versionStringExtended;
    /// File given to writeConfig / writeConfigSilent; empty for the default file.
    static std::string m_configName;
    /// File given with the option config.
    static std::string m_loadConfigName;

    // Client settings handed to the browser through "server-config.js".
    static ConfigBoolValue m_clntDebugKBMEvents;     ///< "Server.WebClient.DebugKBMEvents"
    static ConfigIntValue m_clntQosStatsLogInterval; ///< "Server.WebClient.QoSLogInterval"
    static ConfigIntValue m_clntDebugLevel;          ///< "Server.WebClient.LogLevel"

    /// "application.name" + ", version " + versionString().
    static std::string progNameAndVersion();
    /// "application.configDir" + "application.baseName" + ".xml".
    static std::string configPath();
    /// First 7 hex digits of the MD5 of progNameAndVersion() + configPath().
    static std::string serverInstanceHash();
    /// "14.0.0.0", or the version text with the build date and time.
    static void displayVersion(bool extended);

    bool initializeLogging(bool required, std::string logFile);
    /// True with HTTPS off, else when key and certificate files are owner-readable.
    bool checkCertificateFileAccess();
    /// Prints the help text to standard output.
    void displayHelp();

    // Network checks and server information.
    /// Body of the start-up job "Check Network Port": true when the port is free.
    static bool checkNetworkPortAvailable();
    /// Logs who holds the port when that is a server of this kind.
    static void logOtherServerInfo();
    /// Logs the machine's addresses as WEBSVR lines.
    static void logNetworkAddress();

    /// Builds "server-config.js" and adds it to the server file cache.
    static void createClientJSConfig();
    /// The text of "server-config.js" from the three client settings.
    static std::string clientJSConfigText();

    // OS start-up stages and the permission dry run.
    void doOSInitStageOne(bool& required);
    int doOSInitStageTwo();
    void startLauncherService();
    static bool enableUserSpaceServices();
    int doSecurityDryRun();

    // Start-up registration of settings.
    static void registerOSConfigVarsStageOne();
    static void registerOSConfigVarsStageTwo();
    static void registerConfigSessionVars();
    static void registerConfigVHVars();
    static void registerStaticConfigVars();
    static void registerConfigVideoFeatureVars();
    static void registerClientConfigVars();
    /// Change callback of the settings that need more than a stored value.
    static bool reregisterConfigValue(const std::string& key, std::string& value, bool& requiresRestart,
                                      bool& requiresNewSession);

    /// The installation check; the problem set (0, 8192, 16384).
    int validateInstall();

    /// The recorded dry-run mode ("none", "all", "video", "audio", "kbm", "install").
    const std::string& dryRunMode() const { return m_dryRunMode; }
    int validateMode() const { return m_validateMode; }
    const std::list<std::string>& keyboardCommands() const { return m_keyboardCommands; }

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    /// The normal server run from the start-up jobs to the shutdown.
    int runServer();
    /// The one-shot password modes.
    int runPasswordChange(const std::string& key, const std::string& done, const std::string& failed);

    bool m_passwdRequested;
    bool m_brokerPasswdRequested;
    std::string m_dryRunMode;
    bool m_helpRequested;
    bool m_versionRequested;
    bool m_versionExtRequested;
    bool m_infoShown;
    bool m_writeConfig;
    bool m_writeConfigSilent;
    int m_validateMode;
    std::list<std::string> m_keyboardCommands;
};

} // namespace kiv
