/*
 * Answers where the program runs by passing the fixed bundle paths through KivAppPaths and by
 * reading names and flags from the layered configuration inside KivBaseConfig. While that object
 * is absent, the lookups give an empty text or false. setRuntimeConfig and finalizeSetup both
 * change the working directory of the whole process, so the later call decides.
 * contractByEnvironmentSetting reads that directory afresh on each call, so its answer for the
 * same path can change with it.
 */
#include "KivBaseRunConfig.h"

#include "KivAppPaths.h"
#include "KivBaseConfig.h"
#include "KivCommonGlobals.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiv {

namespace {

// The pointer leads into the KivBaseConfig object and is not owned here. It is null while
// m_baseConfig is null, so callers test it.
Poco::Util::LayeredConfiguration* layered()
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    return base != nullptr ? &base->m_config : nullptr;
}

std::string property(const std::string& key)
{
    Poco::Util::LayeredConfiguration* config = layered();
    return config != nullptr ? config->getString(key, "") : std::string();
}

// Replaces the first reference and then works on the result, so later references are expanded too
// and share the depth limit. With DIR set to "/u", "x=${DIR}/b" has its braces at 3 and 7: "x=",
// the value and "/b" join to "x=/u/b".
std::string expand(const std::string& text, int depth)
{
    const std::string::size_type open = text.find('{');
    const std::string::size_type close = text.find('}');
    // The character before the brace is dropped with it, so a brace at index 0 starts no
    // reference. Neither does an empty name: in "${}" close is only open + 1.
    if (open == std::string::npos || open == 0 || close == std::string::npos || close < open + 2)
        return text;
    const std::string name = text.substr(open + 1, close - open - 1);
    std::string value;
    if (!KivBaseConfig::getProgEnvVar(name, value))
    {
        KIV_COMP_TRACE(KIV_COMP_CONF, "Variable " + name + " not found in environment");
        // An unknown name ends the whole expansion: references already replaced stay replaced,
        // this one and those after it stay as written.
        return text;
    }
    const std::string result = text.substr(0, open - 1) + value + text.substr(close + 1);
    // A variable that refers to itself would expand forever.
    if (result.find('{') != std::string::npos && depth < KivBaseRunConfig::kMaxExpansionDepth)
        return expand(result, depth + 1);
    return result;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool KivBaseRunConfig::runInServiceMode()
{
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr)
        return false;
    try
    {
        // The default covers only a missing key. A value that is no boolean makes getBool throw,
        // which counts as false too.
        return config->getBool("application.runAsDaemon", false);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void KivBaseRunConfig::setRuntimeConfig()
{
    if (!runInServiceMode())
        return;
    const std::string folder = property("application.dir");
    // A failure is only reported; start-up goes on in the old directory.
    if (!ChangeCurrentDirectory(folder))
    {
        // The log does not exist yet.
        const std::string reason = std::string("'") + std::strerror(errno) + "'";
        std::fprintf(stderr, "ERROR: Can't change directory to %s.  %s\n", folder.c_str(), reason.c_str());
    }
}

void KivBaseRunConfig::finalizeSetup()
{
    ChangeCurrentDirectory(binPath());
}

std::string KivBaseRunConfig::binPath()
{
    return KivAppPaths::bundlePath(m_binPath);
}

std::string KivBaseRunConfig::configPath()
{
    return KivAppPaths::bundlePath(m_confPath);
}

std::string KivBaseRunConfig::runPath()
{
    return KivAppPaths::bundlePath(m_runPath);
}

std::string KivBaseRunConfig::logPath()
{
    return KivAppPaths::logPath(m_logPath);
}

std::string KivBaseRunConfig::progName()
{
    return property("application.name");
}

std::string KivBaseRunConfig::baseName()
{
    return property("application.baseName");
}

void KivBaseRunConfig::logSettings()
{
    if (!s_bConfigurationLoaded)
        KivLogger::information("Started without configuration file");
    KIV_TRACE("Conf path : " + configPath());
    KIV_TRACE("Bin path  : " + binPath());
    KIV_TRACE("Run path  : " + runPath());
    KIV_TRACE("Log path  : " + logPath());
    KIV_TRACE("Current working directory: " + Poco::Path::current());
}

std::string KivBaseRunConfig::cleanPath(const std::string& text)
{
    try
    {
        return Poco::Path(text).toString();
    }
    catch (const Poco::Exception&)
    {
        return text;
    }
}

std::string KivBaseRunConfig::expandEnvironmentString(const std::string& text)
{
    return expand(text, 0);
}

// With the working folder "/a/b/", "/a/b/c" becomes "./c" and "/a/x" becomes "../x". The folder is
// tested before its parent because a path below it starts with both.
std::string KivBaseRunConfig::contractByEnvironmentSetting(const std::string& path)
{
    std::string folder = Poco::Path::current();
    if (startsWith(path, folder))
        return updateParameter(path, folder, "./");
    if (folder.size() >= 8193)
    {
        KivLogger::critical("KivBaseRunConfig value too large: " + path);
        folder.resize(8192);
    }
    std::string parent = folder;
    if (folder.size() > 2)
    {
        // Poco ends the folder with "/", so the search starts before that last slash: "/a/b/"
        // gives "/a". It stops at index 1, so "/a/" finds no parent and the path comes back
        // unchanged.
        for (std::string::size_type i = folder.size() - 2; i >= 1; --i)
        {
            if (folder[i] == '/')
            {
                parent = folder.substr(0, i);
                break;
            }
        }
    }
    if (startsWith(path, parent))
        return updateParameter(path, parent, "..");
    return path;
}

} // namespace kiv
