#pragma once
// The vocabulary of the client-server protocol: control-message type numbers,
// the JSON member names and values, the protocol version and a few constants.
// Only the numbers and the member texts travel on the wire; the type names are
// for people. Every text here is part of the protocol that clients speak, so
// identifiers and texts stay exactly as they are, odd spellings included.

#include <string>

namespace kiv {

/// Static-only holder of the protocol's message types, member names and
/// constants. The constants are built by static initialisation and only read
/// afterwards, so any thread may use them.
class KvlCSCom
{
public:
    /// Control-message types; CLNT_ messages come from clients, SVR_ from the
    /// server, MU_ are multi-user, VH_ USB forwarding, TUN_ the tunnel and
    /// NATIVE_ the native client.
    enum KivMessageType : int
    {
        // none
        NONE = -1,
        // client input and control
        CLNT_HEARTBEAT = 0,
        CLNT_MOUSE = 1,
        CLNT_KEY = 2,
        CLNT_FOCUS = 3,
        CLNT_BLUR = 4,
        CLNT_CTRLALTDEL = 5,
        // client video
        CLNT_INFO = 11,
        CLNT_VIDEO_SETUP = 12,
        CLNT_START_VS = 14,
        CLNT_STOP_VS = 15,
        CLNT_STATS = 16,
        CLNT_ACK_STAT = 22,
        CLNT_RESYNC = 30,
        // multi-user, from the client
        MU_CLNT_CREATE_INVITE = 41,
        MU_CLNT_REMOVE_INVITE = 42,
        MU_CLNT_REMOVE_ALL_INVITES = 43,
        MU_CLNT_CONFIRM_INVITE = 44,
        MU_CLNT_KBM_CTRL = 51,
        MU_CLNT_DISCONNECT_CLIENT = 52,
        MU_CLNT_DISCONNECT_GUESTS = 53,
        MU_CLNT_PAUSE_GUESTS = 61,
        MU_CLNT_START_GUESTS = 63,
        // ping, parameter change, sign-out, close
        SVR_CLNT_PING = 70,
        CLNT_PARAM_CHANGE = 88,
        CLNT_SIGNOUT = 89,
        CLNT_CLOSE = 90,
        // server state, clipboard
        SVR_CLNT_ID = 100,
        SVR_SERVER_PARAM = 101,
        SVR_VS_PARAM = 102,
        SVR_SERVER_INFO = 103,
        SVR_KB_LAYOUT_CHANGE = 104,
        CLNT_PASTE = 105,
        CLNT_COPY_REQ = 106,
        SVR_WARNING = 108,
        SVR_ERROR = 109,
        SVR_VIDEOWS_CONNECTED = 115,
        SVR_LOCALCURSOR = 121,
        SVR_STAT_REQUEST = 122,
        // multi-user, from the server
        MU_SVR_ERROR = 140,
        MU_SVR_CREATE_INVITE = 141,
        MU_SVR_CONFIRM_INVITE = 144,
        MU_SVR_CLNT_STATUS = 154,
        MU_SVR_KBM_CTRL = 156,
        MU_SVR_VIDEO_PAUSE = 161,
        MU_SVR_VIDEO_PAUSE_STATE = 165,
        MU_SVR_GUEST_SIGNIN = 170,
        // audio, clipboard answers
        SVR_AS_STATUS = 190,
        CLNT_AUDIO_SETUP = 200,
        CLNT_START_AS = 201,
        CLNT_STOP_AS = 202,
        SVR_PASTE_ACK = 205,
        SVR_COPY_DATA = 206,
        SVR_COPY_ERROR = 207,
        SVR_AUDIOWS_CONNECTED = 215,
        // tunnel and USB forwarding
        TUN_CTRL = 300,
        VH_SERVER_EVENT = 322,
        VH_LIST_DEVICES = 324,
        VH_DEVICE_LIST = 325,
        VH_CONNECT_DEVICE = 326,
        VH_DISCONNECT_DEVICE = 327,
        VH_PROXY_STATUS_REQUEST = 328,
        VH_CLIENT_FORCE_BIND_REQUEST = 330,
        VH_PROXY_STATUS_TUNNEL_DISCONNECTED = 331,
        VH_DEVICE_CONNECTED = 332,
        VH_DEVICE_DISCONNECTED = 333,
        VH_PROXY_STATUS_TUNNEL_CONNECTED = 334,
        // file download
        SVR_FILE_READY = 360,
        CLNT_SCAN_CLIPBOARD_FILES = 361,
        // native client, server information
        NATIVE_CLIENT_FEATURES = 960,
        HTTP_SERVERINFO = 1201,
        NATIVE_VS_RESET = 4000,
    };

    /// Codes of messages shown to users; the user-message table defines them.
    enum KivUserMsgCode : int;
    /// Audio states sent to clients; the audio subsystem defines them.
    enum KivAudioStatus : int;

    /// The type's name; "TYPE_NOT_MAPPED" for any value without one.
    static std::string kivMessageTypeToString(KivMessageType type);
    /// A short word for the input and clipboard types, otherwise
    /// "MessageType " and the value.
    static std::string kivMessageTypeToShortString(KivMessageType type);
    /// Splits a product version "a.b" or "a.b.c"; parts not given or not read
    /// stay -1.
    static bool parseKivVersion(std::string text, int& major, int& minor, int& patch);
    /// Splits a protocol version "a.b"; parts not read stay -1.
    static bool parseNetVersion(std::string text, int& major, int& minor);

    // Protocol version of this server, data formats and modifier bits (OR-ed
    // in the "Mods" member of key and mouse events).
    static constexpr int KIV_NET_MAJOR = 4;
    static constexpr int KIV_NET_MINOR = 3;
    static constexpr int KIV_DATA_FORMAT_RAW = 0;
    static constexpr int KIV_DATA_FORMAT_BASE64 = 1;
    static constexpr int KIV_CLNT_KBM_ALT = 1;
    static constexpr int KIV_CLNT_KBM_CTRL = 2;
    static constexpr int KIV_CLNT_KBM_META = 4;
    static constexpr int KIV_CLNT_KBM_SHIFT = 8;

    // Member names and values of the control messages. "Evt", "Mods",
    // "TunnelPort" and "TunnelSetupType" are each shared by two constants.
    // General
    static const std::string KIV_MSG_TYPE;
    static const std::string KIV_MSG_SCREEN_ID;
    static const std::string KIV_VCONF;
    static const std::string KIV_VCONF_LIST;
    static const std::string KIV_SVR_VERSION;
    static const std::string KIV_CLNT_VERSION;
    static const std::string KIV_SVR_VIDEO_PAUSED;
    static const std::string KIV_SVR_AUDIO_PAUSED;
    static const std::string KIV_NET_VERSION;
    static const std::string KIV_MSG_NONE;
    // Server parameters
    static const std::string KIV_SVR_PARAM_AUTH_ENABLED;
    static const std::string KIV_SVR_PARAM_SERVER_OS;
    static const std::string KIV_SVR_PARAM_INPUT_CONTROL;
    static const std::string KIV_SVR_PARAM_UPLOAD_LIMIT;
    static const std::string KIV_SVR_PARAM_LOCALCURSOR;
    static const std::string KIV_SVR_PARAM_FEATURES;
    static const std::string KIV_SVR_PARAM_STATUS;
    static const std::string KIV_SVR_PARAM_AUDIO_ONLINE;
    static const std::string KIV_SVR_PARAM_KEYBOARD;
    static const std::string KIV_SVR_PARAM_NUM_SCREENS;
    static const std::string KIV_SVR_PARAM_NUM_DEVICES;
    static const std::string KIV_SVR_AUDIO_STATUS;
    static const std::string KIV_SVR_AUDIO_STATUS_MSG;
    // Screens of the server parameters
    static const std::string KIV_SVR_PARAM_SCREENS;
    static const std::string KIV_SVR_PARAM_SCREENS_ID;
    static const std::string KIV_SVR_PARAM_SCREENS_WIDTH;
    static const std::string KIV_SVR_PARAM_SCREENS_HEIGHT;
    static const std::string KIV_SVR_PARAM_SCREENS_ENC_WIDTH;
    static const std::string KIV_SVR_PARAM_SCREENS_ENC_HEIGHT;
    static const std::string KIV_SVR_PARAM_SCREENS_X_OFFSET;
    static const std::string KIV_SVR_PARAM_SCREENS_Y_OFFSET;
    static const std::string KIV_SVR_PARAM_SCREENS_GPU;
    static const std::string KIV_SVR_PARAM_SCREENS_GPUPORT;
    static const std::string KIV_SVR_PARAM_SCREENS_VIRTUAL;
    static const std::string KIV_SVR_PARAM_SCREENS_VIRTUAL_SCREENS;
    // Tunnel, USB, warnings, download folder, server state, native client
    static const std::string KIV_SVR_PARAM_TUNNEL_PORT;
    static const std::string KIV_SVR_PARAM_TUNNEL_SETUP_TYPE;
    static const std::string KIV_SVR_PARAM_ALLOWED_USBDEVS;
    static const std::string KIV_SVR_PARAM_SHOW_ALL_USBDEVS;
    static const std::string KIV_SVR_PARAM_WARNINGS_DISABLED;
    static const std::string KIV_SVR_PARAM_DWNLD_PATH;
    static const std::string KIV_SVR_STATE;
    static const std::string KIV_NATIVE_CLIENT_FEATURES;
    // Video source parameters
    static const std::string KIV_SVR_VS_PARAM_CONFIG_NO;
    static const std::string KIV_SVR_VS_PARAM_FRAMERATE;
    static const std::string KIV_SVR_VS_PARAM_WIDTH;
    static const std::string KIV_SVR_VS_PARAM_HEIGHT;
    static const std::string KIV_SVR_VS_PARAM_QUALITY;
    static const std::string KIV_SVR_VS_PARAM_SERVER_WIDTH;
    static const std::string KIV_SVR_VS_PARAM_SERVER_HEIGHT;
    // Statistics request
    static const std::string KIV_SVR_STAT_REQUEST_SVR_FRNO;
    static const std::string KIV_SVR_STAT_REQUEST_ONLY_ACK;
    static const std::string KIV_SVR_STAT_REQUEST_CLIENT_COUNT;
    static const std::string KIV_SVR_STAT_REQUEST_FPI;
    static const std::string KIV_SVR_STAT_REQUEST_SUPP_FPI;
    static const std::string KIV_SVR_STAT_REQUEST_CURR_FPI;
    static const std::string KIV_SVR_STAT_REQUEST_BPI;
    static const std::string KIV_SVR_STAT_REQUEST_AUDIO_BPI;
    static const std::string KIV_SVR_STAT_REQUEST_MIN_PING;
    static const std::string KIV_SVR_STAT_REQUEST_CURR_PING;
    // Client identification
    static const std::string KIV_SVR_CLNT_ID_STR;
    static const std::string KIV_SVR_CLNT_ID_HOST;
    static const std::string KIV_SVR_CLNT_LANGUAGE;
    static const std::string KIV_SVR_CLNT_SVR_BUILD_OS;
    static const std::string KIV_SVR_CLNT_SVR_OS;
    // Local cursor
    static const std::string KIV_SVR_LOCALCURSOR_URL;
    static const std::string KIV_SVR_LOCALCURSOR_NULL;
    // Clipboard copy from the server
    static const std::string KIV_SVR_CPY_SIZE;
    static const std::string KIV_SVR_CPY_FRAG_NUM;
    static const std::string KIV_SVR_CPY_FRAG_TOTAL;
    static const std::string KIV_SVR_CPY_ENCODING;
    static const std::string KIV_SVR_CPY_DATA;
    static const std::string KIV_SVR_CPY_ERR_TEXT;
    // Warnings
    static const std::string KIV_SVR_WARNING_SET;
    static const std::string KIV_SVR_WARNING_MSG;
    static const std::string KIV_SVR_WARNING_CODE;
    static const std::string KIV_SVR_WARNING_DISPLAYTIME;
    // Client information
    static const std::string KIV_CLNT_INFO_BROWSER;
    static const std::string KIV_CLNT_INFO_BROWSER_VERSION;
    static const std::string KIV_CLNT_INFO_BROWSER_PLATFORM;
    static const std::string KIV_CLNT_INFO_BROWSER_PLATFORM_VERSION;
    static const std::string KIV_CLNT_INFO_BROWSER_PLATFORM_TYPE;
    static const std::string KIV_CLNT_INFO_BROWSER_ENGINE_NAME;
    static const std::string KIV_CLNT_INFO_BROWSER_STRING;
    static const std::string KIV_CLNT_INFO_HEIGHT;
    static const std::string KIV_CLNT_INFO_WIDTH;
    // Client statistics
    static const std::string KIV_CLNT_STATS_CLNT_FRAMENO;
    static const std::string KIV_CLNT_STATS_SVR_FRAMENO;
    static const std::string KIV_CLNT_STATS_BACKLOG;
    static const std::string KIV_CLNT_STATS_DECODE_AVG;
    static const std::string KIV_CLNT_STATS_DECODE_STD;
    static const std::string KIV_CLNT_STATS_DECODE_MAX;
    static const std::string KIV_CLNT_STATS_FRAMESIZE_AVG;
    static const std::string KIV_CLNT_STATS_FRAMESIZE_STD;
    static const std::string KIV_CLNT_STATS_FRAMESIZE_MAX;
    static const std::string KIV_CLNT_STATS_CLNT_FRPINT;
    static const std::string KIV_CLNT_STATS_CLNT_FROINT;
    // Keyboard and mouse control (server)
    static const std::string KIV_MU_SVR_KBM_CTRL_VAL;
    // Parameter change
    static const std::string KIV_CLNT_PARAM_CHANGE_FR;
    static const std::string KIV_CLNT_PARAM_CHANGE_BR;
    static const std::string KIV_CLNT_PARAM_CHANGE_QTY;
    static const std::string KIV_CLNT_PARAM_CHANGE_WIDTH_INC;
    static const std::string KIV_CLNT_PARAM_CHANGE_HEIGHT_INC;
    // Server error
    static const std::string KIV_SVR_ERROR_DISCONNECT;
    static const std::string KIV_SVR_ERROR_DISCONNECT_CODE;
    static const std::string KIV_SVR_ERROR_DISPLAY_TIMEOUT;
    static const std::string KIV_SVR_SKIP_NEXTFRAME;
    // Multi-user
    static const std::string KIV_MU_CLNT_KBM_CTRL_CID;
    static const std::string KIV_MU_CLNT_KBM_CTRL_VAL;
    static const std::string KIV_MU_CLNT_DISCONNECT_CLIENT_CID;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CLIENT_ID;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CLIENT_IP;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CLIENT_PORT;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CLIENT_NAME;
    static const std::string KIV_MU_SVR_CLNT_STATUS_ISHOST;
    static const std::string KIV_MU_SVR_CLNT_STATUS_HASCONTROL;
    static const std::string KIV_MU_SVR_CLNT_STATUS_FRAMERATE;
    static const std::string KIV_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE;
    static const std::string KIV_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CURRENT_BITRATE;
    static const std::string KIV_MU_SVR_CLNT_STATUS_TARGET_BITRATE;
    static const std::string KIV_MU_SVR_CLNT_STATUS_HASVIDEO;
    static const std::string KIV_MU_SVR_CLNT_STATUS_CLIENT_STATUS;
    static const std::string KIV_MU_SVR_CLNT_STATUS_PINGTIME;
    static const std::string KIV_MU_SVR_ERROR_TXT;
    static const std::string KIV_MU_CLNT_CREATE_INVITE_NUM;
    static const std::string KIV_MU_SVR_CREATE_INVITE_UUID;
    static const std::string KIV_MU_SVR_CONFIRM_INVITE_NAME;
    static const std::string KIV_MU_SVR_CONFIRM_INVITE_UUID;
    static const std::string KIV_MU_CLNT_CONFIRM_INVITE_NAME;
    static const std::string KIV_MU_CLNT_CONFIRM_INVITE_UUID;
    static const std::string KIV_MU_CLNT_CONFIRM_INVITE_VAL;
    static const std::string KIV_MU_CLNT_REMOVE_INVITE_UUID;
    static const std::string KIV_MU_SVR_GUEST_SIGNIN_CLIENT_NAME;
    static const std::string KIV_MU_SVR_GUEST_SIGNIN_ACCEPTED;
    // Keyboard input
    static const std::string KIV_CLNT_KEY_EVT;
    static const std::string KIV_CLNT_KEY_KEY;
    static const std::string KIV_CLNT_KEY_KEY_UFT16;
    static const std::string KIV_CLNT_KEY_CODE;
    static const std::string KIV_CLNT_KEY_MOD;
    static const std::string KIV_CLNT_OS;
    static const std::string KIV_CLNT_PASTE_VAL;
    static const std::string KIV_CLNT_KEY_DOWN;
    static const std::string KIV_CLNT_KEY_UP;
    // Mouse input
    static const std::string KIV_CLNT_MOUSE_EVT;
    static const std::string KIV_CLNT_MOUSE_BUTTON;
    static const std::string KIV_CLNT_MOUSE_MOD;
    static const std::string KIV_CLNT_MOUSE_X;
    static const std::string KIV_CLNT_MOUSE_Y;
    static const std::string KIV_CLNT_MOUSE_DY;
    static const std::string KIV_CLNT_MOUSE_UP;
    static const std::string KIV_CLNT_MOUSE_DOWN;
    static const std::string KIV_CLNT_MOUSE_MOVE;
    static const std::string KIV_CLNT_MOUSE_WHEEL;
    static const std::string KIV_CLNT_MOUSE_CLICK;
    static const std::string KIV_CLNT_MOUSE_DLBCLICK;
    // Tunnel
    static const std::string KIV_TUN_CMD;
    static const std::string KIV_TUN_ID;
    static const std::string KIV_TUN_PORT;
    static const std::string KIV_TUN_TYPE;
    // USB forwarding
    static const std::string KIV_MSG_VH_DEVICE_LIST;
    static const std::string KIV_MSG_VH_SERVER_EVENT;
    static const std::string KIV_MSG_VH_DEV_ADDRESS;
    static const std::string KIV_MSG_VH_DEV_PRODUCT_ID;
    static const std::string KIV_MSG_VH_DEV_VENDOR_ID;
    static const std::string KIV_MSG_VH_DEV_PRETTYNAME;
    static const std::string KIV_MSG_VH_DEV_PATH;
    static const std::string KIV_MSG_VH_DEV_STATE;
    static const std::string KIV_MSG_VH_DEV_ENABLED;
    static const std::string KIV_MSG_VH_CLIENT_IP;
    static const std::string KIV_MSG_VH_CONNECTION_ID;
    static const std::string KIV_MSG_VH_REASON;
    static const std::string KIV_MSG_VH_ERROR_CODE;
    static const std::string KIV_MSG_VH_ERROR_TYPE;
    static const std::string KIV_MSG_VH_ERROR_MSG;
    static const std::string KIV_MSG_VH_SERVER_NAME;
    static const std::string KIV_MSG_VH_REPLY_SERVER_RUNNING;
    static const std::string KIV_MSG_VH_REPLY_SERVER_SERVICE;
    static const std::string KIV_MSG_VH_REPLY_CLIENT_CONNECTED;
    static const std::string KIV_MSG_VH_VHPROXY_VERSION;
    // Server information
    static const std::string KIV_HTTP_SERVERINFO_VERSION;
    static const std::string KIV_HTTP_SERVERINFO_INSTANCE;
    static const std::string KIV_HTTP_SERVERINFO_TIME;
    static const std::string KIV_HTTP_SERVERINFO_OS;
    static const std::string KIV_HTTP_SERVERINFO_PID;
    static const std::string KIV_HTTP_SERVERINFO_CONFIGFILE;
    static const std::string KIV_HTTP_SERVERINFO_LOGDIR;
    // Audio parameters
    static const std::string KIV_AUDIO_PARAM_OUTPUT_FORMAT;
    static const std::string KIV_AUDIO_PARAM_SAMPLE_RATE;
    static const std::string KIV_AUDIO_PARAM_START_DELAY;
    static const std::string KIV_AUDIO_PARAM_BUFFER_TIME;
    static const std::string KIV_AUDIO_PARAM_SAMPLERATEDADJUST;
    static const std::string KIV_AUDIO_PARAM_CHANNELS;
    static const std::string KIV_AUDIO_PARAM_BITSPERSAMPLE;
    static const std::string KIV_AUDIO_PARAM_THRESHOLD;
    static const std::string KIV_AUDIO_PARAM_SAMPLES_PER_FRAME;
    // Ping
    static const std::string KIV_SVR_CLNT_PING_TS;
    // Video quality
    static const std::string KIV_VQS_FRAMERATE;
    static const std::string KIV_VQS_QUALITY;
    static const std::string KIV_VQS_AVGBITRATE;
    static const std::string KIV_VQS_MAXBITRATE;
    static const std::string KIV_VQS_ENCWIDTH;
    static const std::string KIV_VQS_ENCHEIGHT;
    static const std::string KIV_VQS_SVRWIDTH;
    static const std::string KIV_VQS_SVRHEIGHT;
    // Video stream format
    static const std::string KIV_VSS_ENCODING;
    static const std::string KIV_VSS_COLORFORMAT;
    static const std::string KIV_VSS_BITS;
    // File download
    static const std::string KIV_SVR_DWLD_FILENAME;
    static const std::string KIV_SVR_DWLD_FILESIZE;
    static const std::string KIV_SVR_DWLD_KEY;
    static const std::string KIV_SVR_DWLD_CLIPBOARD;
};

} // namespace kiv
