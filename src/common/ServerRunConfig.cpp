#include "ServerRunConfig.h"

#include "ConfigShellPathValue.h"
#include "KivBaseConfig.h"
#include "KivBaseRunConfig.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

std::atomic<ConfigShellPathValue*> ServerRunConfig::m_webPath{nullptr};

namespace {

const char* const kWebPathKey = "Server.Paths.WebPath";
const char* const kWebPathDefault = "../Resources/wwwroot/";

// The web root as written: the configuration's value when it has one (so
// that a configured web root is honoured), else the default.
std::string writtenWebRoot()
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr && KivBaseConfig::has(kWebPathKey))
        return base->m_config.getString(KivBaseConfig::configLookupKey(kWebPathKey), kWebPathDefault);
    return kWebPathDefault;
}

// Expanded, made absolute against the folder and ending with "/".
std::string absoluteFolder(const std::string& written, const std::string& folder)
{
    std::string text = KivBaseRunConfig::cleanPath(KivBaseRunConfig::expandEnvironmentString(written));
    try
    {
        Poco::Path path(text);
        if (path.isRelative())
            path.makeAbsolute(Poco::Path(folder));
        text = path.toString();
    }
    catch (const Poco::Exception&)
    {
        text = folder + text;
    }
    if (text.empty() || text.back() != '/')
        text += "/";
    return text;
}

} // namespace

void ServerRunConfig::setRuntimeConfig()
{
    KivBaseRunConfig::setRuntimeConfig();

    ConfigShellPathValue* entry = new ConfigShellPathValue(kWebPathKey, kWebPathDefault, 1, KIV_COMP_WEBSVR);
    m_webPath.store(entry);

    const std::string written = writtenWebRoot();
    KivBaseConfig::updateConfigEntry(entry, absoluteFolder(written, KivBaseRunConfig::binPath()));

    // Marked loaded so that registration keeps the resolved root instead of
    // reading the relative text again.
    entry->m_loaded = true;
    entry->registerValue(4, true, true, nullptr);

    if (runDirOperational())
        entry->setString(absoluteFolder(written, KivBaseRunConfig::runPath()));

    KivBaseRunConfig::finalizeSetup();
}

bool ServerRunConfig::runDirOperational()
{
    ConfigShellPathValue* entry = m_webPath.load();
    if (entry != nullptr && entry->inConfigSet())
        return true;
    return checkFileAttributes(KivBaseRunConfig::runPath() + kWebPathDefault, IS_DIRECTORY) == 0;
}

std::string ServerRunConfig::webPath()
{
    ConfigShellPathValue* entry = m_webPath.load();
    return entry != nullptr ? entry->toString() : std::string();
}

} // namespace kiv
