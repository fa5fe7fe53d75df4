#pragma once
// The USB forwarding support: its state, the USB module library's binding,
// the version check, the client program's control and its command channel.

#include "VirtualHereConfig.h"

#include <atomic>
#include <string>

namespace kiv {

/// The integration's enabled flag.
extern std::atomic<bool> g_bVirtualHereCurrentlyEnabled;

/// Static-only USB forwarding support. The start-up and the version check run
/// on the main thread before the server's threads start; afterwards the
/// operations run on any thread: the error fields, the recorded server name
/// and the cached paths are locked, the library calls are serialised.
class VHSupport
{
public:
    /// One-time start-up: settings, module library, program file; any
    /// failure only disables the support.
    static void initVHSupport(bool client, const std::string& applicationDir);
    /// Loads and binds the module library once; false when it is missing or unusable.
    static bool loadLib(bool client);
    /// "application.dir" + "/" + the library's file name.
    static std::string libPath();
    /// The version the library reported, "LIB_NOT_LOADED" before.
    static std::string getLibraryVersion();
    /// Major and minor parts equal those of "14.0.0" (compared as text) and
    /// the support still enabled; a mismatch disables it.
    static bool libIsCompatible(const std::string& version);
    static int initVHClient();
    static int initVHServer();
    /// The program file is an executable regular file.
    static bool checkExecutables(bool client);
    /// Clears the error state.
    static void stopVHSupport();
    /// Looks for a client program installed later and enables the support when found.
    static void checkClientInstall();
    static bool installVHSupport(bool flag, const std::string& text);
    static std::string vhStateToString();

    // The client program and its command channel.
    static std::string getVHClientConfigFilePath();
    static std::string getVHClientLogFilePath();
    /// A process runs the client program (its /proc exe is the program file)
    /// and answers with a valid state.
    static bool checkVHClientRunning();
    static bool getVHClientStatus(std::string& reply);
    static bool startVHClient();
    static bool stopVHClient();
    static bool sendVHClientCommand(const std::string& command, std::string& reply, bool flag);
    static bool removeManualHosts();
    static bool addManualHost(unsigned int port);
    static bool forceVHClientConnect(const std::string& serverName);
    static bool connectDevice(const std::string& address, const std::string& serverName);
    static bool disconnectDevice(const std::string& address, const std::string& serverName);
    static bool fetchVHServerHostName();
    static bool fetchVHServerHostName(const std::string& reply);
    /// Logs the devices a state reply lists; false when it is no XML reply.
    static bool parseClientStatus(const std::string& reply);
    static bool checkVHClientConnected(const std::string& serverName);
    static std::string getVHServerHostName();
    /// True when a process's executable is that file.
    static bool programRunning(const std::string& path);

    // The USB server program and its configuration file (server mode).
    /// "MacOS-" and the first 8 hexadecimal digits of a random UUID.
    static std::string createNewVHServerName();
    /// The configured USB server name; a new one is made and kept first when none is set.
    static std::string getCurrentVHServerName();
    /// "vhserver.cnf" in the home folder of the server's user, kept after the first call.
    static std::string getVHServerConfigFilePath();
    /// "vhserver.log" beside it, or "" while server logging is off.
    static std::string getVHServerLogFilePath();
    /// The hook program the USB server runs on its events, beside our own program.
    static std::string getVHServerHookPath();
    /// Writes the configuration file whole (owner-only access); false when it
    /// can't, or when a value would not fit on its line.
    static bool createVHServerConfigFile();
    /// Takes the server name from an existing file's "ServerName" line, or
    /// makes a new one; false when the file can't be opened.
    static bool parseVHServerConfigFile(const std::string& path);
    /// Starts the server program (stopping a running one first); its
    /// configuration file must exist.
    static bool startVHServer();
    static bool stopVHServer();
    /// A process runs the server program; the flag changes nothing.
    static bool checkVHServerRunning(bool flag);

    static int errorCode();
    static std::string errorMessage();
    static int integrationState();

    static std::atomic<bool> s_checkForVHClientInstall;

private:
    static void setError(int code, const std::string& message);
    /// Resets the error state; false (with the line) when the support is off.
    static bool enabledCheck(const std::string& offText);
};

/// Calls a start or stop entry point of the module library (no arguments)
/// under the library's lock; false, with the line, when it is missing.
bool vhCallStartStop(const char* symbol);
/// The module library is loaded and has the entry point; else the line and false.
bool vhSymbolPresent(const char* symbol);

} // namespace kiv
