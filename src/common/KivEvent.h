#pragma once
// Events that threads of the server send each other: reference-counted
// objects handed to a target thread's queue, and the enumeration of their
// types with its names.

#include <Poco/RefCountedObject.h>

#include <cstdint>
#include <string>

namespace kiv {

/// The internal event types and their names.
class KivEvent
{
public:
    /// Display number of an event that concerns no particular display.
    static constexpr int KIV_ALL_DISPLAYS = -1;

    enum KivEventType : int32_t
    {
        // Client proxy, video source and audio source
        CP_Terminated = 0,
        CP_UpdateConfig,
        VS_ErrorNotStarting,
        VS_ErrorCrashed,
        VS_ErrorBlocked,
        VS_ParameterChanged,
        VS_ScreenLayoutUpdate,
        VS_MultiToSingleModeChange,
        VS_SingleToMultiModeChange,
        VS_DisplaySwitchChange,
        VS_ScreenOffline,
        VS_DisplayAwakening,
        VS_InitializeVideoSource,
        AS_ErrorCrashed,
        // Client input and clipboard
        CP_Mouse = 14,
        CP_Key,
        CP_Blur,
        CP_CtrlAltDel,
        CP_ClipboardPaste,
        CP_ClipboardPasteAck,
        CP_ClipboardCopy,
        CP_ClipboardCopyData,
        CP_ClipboardCopyError,
        CP_ClipboardFocus,
        CP_ClipboardFileNames,
        CP_FileDownload,
        CP_Notification,
        CP_SaveFile,
        // Web sockets
        WS_Request = 28,
        WS_TunnelRequest,
        // Client control and guests
        CP_Timeout = 30,
        CP_SignOut,
        CP_Control,
        CP_Disconnect,
        CP_DisconnectGuests,
        CP_RemoveInvite,
        CP_RemoveAllInvites,
        CP_PauseGuests,
        CP_StartGuests,
        CP_UpdateClients,
        CP_CreateInvite,
        CP_ConfirmInvite,
        CP_SVR_WarningUpdate,
        // Server
        SVR_KeepAlive = 43,
        SVR_Warning,
        SVR_RequestWarning,
        SVR_CursorUpdate,
        SVR_Shutdown,
        SVR_KBMAccessChange,
        SVR_VideoPauseChange,
        SVR_AudioStatusChange,
        Evt_MonitorComponents,
        // Requests to capture sessions
        RC_CP_Info = 52,
        RC_CPCS_VS_Setup,
        RC_CS_VS_Play,
        RC_CS_VS_Stop,
        RC_CPCS_AS_Setup,
        RC_CS_AS_Play,
        RC_CS_AS_Stop,
        RC_CS_Resync,
        RC_CS_ParamChange,
        RC_CS_Stats,
        RC_ScreenClosed,
        // Frames to sender threads
        VideoStreamFrame = 63,
        VideoSPSFrame,
        PingFrame,
        CtrlFrame,
        AudioStreamFrame,
        // Capture sessions
        CS_SendStatRequest = 68,
        CS_QueryVSFrameRate,
        CS_ShutdownRequest,
        CS_ResetConnection,
        CS_ConnectionClosed,
        CS_Terminated,
        // Others
        CP_SocketError = 74,
        ENC_Packet,
        // USB forwarding
        VH_ConnectDevice = 76,
        VH_DeviceConnected,
        VH_DisconnectDevice,
        VH_DeviceDisconnected,
        VH_ConnectToServer,
        VH_ForceReconnect,
        VH_MonitorDevices,
        // Web sessions
        SVR_SignedOut = 83,
    };

    /// Number of named event types (0 to KIV_EVENT_TYPE_COUNT - 1).
    static constexpr int KIV_EVENT_TYPE_COUNT = SVR_SignedOut + 1;

    /// The type's name; "MISSING EVENT NAME, code = " and the value for any other value.
    static std::string toString(KivEventType type);
};

/// An event as queues hold it. The reference count starts at 1; a consumer
/// release()s an event it took, a queue deletes events it refuses or still
/// holds when it is destroyed. Only the consumer writes m_queued and m_pending.
class BaseEvent : public Poco::RefCountedObject
{
public:
    BaseEvent() = default;
    ~BaseEvent() override = default;

    /// Events were already waiting when the consumer began to wait for this one.
    bool m_queued = false;
    /// Events still queued behind this one when the consumer took it.
    uint64_t m_pending = 0;
};

/// An event with a type; every concrete event of the server derives from it
/// or from ClientInternalEvent.
class BaseInternalEvent : public BaseEvent
{
public:
    explicit BaseInternalEvent(KivEvent::KivEventType type) : m_type(type) {}
    ~BaseInternalEvent() override = default;

    virtual std::string toString();
    virtual KivEvent::KivEventType eventType();

    KivEvent::KivEventType m_type;
};

/// An event about one display of a client, or about all (a negative display).
class ClientInternalEvent : public BaseInternalEvent
{
public:
    ClientInternalEvent(KivEvent::KivEventType type, int display) : BaseInternalEvent(type), m_display(display) {}

    /// The type's name, then ", display " and the number for a display >= 0.
    std::string toString() override;

    int32_t m_display;
};

} // namespace kiv
