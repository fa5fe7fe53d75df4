/*
 * Defines the shared configuration values and keeps the logger's component masks in step with two
 * of them. The first getCookieName call registers the debug and trace lists with
 * reregisterConfigValues as their callback. That callback translates the names through
 * KivCompToken and stores the masks that the log macros test.
 */
#include "KivCommonGlobals.h"

#include "KivAppPaths.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <vector>

namespace kiv {

std::atomic<bool> s_bConfigurationLoaded{false};

ConfigStringValue g_sessionCookieName("Server.SessionCookieName", "SID", {}, 1, KIV_COMP_NET);
ConfigStringValue g_httpSessionCookieName("Server.HTTPSessionCookieName", "httpSID", {}, 1, KIV_COMP_NET);
// bundlePath runs here during static initialisation, before main, so it must not depend on
// anything set up later.
ConfigStringValue s_libAVDirectory("Server.LibAvDirectory",
                                   KivAppPaths::bundlePath("/Applications/tessel-desk.app/Contents/MacOS"), {}, 1,
                                   KIV_COMP_VS);
// The token names come from another file's static table, which may not be
// built yet here; registerGlobalVariables installs them before registering.
ConfigStringValue s_kivCompDebugTags("Server.Debug.ComponentsDebug", "", {}, 6, KIV_COMP_OTHER);
ConfigStringValue s_kivCompTraceTags("Server.Debug.ComponentsTrace", "", {}, 6, KIV_COMP_OTHER);

namespace {

std::atomic<bool> _varsRegistered{false};

std::list<std::string> tokenNames()
{
    const std::vector<std::string> tokens = KivCompToken::getConfigTokens();
    return std::list<std::string>(tokens.begin(), tokens.end());
}

} // namespace

std::string getCookieName(bool https)
{
    // The exchange lets exactly one caller register, even when several threads arrive together.
    // The others don't wait for it, which is enough because registration touches neither cookie
    // name.
    if (!_varsRegistered.exchange(true))
        registerGlobalVariables();
    return https ? g_sessionCookieName.value() : g_httpSessionCookieName.value();
}

void registerGlobalVariables()
{
    // The two settings hold comma-separated token lists: each item is checked.
    s_kivCompTraceTags.setAllowedValues(tokenNames());
    s_kivCompDebugTags.setAllowedValues(tokenNames());
    s_kivCompTraceTags.setAllowedValuesAreList(true);
    s_kivCompDebugTags.setAllowedValuesAreList(true);
    s_kivCompTraceTags.registerValue(2, false, false, reregisterConfigValues);
    s_kivCompDebugTags.registerValue(2, false, false, reregisterConfigValues);
}

// Any key but the trace one is taken as the debug list, so a further setting needs its own branch
// before it can use this callback. "CONF,NET" gives the mask 0xa00000000. The macros read the
// masks for each line, so no restart or new session is needed.
bool reregisterConfigValues(const std::string& key, std::string& value, bool& restart, bool& newSession)
{
    restart = false;
    newSession = false;
    KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Updating value for " + key + " to " + value);
    if (key == "Server.Debug.ComponentsTrace")
    {
        s_kivCompTraceTags.setString(value);
        KivLogger::m_featureTrace = KivCompToken::lookupCodes(value);
    }
    else
    {
        s_kivCompDebugTags.setString(value);
        KivLogger::m_featureDebug = KivCompToken::lookupCodes(value);
    }
    return true;
}

} // namespace kiv
