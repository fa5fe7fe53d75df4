/*
 * Gives the internal events their printable form. KivEvent::toString looks a type up in a name
 * table by its numeric value, and both event classes build their text on it from the stored
 * m_type, with ClientInternalEvent adding the display. The table and the enum are tied by position
 * only, so a new type needs its name at the same place. The assertions below stop the build when
 * the numbering shifts.
 */
#include "KivEvent.h"

namespace kiv {

namespace {

// Indexed by KivEvent::KivEventType.
const char* const s_eventNames[KivEvent::KIV_EVENT_TYPE_COUNT] = {
    "CP_Terminated",
    "CP_UpdateConfig",
    "VS_ErrorNotStarting",
    "VS_ErrorCrashed",
    "VS_ErrorBlocked",
    "VS_ParameterChanged",
    "VS_ScreenLayoutUpdate",
    "VS_MultiToSingleModeChange",
    "VS_SingleToMultiModeChange",
    "VS_DisplaySwitchChange",
    "VS_ScreenOffline",
    "VS_DisplayAwakening",
    "VS_InitializeVideoSource",
    "AS_ErrorCrashed",
    "CP_Mouse",
    "CP_Key",
    "CP_Blur",
    "CP_CtrlAltDel",
    "CP_ClipboardPaste",
    "CP_ClipboardPasteAck",
    "CP_ClipboardCopy",
    "CP_ClipboardCopyData",
    "CP_ClipboardCopyError",
    "CP_ClipboardFocus",
    "CP_ClipboardFileNames",
    "CP_FileDownload",
    "CP_Notification",
    "CP_SaveFile",
    "WS_Request",
    "WS_TunnelRequest",
    "CP_Timeout",
    "CP_SignOut",
    "CP_Control",
    "CP_Disconnect",
    "CP_DisconnectGuests",
    "CP_RemoveInvite",
    "CP_RemoveAllInvites",
    "CP_PauseGuests",
    "CP_StartGuests",
    "CP_UpdateClients",
    "CP_CreateInvite",
    "CP_ConfirmInvite",
    "CP_SVR_WarningUpdate",
    "SVR_KeepAlive",
    "SVR_Warning",
    "SVR_RequestWarning",
    "SVR_CursorUpdate",
    "SVR_Shutdown",
    "SVR_KBMAccessChange",
    "SVR_VideoPauseChange",
    "SVR_AudioStatusChange",
    "Evt_MonitorComponents",
    "RC_CP_Info",
    "RC_CPCS_VS_Setup",
    "RC_CS_VS_Play",
    "RC_CS_VS_Stop",
    "RC_CPCS_AS_Setup",
    "RC_CS_AS_Play",
    "RC_CS_AS_Stop",
    "RC_CS_Resync",
    "RC_CS_ParamChange",
    "RC_CS_Stats",
    "RC_ScreenClosed",
    "VideoStreamFrame",
    "VideoSPSFrame",
    "PingFrame",
    "CtrlFrame",
    "AudioStreamFrame",
    "CS_SendStatRequest",
    "CS_QueryVSFrameRate",
    "CS_ShutdownRequest",
    "CS_ResetConnection",
    "CS_ConnectionClosed",
    "CS_Terminated",
    "CP_SocketError",
    "ENC_Packet",
    "VH_ConnectDevice",
    "VH_DeviceConnected",
    "VH_DisconnectDevice",
    "VH_DeviceDisconnected",
    "VH_ConnectToServer",
    "VH_ForceReconnect",
    "VH_MonitorDevices",
    "SVR_SignedOut",
};

// This fixes the count but not the table: an initialiser list with too few names still compiles
// and leaves null pointers at its end.
static_assert(KivEvent::KIV_EVENT_TYPE_COUNT == 84, "the event types run from 0 to 83");
// Enumerators without a value count on from their family's fixed start. One more type before
// CP_SaveFile would move that to 28, the value of WS_Request, and two types would share a number
// and a name.
static_assert(KivEvent::AS_ErrorCrashed == 13 && KivEvent::CP_SaveFile == 27 && KivEvent::WS_TunnelRequest == 29 &&
                  KivEvent::CP_SVR_WarningUpdate == 42 && KivEvent::Evt_MonitorComponents == 51 &&
                  KivEvent::RC_ScreenClosed == 62 && KivEvent::AudioStreamFrame == 67 &&
                  KivEvent::CS_Terminated == 73 && KivEvent::ENC_Packet == 75,
              "each family of event types ends where the next one's fixed start begins");

} // namespace

std::string KivEvent::toString(KivEventType type)
{
    // The enum has a fixed underlying type, so it can hold values without an enumerator; both ends
    // are checked before indexing.
    const int value = static_cast<int>(type);
    if (value >= 0 && value < KIV_EVENT_TYPE_COUNT)
        return s_eventNames[value];
    return "MISSING EVENT NAME, code = " + std::to_string(value);
}

std::string BaseInternalEvent::toString()
{
    // Reads m_type directly, so a subclass that overrides only eventType() still prints the stored
    // type.
    return KivEvent::toString(m_type);
}

KivEvent::KivEventType BaseInternalEvent::eventType()
{
    return m_type;
}

std::string ClientInternalEvent::toString()
{
    std::string text = KivEvent::toString(m_type);
    // Display 0 counts as a display: VS_ScreenOffline with 0 gives "VS_ScreenOffline, display 0",
    // while KIV_ALL_DISPLAYS (-1) leaves the bare name.
    if (m_display >= 0)
        text += ", display " + std::to_string(m_display);
    return text;
}

} // namespace kiv
