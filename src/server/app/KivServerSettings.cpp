// The server application's start-up registration of its settings and the
// change callback of the switches that need more than a stored value.

#include "KivServer.h"

#include "KivCompToken.h"
#include "KivEvent.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "RestartGuids.h"
#include "Server.h"
#include "VirtualHereSupport.h"

namespace kiv {

// Registers the server's settings objects in themed groups and handles changes to seven switches
// that need more than a stored value. Each group is a static method that calls registerValue on
// shared settings objects, while the two OS stages register nothing. Those seven switches pass
// reregisterConfigValue as their callback; it stores the new text, compares the state before and
// after, and then clears an error latch, sends clients an event, or does neither. The other
// settings pass nullptr and never reach that code.
void KivServer::registerOSConfigVarsStageOne() {}

void KivServer::registerOSConfigVarsStageTwo() {}

void KivServer::registerConfigVHVars()
{
    s_usbIgnoreLibVersionMismatch.registerValue(2, true, false, nullptr);
    s_usbDeviceTagsWithRemoteCursorList.registerValue(2, true, false, nullptr);
    s_usbAllowedDeviceTagList.registerValue(2, true, false, nullptr);
    s_usbShowAllDevices.registerValue(2, false, true, nullptr);
    s_usbConnectionsNotifySessionOwner.registerValue(2, false, false, &KivServer::reregisterConfigValue);
}

// Six switches here pass the callback. A further switch that passes it also needs a branch in
// reregisterConfigValue, because an unmatched key returns there before setString is called.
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

void KivServer::registerClientConfigVars()
{
    m_clntDebugKBMEvents.registerValue(2, true, false, nullptr);
    m_clntQosStatsLogInterval.registerValue(2, true, false, nullptr);
    m_clntDebugLevel.registerValue(2, true, false, nullptr);
}

namespace {

// The key goes only into the debug log. The event itself does not say which setting changed.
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
    // An unmatched key still reports success, but its value is not stored here.
    if (entry == nullptr)
        return true;

    // Both old states must be read before setString, which changes the same live object; read
    // later, they would always equal the new state and no change would be seen.
    const bool oldValue = entry->get();
    const bool oldEffective = effective(*entry);
    entry->setString(value);
    const bool newValue = entry->get();

    if (entry == &s_bCopyEnabled)
    {
        // Only a switch from off to on resets the latch, so storing true over true leaves an
        // earlier error in place.
        if (!oldValue && newValue)
            copySetError(false);
        // This compares stored values, not effective ones, so clients are told even if the latch
        // had already turned copying off.
        if (oldValue != newValue)
            updateClientsForKey(key);
    }
    else if (entry == &s_bUserNotificationsEnabled)
    {
        // Turning notifications on resets their latch too, but no client event is sent from here.
        if (!oldValue && newValue)
            userNotificationsSetError(false);
    }
    else if (entry != &s_usbConnectionsNotifySessionOwner)
    {
        // Advanced settings and log viewer switches report only a visible change. With m_error set
        // before and after, going from true to false is effectively false to false, so no event is
        // sent.
        if (effective(*entry) != oldEffective)
            updateClientsForKey(key);
    }
    return true;
}

void KivServer::registerConfigSessionVars()
{
    // The objects live with the reconnect cookie code; start-up registers them.
    s_bSessionMigrationEnabled.registerValue(2, true, false, nullptr);
    s_bSessionMigrationInterval.registerValue(2, false, false, nullptr);
    s_bSessionGUIDRegenerationInterval.registerValue(2, false, false, nullptr);
}

} // namespace kiv
