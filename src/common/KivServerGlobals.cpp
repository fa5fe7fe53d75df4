/*
 * Defines the settings, flags, counter, address lists and information record that the whole
 * process shares, and wraps some of them in functions. The notification, copy and paste switches
 * combine a configured value with an error latch, so a feature can be off at run time while its
 * setting stays on. Their SetError functions all go through setLatch(), which logs a change of the
 * latch but not a repeated report. Flags and counter are atomics and need no lock.
 */
#include "KivServerGlobals.h"

#include "KivCompToken.h"
#include "VideoSourceTypes.h"

namespace kiv {

// Construction order: the record, the settings (the USB options first, the
// address last), then the address lists.
kivServerInfo g_serverInfo;

// Objects in other source files have no fixed construction order against these, so a static
// constructor elsewhere can't count on finding them ready. Destruction runs in the reverse of the
// order written here.
ConfigStringValue s_usbDeviceTagsWithRemoteCursorList("Server.VirtualHere.UsbDevicesWithRemoteCursor",
                                                      "Wacom,Huion,Xencelabs,XP-PEN,Intuos", {}, 2, KIV_COMP_VH);
ConfigStringValue s_usbAllowedDeviceTagList("Server.VirtualHere.AllowedUsbDevices", "", {}, 2, KIV_COMP_VH);
ConfigBoolValue s_usbShowAllDevices("Server.VirtualHere.ShowAllUsbDevices", false, 2, KIV_COMP_VH);
ConfigBoolValue s_usbConnectionsNotifySessionOwner("Server.VirtualHere.NotifySessionOwner", true, 1, KIV_COMP_VH);
ConfigBoolValue s_bLocalHostAccessLimited("Server.LocalHostAccessLimited", true, 2, KIV_COMP_OTHER);
ConfigBoolValue s_bRedirectHTTPPortEnabled("Server.RedirectHTTPPort", true, 2, KIV_COMP_HTTPRD);
ConfigIntValue s_maxDisplays("Server.MaxScreens", 32, 1, 32, 2, KIV_COMP_MSCREEN);
ConfigBoolValue s_bRestartOnError("Server.RestartOnError", true, 2, 0);
// Read this through getConfigVideoSourceType() where a usable source is needed; the object itself
// still answers "auto".
ConfigStringValue s_sConfigVideoSourceType("Server.VideoSource", "auto", {"stream", "quartz", "auto"}, 2, KIV_COMP_VS);
ConfigBoolValue s_bIPv4Enabled("Server.UseIPv4", true, 2, KIV_COMP_NET);
ConfigBoolValue s_bIPv6Enabled("Server.UseIPv6", true, 2, KIV_COMP_NET);
ConfigBoolValue s_advancedSettingsEnabled("Server.AdvancedSettings.Enabled", true, 2, KIV_COMP_ADVSET);
ConfigBoolValue s_advancedSettingsGuestAccess("Server.AdvancedSettings.GuestAccess", false, 2, KIV_COMP_ADVSET);
ConfigIntValue s_iMinPasswordLength("Server.Auth.MinPasswordLength", 6, 6, 1024, 2, KIV_COMP_AUTH);
ConfigIntValue s_authDefaultTimeout("Server.Auth.DefaultTimeout", 60, 0, 240, 6, KIV_COMP_AUTH);
ConfigBoolValue s_bCopyEnabled("Server.Copy.Enabled", true, 2, KIV_COMP_COPY);
// This default is given as text, not as a number, so it goes through the constructor that takes a
// string.
ConfigIntValue s_iMaxCopySize("Server.Copy.MaxSize", std::string("10m"), 1024, 33554432, 2, KIV_COMP_COPY);
ConfigIntValue s_iMaxFragmentSize("Server.Copy.FragSize", 1400, 1024, 33554432, 6, KIV_COMP_COPY);
ConfigIntValue s_iMaxCopyBandwith("Server.Copy.Bandwidth", std::string("8k"), 1024, 2147483647, 2, KIV_COMP_COPY);
ConfigBoolValue s_bPasteEnabled("Server.Paste.Enabled", true, 2, KIV_COMP_PASTE);
ConfigBoolValue s_localhostKBMAutoAssign("Server.Keyboard.LocalhostAutoAssign", false, 2, KIV_COMP_KBMLHOST);
ConfigBoolValue s_mouseEnabled("Server.Mouse.Enabled", true, 2, KIV_COMP_MOUSEON);
ConfigBoolValue s_logViewerEnabled("Server.LogViewer.Enabled", false, 2, KIV_COMP_LOGVWR);
ConfigBoolValue s_logViewerGuestAccess("Server.LogViewer.GuestAccess", false, 2, KIV_COMP_LOGVWR);
// These four time-outs are doubles in spite of the s_i prefix; storing one in an int drops any
// fraction of a second.
ConfigDoubleValue s_iVideoSendTimeout("Server.Timeouts.VideoSendTimeout", 8, 1, 120, 6, KIV_COMP_SMGNT);
ConfigDoubleValue s_iCtrlSendTimeout("Server.Timeouts.CtrlSendTimeout", 8, 1, 120, 6, KIV_COMP_SMGNT);
ConfigDoubleValue s_iReceiveTimeout("Server.Timeouts.ReceiveTimeout", 4, 1, 120, 6, KIV_COMP_SMGNT);
ConfigDoubleValue s_iWSConnectTimeout("Server.Timeouts.WSConnectTimeout", 8, 1, 120, 6, KIV_COMP_SMGNT);
ConfigBoolValue s_bUserNotificationsEnabled("Server.UserNotifications.Enabled", true, 2, KIV_COMP_USERNOT);
// An integer in spite of the s_b prefix, and in milliseconds, unlike the "Server.Timeouts" values,
// which are in seconds.
ConfigIntValue s_bUserNotificationsTimeout("Server.UserNotifications.TimeoutMS", 4000, 0, 2147483647, 2,
                                           KIV_COMP_USERNOT);
ConfigBoolValue s_bFeatureLosslessEnabled("Server.Video.LosslessEnabled", true, 2, KIV_COMP_LOSSLESS);
ConfigBoolValue s_bFeatureLosslessScaledEnabled("Server.Video.LosslessScaledEnabled", true, 2, KIV_COMP_LOSSLESS);
ConfigBoolValue s_bWebCachingEnabled("Server.WebCaching.Enabled", true, 6, KIV_COMP_WEBCACHE);
ConfigBoolValue s_bWebClientEnabled("Server.WebClient.Enabled", true, 2, KIV_COMP_WEBSVR);
ConfigStringValue s_serverMessage("Server.WelcomeMessage.Text", "", {}, 2, KIV_COMP_OTHER);
ConfigIntValue s_serverMessageTimeout("Server.WelcomeMessage.Timeout", 5000, -1, 3600000, 2, 0);
ConfigStringValue s_sAddress("Server.Address", "", {}, 6, KIV_COMP_WEBSVR);

KivIPNetAddressList s_ipDenyFilterList;
KivIPNetAddressList s_ipAllowFilterList;

// The constant initialisers make these three atomics ready before any constructor runs at
// start-up, unlike the settings above.
std::atomic<uint64_t> s_globalIntervalCount{0};
std::atomic<bool> s_isSessionChange{false};
std::atomic<bool> s_isSessionChangeLogIn{false};

namespace {

// exchange() sets the latch and returns its former value in one step, so when several threads
// report the same error just one logs it. On a clear latch, a first error finds false and logs the
// disabling text, a second finds true and stays silent. The configured value isn't touched, so
// clearing the latch brings back whatever the user had set.
void setLatch(ConfigBoolValue& feature, bool error, const char* disabling, const char* enabling)
{
    if (error)
    {
        if (!feature.m_error.exchange(true))
            KIV_COMP_DEBUG(KIV_COMP_CONF, disabling);
    }
    else if (feature.m_error.exchange(false))
    {
        KIV_COMP_DEBUG(KIV_COMP_CONF, enabling);
    }
}

} // namespace

uint64_t getGlobalIntervalCount()
{
    // Relaxed order suffices for a bare count, but seeing a new tick doesn't mean that other data
    // written before it is visible too.
    return s_globalIntervalCount.load(std::memory_order_relaxed);
}

void incrGlobalIntervalCount()
{
    // One atomic step, so ticks from several threads are not lost.
    s_globalIntervalCount.fetch_add(1, std::memory_order_relaxed);
}

bool userNotificationsEnabled()
{
    // The conversion takes the latch into account as well, so false doesn't by itself mean that
    // the user switched the feature off.
    return static_cast<bool>(s_bUserNotificationsEnabled);
}

bool userNotificationsHasError()
{
    // Reads the latch alone, which tells a feature stopped by an error from one that is configured
    // off.
    return s_bUserNotificationsEnabled.m_error;
}

void userNotificationsSetError(bool error)
{
    setLatch(s_bUserNotificationsEnabled, error, "Disabling user notifications", "Enabling user notifications");
}

bool pasteEnabled()
{
    return static_cast<bool>(s_bPasteEnabled);
}

void pasteSetError(bool error)
{
    setLatch(s_bPasteEnabled, error, "Disabling paste", "Enabling paste");
}

bool copyEnabled()
{
    return static_cast<bool>(s_bCopyEnabled);
}

bool copyHasError()
{
    return s_bCopyEnabled.m_error;
}

void copySetError(bool error)
{
    setLatch(s_bCopyEnabled, error, "Disabling copy", "Enabling copy");
}

std::string getConfigVideoSourceType()
{
    // Tests and returns one copy, so a change of the setting in between can't let "auto" slip
    // through. "quartz" and "stream" pass unchanged.
    const std::string type = s_sConfigVideoSourceType.get();
    return type == VideoSourceTypes::AutoDetectString ? VideoSourceTypes::StreamVideoSourceString : type;
}

} // namespace kiv
