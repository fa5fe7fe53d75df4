// VHSupport's server mode: the USB server's name, the server program's
// configuration file and its start, stop and running check.

#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "VHUsbDevices.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Path.h>
#include <Poco/UUIDGenerator.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace kiv {

namespace {

const char* const vhCmpId = "VHSupport";
const char* const kHookProgram = "vhproxy";
// A line of the file is read up to this many characters.
const std::size_t kMaxLineLength = 4095;

std::mutex s_serverPathMutex;
std::string s_vhServerConfigFile;
std::string s_vhServerLogFilePath;

std::string userFilePath(const std::string& name)
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    std::string path;
    if (base != nullptr)
    {
        path = KivBaseConfig::getUserConfigFileName(base->m_config, name);
    }
    else
    {
        // The configuration is only consulted for an empty name.
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> none(new Poco::Util::LayeredConfiguration);
        path = KivBaseConfig::getUserConfigFileName(*none, name);
    }
    Poco::Path absolute(path);
    absolute.makeAbsolute();
    return absolute.toString();
}

// The USB server program splits a hook line at blanks and quotes, and reads
// the file line by line: the hook path may hold neither, nor anything
// unprintable.
bool safeHookPath(const std::string& path)
{
    for (char byte : path)
        if (invalidChar(byte) || byte == ' ' || byte == '"')
            return false;
    return !path.empty();
}

std::string hookLine(const std::string& hook, const std::string& program, const char* const* arguments)
{
    std::string line = hook + "=" + program + " " + hook;
    for (const char* const* argument = arguments; *argument != nullptr; ++argument)
        line += std::string(" \"") + *argument + "\"";
    return line + "\n";
}

const char* const kDeviceArguments[] = {"$ADDRESS$", "$PRODUCT_ID$", "$VENDOR_ID$", "$DEVPATH$", nullptr};
const char* const kConnectArguments[] = {"$CLIENT_IP$", "$CONNECTION_ID$", nullptr};
const char* const kDisconnectArguments[] = {"$CLIENT_IP$", "$CONNECTION_ID$", "$REASON$", nullptr};

// The server name's value on a "ServerName" line: after the key and its
// separator, without trailing blanks or unprintable bytes (the line end)
// and without leading blanks while more than one character remains.
std::string serverNameValue(const std::string& line)
{
    if (line.size() <= 11)
        return "";
    std::string value = line.substr(11);
    while (!value.empty() && (invalidChar(value.back()) || value.back() == ' '))
        value.pop_back();
    std::size_t start = 0;
    while (value.size() - start > 1 && value[start] == ' ')
        ++start;
    return value.substr(start);
}

// One whole line, its first kMaxLineLength characters kept; false at the end.
bool readLine(FILE* file, std::string& line)
{
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF)
    {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < kMaxLineLength)
            line += static_cast<char>(c);
    }
    return any;
}

} // namespace

std::string VHSupport::createNewVHServerName()
{
    return "MacOS-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString().substr(0, 8);
}

std::string VHSupport::getCurrentVHServerName()
{
    if (s_sVirtualHereServerName.get().empty())
        s_sVirtualHereServerName.setString(createNewVHServerName());
    return s_sVirtualHereServerName.get();
}

std::string VHSupport::getVHServerConfigFilePath()
{
    std::lock_guard<std::mutex> lock(s_serverPathMutex);
    if (s_vhServerConfigFile.empty())
        s_vhServerConfigFile = userFilePath("vhserver.cnf");
    return s_vhServerConfigFile;
}

std::string VHSupport::getVHServerLogFilePath()
{
    if (!s_bVirtualHereCreateServerLog.get())
        return "";
    std::lock_guard<std::mutex> lock(s_serverPathMutex);
    if (s_vhServerLogFilePath.empty())
        s_vhServerLogFilePath = userFilePath("vhserver.log");
    return s_vhServerLogFilePath;
}

std::string VHSupport::getVHServerHookPath()
{
    // Beside our own program, never wherever the process was started from.
    Poco::Path path(gAppPath.empty() ? std::string(kHookProgram) : gAppPath + "/" + kHookProgram);
    path.makeAbsolute();
    return path.toString();
}

bool VHSupport::createVHServerConfigFile()
{
    setError(0, "");
    const std::string hook = getVHServerHookPath();
    if (checkFileAttributes(hook, EXISTS) != 0)
        KivLogger::warning(std::string(vhCmpId) + ": Can't find " + kHookProgram + " at " + hook);
    const std::string path = getVHServerConfigFilePath();
    if (checkFileAttributes(path, EXISTS) == 0 && s_sVirtualHereServerName.get().empty())
        parseVHServerConfigFile(path);
    const std::string name = getCurrentVHServerName();

    // Values that would end their line early or split a hook command are
    // refused before the file is touched.
    std::string refusal;
    if (!isValidVHString(name, VH_STR_SERVER_NAME))
        refusal = "Invalid VirtualHere server name, not writing the server config to " + path;
    else if (!safeHookPath(hook))
    {
        std::string shown = hook;
        refusal = "Invalid " + std::string(kHookProgram) + " path '" + stripUnicode(shown) +
                  "', not writing the server config to " + path;
    }
    if (!refusal.empty())
    {
        setError(13, refusal);
        KivLogger::error(std::string(vhCmpId) + ": " + refusal);
        return false;
    }

    std::string text = "ServerName=" + name + "\n";
    text += "TCPPort=" + std::to_string(s_iVirtualHereServerPortNumber.get()) + "\n";
    text += "MinimizeOnStart=1\n";
    text += "UseAVAHI=0\n";
    text += "\n";
    for (const char* device : {"onBind", "onEnumeration", "onUnbind", "onDeviceUnplug"})
        text += hookLine(device, hook, kDeviceArguments);
    text += hookLine("onClientConnect", hook, kConnectArguments);
    text += hookLine("onClientDisconnect", hook, kDisconnectArguments);

    FILE* file = kivOpenFile(path, OPEN_WRITE, false, false, false);
    bool written = file != nullptr;
    if (written)
    {
        // The file names a program the USB server runs: only its owner may
        // change it, also when it existed before with wider access.
        written = ::fchmod(fileno(file), S_IRUSR | S_IWUSR) == 0;
        written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && written;
        written = std::fclose(file) == 0 && written;
    }
    if (!written)
    {
        setError(13, "Can't write VirtualHere server config to " + path);
        KivLogger::error(std::string(vhCmpId) + ": " + errorMessage());
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Created VirtualHere server config file: " + path);
    return true;
}

bool VHSupport::parseVHServerConfigFile(const std::string& path)
{
    FILE* file = kivOpenFile(path, OPEN_READ, false, false, true);
    if (file == nullptr)
    {
        setError(13, "Can't open existing VirtualHere server config at '" + path + "'");
        KivLogger::error(std::string(vhCmpId) + ": " + errorMessage());
        return false;
    }
    std::string line;
    std::string name;
    while (readLine(file, line))
    {
        if (line.compare(0, 10, "ServerName") != 0)
            continue;
        name = serverNameValue(line);
        break;
    }
    std::fclose(file);
    // A name we would refuse to write back counts as none.
    if (!name.empty() && isValidVHString(name, VH_STR_SERVER_NAME))
    {
        s_sVirtualHereServerName.setString(name);
        KIV_DEBUG(std::string(vhCmpId) + ": Using previously defined VH server name '" + name + "'");
        return true;
    }
    name = createNewVHServerName();
    s_sVirtualHereServerName.setString(name);
    KIV_DEBUG(std::string(vhCmpId) + ": Created new VH server name '" + name + "'");
    return true;
}

bool VHSupport::startVHServer()
{
    if (!enabledCheck(""))
    {
        KivLogger::critical("VHSupport::startVHServer: VirtualHere not enabled");
        return false;
    }
    if (!vhSymbolPresent("vhsStart"))
        return false;
    if (programRunning(vhServerPath()))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, KIV_VH_SERVER_NAME + " currently running.  Restarting it");
        stopVHServer();
    }
    if (checkFileAttributes(getVHServerConfigFilePath(), EXISTS) != 0)
    {
        setError(9, "Can't start " + KIV_VH_SERVER_NAME + ", config file not created");
        KivLogger::error(std::string(vhCmpId) + ": " + errorMessage());
        return false;
    }
    if (vhCallStartStop("vhsStart"))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Started VirtualHere server");
        return true;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Can't start VirtualHere server");
    return false;
}

bool VHSupport::stopVHServer()
{
    if (!enabledCheck(""))
    {
        KivLogger::critical("VHSupport::stopVHServer: VirtualHere not enabled");
        return false;
    }
    if (vhCallStartStop("vhsStop"))
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Stopped VirtualHere server");
        return true;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, std::string(vhCmpId) + ": Can't stop VirtualHere server");
    return false;
}

bool VHSupport::checkVHServerRunning(bool)
{
    setError(0, "");
    return programRunning(vhServerPath());
}

} // namespace kiv
