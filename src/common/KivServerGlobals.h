#pragma once
// The server's process-wide settings that several subsystems read (web
// access, input, clipboard, notifications, time-outs, network binding, video
// source, USB forwarding options) and its small process-wide state: the
// interval counter, the error latches of the feature switches, the session
// change flags, the address lists and the server-information record.

#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "KivIPNetAddressList.h"
#include "KivServerInfo.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

// Settings. Their owners register them (write level, restart and new-session
// needs, change callback); they load on first read otherwise.
extern ConfigStringValue s_usbDeviceTagsWithRemoteCursorList; ///< "Server.VirtualHere.UsbDevicesWithRemoteCursor"
extern ConfigStringValue s_usbAllowedDeviceTagList;           ///< "Server.VirtualHere.AllowedUsbDevices"
extern ConfigBoolValue s_usbShowAllDevices;                   ///< "Server.VirtualHere.ShowAllUsbDevices"
extern ConfigBoolValue s_usbConnectionsNotifySessionOwner;    ///< "Server.VirtualHere.NotifySessionOwner"
extern ConfigBoolValue s_bLocalHostAccessLimited;             ///< "Server.LocalHostAccessLimited"
extern ConfigBoolValue s_bRedirectHTTPPortEnabled;            ///< "Server.RedirectHTTPPort"
extern ConfigIntValue s_maxDisplays;                          ///< "Server.MaxScreens"
extern ConfigBoolValue s_bRestartOnError;                     ///< "Server.RestartOnError"
extern ConfigStringValue s_sConfigVideoSourceType;            ///< "Server.VideoSource"
extern ConfigBoolValue s_bIPv4Enabled;                        ///< "Server.UseIPv4"
extern ConfigBoolValue s_bIPv6Enabled;                        ///< "Server.UseIPv6"
extern ConfigBoolValue s_advancedSettingsEnabled;             ///< "Server.AdvancedSettings.Enabled"
extern ConfigBoolValue s_advancedSettingsGuestAccess;         ///< "Server.AdvancedSettings.GuestAccess"
extern ConfigIntValue s_iMinPasswordLength;                   ///< "Server.Auth.MinPasswordLength"
extern ConfigIntValue s_authDefaultTimeout;                   ///< "Server.Auth.DefaultTimeout"
extern ConfigBoolValue s_bCopyEnabled;                        ///< "Server.Copy.Enabled"
extern ConfigIntValue s_iMaxCopySize;                         ///< "Server.Copy.MaxSize"
extern ConfigIntValue s_iMaxFragmentSize;                     ///< "Server.Copy.FragSize"
extern ConfigIntValue s_iMaxCopyBandwith;                     ///< "Server.Copy.Bandwidth"
extern ConfigBoolValue s_bPasteEnabled;                       ///< "Server.Paste.Enabled"
extern ConfigBoolValue s_localhostKBMAutoAssign;              ///< "Server.Keyboard.LocalhostAutoAssign"
extern ConfigBoolValue s_mouseEnabled;                        ///< "Server.Mouse.Enabled"
extern ConfigBoolValue s_logViewerEnabled;                    ///< "Server.LogViewer.Enabled"
extern ConfigBoolValue s_logViewerGuestAccess;                ///< "Server.LogViewer.GuestAccess"
extern ConfigDoubleValue s_iVideoSendTimeout;                 ///< "Server.Timeouts.VideoSendTimeout" (s)
extern ConfigDoubleValue s_iCtrlSendTimeout;                  ///< "Server.Timeouts.CtrlSendTimeout" (s)
extern ConfigDoubleValue s_iReceiveTimeout;                   ///< "Server.Timeouts.ReceiveTimeout" (s)
extern ConfigDoubleValue s_iWSConnectTimeout;                 ///< "Server.Timeouts.WSConnectTimeout" (s)
extern ConfigBoolValue s_bUserNotificationsEnabled;           ///< "Server.UserNotifications.Enabled"
extern ConfigIntValue s_bUserNotificationsTimeout;            ///< "Server.UserNotifications.TimeoutMS"
extern ConfigBoolValue s_bFeatureLosslessEnabled;             ///< "Server.Video.LosslessEnabled"
extern ConfigBoolValue s_bFeatureLosslessScaledEnabled;       ///< "Server.Video.LosslessScaledEnabled"
extern ConfigBoolValue s_bWebCachingEnabled;                  ///< "Server.WebCaching.Enabled"
extern ConfigBoolValue s_bWebClientEnabled;                   ///< "Server.WebClient.Enabled"
extern ConfigStringValue s_serverMessage;                     ///< "Server.WelcomeMessage.Text"
extern ConfigIntValue s_serverMessageTimeout;                 ///< "Server.WelcomeMessage.Timeout" (ms)
extern ConfigStringValue s_sAddress;                          ///< "Server.Address"

/// Ticks of the server's global timer.
extern std::atomic<uint64_t> s_globalIntervalCount;
/// Set by the server core when the console session changes.
extern std::atomic<bool> s_isSessionChange;
extern std::atomic<bool> s_isSessionChangeLogIn;
extern KivIPNetAddressList s_ipDenyFilterList;
extern KivIPNetAddressList s_ipAllowFilterList;
/// What this server reports about itself; filled by the server at start-up.
extern kivServerInfo g_serverInfo;

uint64_t getGlobalIntervalCount();
void incrGlobalIntervalCount();

/// The switch's value with its error latch clear.
bool userNotificationsEnabled();
bool userNotificationsHasError();
/// Sets or clears the error latch; a change is reported as a CONF debug line.
void userNotificationsSetError(bool error);
bool pasteEnabled();
void pasteSetError(bool error);
bool copyEnabled();
bool copyHasError();
void copySetError(bool error);

/// "Server.VideoSource", with "auto" answered as "stream".
std::string getConfigVideoSourceType();

} // namespace kiv
