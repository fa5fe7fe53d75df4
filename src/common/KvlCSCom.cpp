// Message-type names, version parsers and the protocol's member-name texts.

#include "KvlCSCom.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

namespace kiv {

// Returns the enumerator's own name. A new message type needs its own case here: because of the
// default branch, compilers usually don't warn about a missing one, and it would show up as
// "TYPE_NOT_MAPPED". The order of the cases has no effect on the result.
std::string KvlCSCom::kivMessageTypeToString(KivMessageType type)
{
    switch (type)
    {
    // NONE is a known type with its own text, so "NONE" and "TYPE_NOT_MAPPED" mean different
    // things to someone reading a log.
    case KvlCSCom::NONE:
        return "NONE";
    case KvlCSCom::CLNT_HEARTBEAT:
        return "CLNT_HEARTBEAT";
    case KvlCSCom::CLNT_MOUSE:
        return "CLNT_MOUSE";
    case KvlCSCom::CLNT_KEY:
        return "CLNT_KEY";
    case KvlCSCom::CLNT_FOCUS:
        return "CLNT_FOCUS";
    case KvlCSCom::CLNT_BLUR:
        return "CLNT_BLUR";
    case KvlCSCom::CLNT_CTRLALTDEL:
        return "CLNT_CTRLALTDEL";
    case KvlCSCom::CLNT_INFO:
        return "CLNT_INFO";
    case KvlCSCom::CLNT_VIDEO_SETUP:
        return "CLNT_VIDEO_SETUP";
    case KvlCSCom::CLNT_START_VS:
        return "CLNT_START_VS";
    case KvlCSCom::CLNT_STOP_VS:
        return "CLNT_STOP_VS";
    case KvlCSCom::CLNT_STATS:
        return "CLNT_STATS";
    case KvlCSCom::CLNT_ACK_STAT:
        return "CLNT_ACK_STAT";
    case KvlCSCom::CLNT_RESYNC:
        return "CLNT_RESYNC";
    case KvlCSCom::MU_CLNT_CREATE_INVITE:
        return "MU_CLNT_CREATE_INVITE";
    case KvlCSCom::MU_CLNT_REMOVE_INVITE:
        return "MU_CLNT_REMOVE_INVITE";
    case KvlCSCom::MU_CLNT_REMOVE_ALL_INVITES:
        return "MU_CLNT_REMOVE_ALL_INVITES";
    case KvlCSCom::MU_CLNT_CONFIRM_INVITE:
        return "MU_CLNT_CONFIRM_INVITE";
    // Has a server counterpart, MU_SVR_KBM_CTRL; the texts differ only in CLNT and SVR, so keep
    // that part when shortening names for a log.
    case KvlCSCom::MU_CLNT_KBM_CTRL:
        return "MU_CLNT_KBM_CTRL";
    case KvlCSCom::MU_CLNT_DISCONNECT_CLIENT:
        return "MU_CLNT_DISCONNECT_CLIENT";
    case KvlCSCom::MU_CLNT_DISCONNECT_GUESTS:
        return "MU_CLNT_DISCONNECT_GUESTS";
    case KvlCSCom::MU_CLNT_PAUSE_GUESTS:
        return "MU_CLNT_PAUSE_GUESTS";
    case KvlCSCom::MU_CLNT_START_GUESTS:
        return "MU_CLNT_START_GUESTS";
    case KvlCSCom::SVR_CLNT_PING:
        return "SVR_CLNT_PING";
    case KvlCSCom::CLNT_PARAM_CHANGE:
        return "CLNT_PARAM_CHANGE";
    case KvlCSCom::CLNT_SIGNOUT:
        return "CLNT_SIGNOUT";
    case KvlCSCom::CLNT_CLOSE:
        return "CLNT_CLOSE";
    case KvlCSCom::SVR_CLNT_ID:
        return "SVR_CLNT_ID";
    case KvlCSCom::SVR_SERVER_PARAM:
        return "SVR_SERVER_PARAM";
    case KvlCSCom::SVR_VS_PARAM:
        return "SVR_VS_PARAM";
    case KvlCSCom::SVR_SERVER_INFO:
        return "SVR_SERVER_INFO";
    case KvlCSCom::SVR_KB_LAYOUT_CHANGE:
        return "SVR_KB_LAYOUT_CHANGE";
    case KvlCSCom::CLNT_PASTE:
        return "CLNT_PASTE";
    case KvlCSCom::CLNT_COPY_REQ:
        return "CLNT_COPY_REQ";
    case KvlCSCom::SVR_WARNING:
        return "SVR_WARNING";
    case KvlCSCom::SVR_ERROR:
        return "SVR_ERROR";
    case KvlCSCom::SVR_VIDEOWS_CONNECTED:
        return "SVR_VIDEOWS_CONNECTED";
    case KvlCSCom::SVR_LOCALCURSOR:
        return "SVR_LOCALCURSOR";
    case KvlCSCom::SVR_STAT_REQUEST:
        return "SVR_STAT_REQUEST";
    // Kept apart from SVR_ERROR by its prefix alone. A search for "SVR_ERROR" finds both.
    case KvlCSCom::MU_SVR_ERROR:
        return "MU_SVR_ERROR";
    case KvlCSCom::MU_SVR_CREATE_INVITE:
        return "MU_SVR_CREATE_INVITE";
    case KvlCSCom::MU_SVR_CONFIRM_INVITE:
        return "MU_SVR_CONFIRM_INVITE";
    case KvlCSCom::MU_SVR_CLNT_STATUS:
        return "MU_SVR_CLNT_STATUS";
    case KvlCSCom::MU_SVR_KBM_CTRL:
        return "MU_SVR_KBM_CTRL";
    case KvlCSCom::MU_SVR_VIDEO_PAUSE:
        return "MU_SVR_VIDEO_PAUSE";
    case KvlCSCom::MU_SVR_VIDEO_PAUSE_STATE:
        return "MU_SVR_VIDEO_PAUSE_STATE";
    case KvlCSCom::MU_SVR_GUEST_SIGNIN:
        return "MU_SVR_GUEST_SIGNIN";
    case KvlCSCom::SVR_AS_STATUS:
        return "SVR_AS_STATUS";
    case KvlCSCom::CLNT_AUDIO_SETUP:
        return "CLNT_AUDIO_SETUP";
    case KvlCSCom::CLNT_START_AS:
        return "CLNT_START_AS";
    case KvlCSCom::CLNT_STOP_AS:
        return "CLNT_STOP_AS";
    case KvlCSCom::SVR_PASTE_ACK:
        return "SVR_PASTE_ACK";
    case KvlCSCom::SVR_COPY_DATA:
        return "SVR_COPY_DATA";
    case KvlCSCom::SVR_COPY_ERROR:
        return "SVR_COPY_ERROR";
    case KvlCSCom::SVR_AUDIOWS_CONNECTED:
        return "SVR_AUDIOWS_CONNECTED";
    case KvlCSCom::TUN_CTRL:
        return "TUN_CTRL";
    case KvlCSCom::VH_SERVER_EVENT:
        return "VH_SERVER_EVENT";
    case KvlCSCom::VH_LIST_DEVICES:
        return "VH_LIST_DEVICES";
    case KvlCSCom::VH_DEVICE_LIST:
        return "VH_DEVICE_LIST";
    case KvlCSCom::VH_CONNECT_DEVICE:
        return "VH_CONNECT_DEVICE";
    case KvlCSCom::VH_DISCONNECT_DEVICE:
        return "VH_DISCONNECT_DEVICE";
    case KvlCSCom::VH_PROXY_STATUS_REQUEST:
        return "VH_PROXY_STATUS_REQUEST";
    case KvlCSCom::VH_CLIENT_FORCE_BIND_REQUEST:
        return "VH_CLIENT_FORCE_BIND_REQUEST";
    // The proxy's tunnel and a single device have separate connected and disconnected types; the
    // tunnel pair carries PROXY_STATUS_TUNNEL in its name, the device pair DEVICE.
    case KvlCSCom::VH_PROXY_STATUS_TUNNEL_DISCONNECTED:
        return "VH_PROXY_STATUS_TUNNEL_DISCONNECTED";
    case KvlCSCom::VH_DEVICE_CONNECTED:
        return "VH_DEVICE_CONNECTED";
    case KvlCSCom::VH_DEVICE_DISCONNECTED:
        return "VH_DEVICE_DISCONNECTED";
    case KvlCSCom::VH_PROXY_STATUS_TUNNEL_CONNECTED:
        return "VH_PROXY_STATUS_TUNNEL_CONNECTED";
    case KvlCSCom::NATIVE_CLIENT_FEATURES:
        return "NATIVE_CLIENT_FEATURES";
    case KvlCSCom::HTTP_SERVERINFO:
        return "HTTP_SERVERINFO";
    case KvlCSCom::NATIVE_VS_RESET:
        return "NATIVE_VS_RESET";
    // Leaves the switch for the shared fallback below, so a number outside the enumerators gets a
    // text too and the function has a result for every input.
    default:
        break;
    }
    // Gaps between the numbers, and the two download messages, have no name.
    return "TYPE_NOT_MAPPED";
}

// Gives friendly words to nine input and clipboard types. All others get their number, so a type
// of number 7 without a word here reads "MessageType 7". Unlike kivMessageTypeToString, this keeps
// unnamed types distinguishable.
std::string KvlCSCom::kivMessageTypeToShortString(KivMessageType type)
{
    switch (type)
    {
    case CLNT_MOUSE:
        return "mouse";
    case CLNT_KEY:
        return "keyboard";
    case CLNT_FOCUS:
        return "focus";
    case CLNT_BLUR:
        return "blur";
    case CLNT_CTRLALTDEL:
        return "ctrlaltdel";
    case CLNT_PASTE:
        return "paste";
    case CLNT_COPY_REQ:
        return "copy";
    // The ", ack" and ", data" endings set the server's clipboard messages apart from the client's
    // "paste" and "copy".
    case SVR_PASTE_ACK:
        return "paste, ack";
    case SVR_COPY_DATA:
        return "copy, data";
    default:
        break;
    }
    // The number is printed even for a type that has a name in kivMessageTypeToString, so the two
    // functions' outputs can't be matched by text.
    return "MessageType " + std::to_string(static_cast<int>(type));
}

// Reads "major.minor" or "major.minor.patch". "12.3.45" gives 12, 3 and 45; "12.3" gives 12, 3 and
// -1 and is still a success. "12" has no dot and fails with all three at -1.
bool KvlCSCom::parseKivVersion(std::string text, int& major, int& minor, int& patch)
{
    // Set before any check, so -1 marks a part that was not read, on success as well as on
    // failure.
    major = -1;
    minor = -1;
    patch = -1;
    // The search starts at index 1, so a text that begins with "." has no
    // major part and fails.
    if (text.size() < 2)
        return false;
    const std::string::size_type first = text.find('.', 1);
    if (first == std::string::npos)
        return false;
    // When the first dot is the last character the search starts at the text's end, which find
    // allows, and it reports no second dot.
    const std::string::size_type second = text.find('.', first + 1);
    try
    {
        // Parsed first, so "12.x.1" fails with major already 12. Callers must go by the return
        // value, not by major.
        major = Poco::NumberParser::parse(text.substr(0, first));
        if (second != std::string::npos)
        {
            // The length leaves out both dots: in "12.3.45" they stand at 2 and 4, so one
            // character is taken, the "3".
            minor = Poco::NumberParser::parse(text.substr(first + 1, second - first - 1));
            patch = Poco::NumberParser::parse(text.substr(second + 1));
        }
        else
        {
            // patch stays -1 here. A caller that compares versions has to decide how a missing
            // patch ranks, since -1 sorts below 0. "12." also comes this way and fails on the
            // empty minor part.
            minor = Poco::NumberParser::parse(text.substr(first + 1));
        }
    }
    catch (const Poco::Exception&)
    {
        // Parts read before the failing one keep their values.
        return false;
    }
    return true;
}

// Needs exactly two parts: "3.11" gives 3 and 11, while "3.1.2" fails because "1.2" is no integer.
// As in parseKivVersion, the outputs start at -1 and a text without a dot after its first
// character fails.
bool KvlCSCom::parseNetVersion(std::string text, int& major, int& minor)
{
    major = -1;
    minor = -1;
    if (text.size() < 2)
        return false;
    const std::string::size_type dot = text.find('.', 1);
    if (dot == std::string::npos)
        return false;
    try
    {
        // Minor first: a bad minor part leaves both at -1.
        minor = Poco::NumberParser::parse(text.substr(dot + 1));
        // Reached only with a valid minor part, so "x.11" fails with minor 11 and major -1. The
        // return value, not the outputs, tells whether the version can be used.
        major = Poco::NumberParser::parse(text.substr(0, dot));
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    return true;
}

// General
const std::string KvlCSCom::KIV_MSG_TYPE = "type";
// These strings are filled in while the library loads. Static initialisers in other source files
// have no guaranteed order relative to this, so they must not use them. The constant says
// SCREEN_ID but the member is called "session"; look for that text in a recorded message.
const std::string KvlCSCom::KIV_MSG_SCREEN_ID = "session";
const std::string KvlCSCom::KIV_VCONF = "VConf";
const std::string KvlCSCom::KIV_VCONF_LIST = "VConfList";
const std::string KvlCSCom::KIV_SVR_VERSION = "SvrVer";
const std::string KvlCSCom::KIV_CLNT_VERSION = "ClntVer";
const std::string KvlCSCom::KIV_SVR_VIDEO_PAUSED = "Paused";
// The plain "Paused" belongs to video; only the audio member names its stream.
const std::string KvlCSCom::KIV_SVR_AUDIO_PAUSED = "AudioPaused";
const std::string KvlCSCom::KIV_NET_VERSION = "NetProtVer";
// Spelled differently from the "NONE" that kivMessageTypeToString returns, and string comparison
// is case-sensitive, so the two can't stand in for each other.
const std::string KvlCSCom::KIV_MSG_NONE = "None";
// Server parameters
const std::string KvlCSCom::KIV_SVR_PARAM_AUTH_ENABLED = "SvrAuthOn";
const std::string KvlCSCom::KIV_SVR_PARAM_SERVER_OS = "SvrOs";
// Some texts in this group start with "SvrP" and others with just "Svr", so a member's text can't
// be worked out from its constant. Use the constant wherever the member is read or written.
const std::string KvlCSCom::KIV_SVR_PARAM_INPUT_CONTROL = "SvrPKBM";
const std::string KvlCSCom::KIV_SVR_PARAM_UPLOAD_LIMIT = "SvrUploadLimit";
const std::string KvlCSCom::KIV_SVR_PARAM_LOCALCURSOR = "SvrPLCrs";
const std::string KvlCSCom::KIV_SVR_PARAM_FEATURES = "SvrPFeatures";
const std::string KvlCSCom::KIV_SVR_PARAM_STATUS = "SvrStatus";
const std::string KvlCSCom::KIV_SVR_PARAM_AUDIO_ONLINE = "SvrPAudioOn";
// Differs from the input control's "SvrPKBM" by the last letter only. A comparison by prefix would
// mix up the two.
const std::string KvlCSCom::KIV_SVR_PARAM_KEYBOARD = "SvrPKB";
const std::string KvlCSCom::KIV_SVR_PARAM_NUM_SCREENS = "SvrPNumScrs";
const std::string KvlCSCom::KIV_SVR_PARAM_NUM_DEVICES = "SvrPNumDevs";
const std::string KvlCSCom::KIV_SVR_AUDIO_STATUS = "SvrAudioStatus";
// Begins with "Srv", while the status next to it begins with "Svr". Both spellings occur
// throughout these texts, and the peer has to use the very same one, so changing one here alone
// would break the exchange.
const std::string KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG = "SrvAudioMsg";
// Screens of the server parameters
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS = "SvrScreens";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_ID = "ScrId";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_WIDTH = "ScrWdh";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_HEIGHT = "ScrHgt";
// "Enc" separates the encoded size from the screen's own "ScrWdh" and "ScrHgt".
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_ENC_WIDTH = "ScrEncWdh";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_ENC_HEIGHT = "ScrEncHgt";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_X_OFFSET = "ScrXOffSet";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_Y_OFFSET = "ScrYOffSet";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_GPU = "ScrGpu";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_GPUPORT = "ScrGpuPort";
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_VIRTUAL = "ScrVirt";
// Easily confused with "ScrVirt" above it. This one starts with "Svr", like the "SvrScreens" list.
const std::string KvlCSCom::KIV_SVR_PARAM_SCREENS_VIRTUAL_SCREENS = "SvrVirtScreens";
// Tunnel, USB, warnings, download folder, server state, native client
const std::string KvlCSCom::KIV_SVR_PARAM_TUNNEL_PORT = "TunnelPort";
// This text and "TunnelPort" are used again by KIV_TUN_TYPE and KIV_TUN_PORT. Each pair names the
// same JSON member, so one object can't hold both constants' values separately, and an edit to one
// text leaves the other behind.
const std::string KvlCSCom::KIV_SVR_PARAM_TUNNEL_SETUP_TYPE = "TunnelSetupType";
const std::string KvlCSCom::KIV_SVR_PARAM_ALLOWED_USBDEVS = "SrvAllowedUSBDevs";
const std::string KvlCSCom::KIV_SVR_PARAM_SHOW_ALL_USBDEVS = "SrvShowAllUSBDevs";
const std::string KvlCSCom::KIV_SVR_PARAM_WARNINGS_DISABLED = "SrvWarningsDisabled";
const std::string KvlCSCom::KIV_SVR_PARAM_DWNLD_PATH = "SrvDwnldPath";
const std::string KvlCSCom::KIV_SVR_STATE = "SrvState";
const std::string KvlCSCom::KIV_NATIVE_CLIENT_FEATURES = "NativeClientFeatures";
// Video source parameters
const std::string KvlCSCom::KIV_SVR_VS_PARAM_CONFIG_NO = "SrvVSCnfNo";
const std::string KvlCSCom::KIV_SVR_VS_PARAM_FRAMERATE = "SrvVSFr";
// Width is shortened to "Wth" here but to "Wdh" in the screen and client texts.
const std::string KvlCSCom::KIV_SVR_VS_PARAM_WIDTH = "SrvVSWth";
const std::string KvlCSCom::KIV_SVR_VS_PARAM_HEIGHT = "SrvVSHgt";
const std::string KvlCSCom::KIV_SVR_VS_PARAM_QUALITY = "SrvVSQual";
// The "O" is all that tells the server's own size from "SrvVSWth" and "SrvVSHgt".
const std::string KvlCSCom::KIV_SVR_VS_PARAM_SERVER_WIDTH = "SrvVSOWth";
const std::string KvlCSCom::KIV_SVR_VS_PARAM_SERVER_HEIGHT = "SrvVSOHgt";
// Statistics request
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_SVR_FRNO = "StatSvrFrNo";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_ONLY_ACK = "StatOnlyAck";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_CLIENT_COUNT = "StatClCnt";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_FPI = "StatFrmPI";
// The three frame counts differ by one letter: "StatFrmPI", with "S" for the SUPP one and "C" for
// the CURR one.
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_SUPP_FPI = "StatSFrmPI";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_CURR_FPI = "StatCFrmPI";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_BPI = "StatBPI";
// Here the variant is marked by an ending, so "StatBPI" is a prefix of this text. Compare whole
// names.
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_AUDIO_BPI = "StatBPIAudio";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_MIN_PING = "StatMinPing";
const std::string KvlCSCom::KIV_SVR_STAT_REQUEST_CURR_PING = "StatCurrPing";
// Client identification
const std::string KvlCSCom::KIV_SVR_CLNT_ID_STR = "ClntID";
// Starts with "ClntI" like "ClntID", but the case of the next letter already differs. Member names
// in JSON are case-sensitive.
const std::string KvlCSCom::KIV_SVR_CLNT_ID_HOST = "ClntIsHost";
const std::string KvlCSCom::KIV_SVR_CLNT_LANGUAGE = "ClntLang";
const std::string KvlCSCom::KIV_SVR_CLNT_SVR_BUILD_OS = "ClntSvrBldOS";
const std::string KvlCSCom::KIV_SVR_CLNT_SVR_OS = "ClntSvrOS";
// Local cursor
const std::string KvlCSCom::KIV_SVR_LOCALCURSOR_URL = "LCUrl";
// Has the form of a file name, unlike the short member names around it.
const std::string KvlCSCom::KIV_SVR_LOCALCURSOR_NULL = "null.cur";
// Clipboard copy from the server
const std::string KvlCSCom::KIV_SVR_CPY_SIZE = "SvrCpySize";
const std::string KvlCSCom::KIV_SVR_CPY_FRAG_NUM = "SvrCpyNum";
const std::string KvlCSCom::KIV_SVR_CPY_FRAG_TOTAL = "SvrCpyTotal";
const std::string KvlCSCom::KIV_SVR_CPY_ENCODING = "SvrCpyEnc";
const std::string KvlCSCom::KIV_SVR_CPY_DATA = "SvrCpyData";
const std::string KvlCSCom::KIV_SVR_CPY_ERR_TEXT = "SvrCpyErrorText";
// Warnings
const std::string KvlCSCom::KIV_SVR_WARNING_SET = "WarnSet";
const std::string KvlCSCom::KIV_SVR_WARNING_MSG = "WarnMsg";
const std::string KvlCSCom::KIV_SVR_WARNING_CODE = "WarnCode";
const std::string KvlCSCom::KIV_SVR_WARNING_DISPLAYTIME = "WarnDispTime";
// Client information
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER = "CIBrowser";
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER_VERSION = "CIBrowserVer";
// "CIBrowserP" is the beginning of the "PV" and "PT" texts below, and "CIBrowser" is the beginning
// of all of them. A lookup must match the full name, or the platform would be taken for its
// version or type.
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM = "CIBrowserP";
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM_VERSION = "CIBrowserPV";
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM_TYPE = "CIBrowserPT";
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER_ENGINE_NAME = "CIBrowserE";
const std::string KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING = "CIBrowserStr";
const std::string KvlCSCom::KIV_CLNT_INFO_HEIGHT = "CIHgt";
const std::string KvlCSCom::KIV_CLNT_INFO_WIDTH = "CIWdh";
// Client statistics
const std::string KvlCSCom::KIV_CLNT_STATS_CLNT_FRAMENO = "CSFno";
// Client statistics share the "CS" prefix with the multi-user client status further down, for
// example "CSSvrFno" here and "CSSvrFr" there. No text occurs in both groups; keep it so when
// adding one.
const std::string KvlCSCom::KIV_CLNT_STATS_SVR_FRAMENO = "CSSvrFno";
const std::string KvlCSCom::KIV_CLNT_STATS_BACKLOG = "CSBlg";
// The middle letter selects the figure: "a" average, "s" standard deviation, "m" maximum. The
// frame size texts put the same letter at the end, as in "CSFSa".
const std::string KvlCSCom::KIV_CLNT_STATS_DECODE_AVG = "CSDas";
const std::string KvlCSCom::KIV_CLNT_STATS_DECODE_STD = "CSDss";
const std::string KvlCSCom::KIV_CLNT_STATS_DECODE_MAX = "CSDms";
const std::string KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_AVG = "CSFSa";
const std::string KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_STD = "CSFSs";
const std::string KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_MAX = "CSFSm";
const std::string KvlCSCom::KIV_CLNT_STATS_CLNT_FRPINT = "CSFpInt";
// One letter away from the "CSFpInt" above; a mix-up would go unnoticed by the compiler because
// both are strings.
const std::string KvlCSCom::KIV_CLNT_STATS_CLNT_FROINT = "CSFoInt";
// Keyboard and mouse control (server)
const std::string KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL = "KBMCtrlVal";
// Parameter change
const std::string KvlCSCom::KIV_CLNT_PARAM_CHANGE_FR = "ChFr";
const std::string KvlCSCom::KIV_CLNT_PARAM_CHANGE_BR = "ChBr";
const std::string KvlCSCom::KIV_CLNT_PARAM_CHANGE_QTY = "ChQt";
// The constants for width and height end in INC, which the texts "ChWdh" and "ChHgt" don't show.
// Someone reading a raw message sees no hint of it.
const std::string KvlCSCom::KIV_CLNT_PARAM_CHANGE_WIDTH_INC = "ChWdh";
const std::string KvlCSCom::KIV_CLNT_PARAM_CHANGE_HEIGHT_INC = "ChHgt";
// Server error
const std::string KvlCSCom::KIV_SVR_ERROR_DISCONNECT = "ErrMsg";
const std::string KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE = "ErrCode";
const std::string KvlCSCom::KIV_SVR_ERROR_DISPLAY_TIMEOUT = "ErrTimeout";
// The constant speaks of skipping, the text only of the next frame, so the member's name alone
// doesn't tell a reader what a true value asks for.
const std::string KvlCSCom::KIV_SVR_SKIP_NEXTFRAME = "NextFr";
// Multi-user
const std::string KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID = "MUCtlCID";
// The client's control value is "MUCtlVal", while the server's is "KBMCtrlVal". The two directions
// don't share a member name, and "Ctl" and "Ctrl" are both in use.
const std::string KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL = "MUCtlVal";
const std::string KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID = "DiscId";
// Written "CStats" with one capital S, so it breaks the pattern of the "CS" members that follow
// it. "CSStatus" below is a different member.
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST = "CStatsList";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_ID = "CSID";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_IP = "CSIP";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_PORT = "CSPort";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_NAME = "CSName";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_ISHOST = "CSHost";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_HASCONTROL = "CSCtrl";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_FRAMERATE = "CSFr";
// Two supported-rate members lie close together: "CSSuppFr" here and the server's "CSSvrFr" in the
// next line.
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE = "CSSuppFr";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE = "CSSvrFr";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CURRENT_BITRATE = "CSCurrBr";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_TARGET_BITRATE = "CSTargetBr";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_HASVIDEO = "CSHasVd";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_STATUS = "CSStatus";
const std::string KvlCSCom::KIV_MU_SVR_CLNT_STATUS_PINGTIME = "CSPingTime";
const std::string KvlCSCom::KIV_MU_SVR_ERROR_TXT = "MuErrText";
const std::string KvlCSCom::KIV_MU_CLNT_CREATE_INVITE_NUM = "InvCltNum";
const std::string KvlCSCom::KIV_MU_SVR_CREATE_INVITE_UUID = "InvSvrUUID";
const std::string KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_NAME = "InvSvrName";
// The server's confirmation uses its own UUID member, not the "InvSvrUUID" of the creation reply.
// Code that handles both messages must pick the constant that goes with the message.
const std::string KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_UUID = "InvSvrUUIDConf";
const std::string KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_NAME = "InvCltName";
const std::string KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_UUID = "InvCltUUID";
const std::string KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_VAL = "InvCltVal";
// Removing and confirming an invite also use different members, "InvCltRemoveUUID" and
// "InvCltUUID", although both carry an invite's UUID from the client.
const std::string KvlCSCom::KIV_MU_CLNT_REMOVE_INVITE_UUID = "InvCltRemoveUUID";
const std::string KvlCSCom::KIV_MU_SVR_GUEST_SIGNIN_CLIENT_NAME = "CName";
const std::string KvlCSCom::KIV_MU_SVR_GUEST_SIGNIN_ACCEPTED = "CAccpt";
// Keyboard input
const std::string KvlCSCom::KIV_CLNT_KEY_EVT = "Evt";
const std::string KvlCSCom::KIV_CLNT_KEY_KEY = "K";
const std::string KvlCSCom::KIV_CLNT_KEY_KEY_UFT16 = "KU16";
const std::string KvlCSCom::KIV_CLNT_KEY_CODE = "C";
// The mouse group uses the same text, as it does for "Evt". The message type has to be known
// before such a member can be read as keyboard or mouse data.
const std::string KvlCSCom::KIV_CLNT_KEY_MOD = "Mods";
const std::string KvlCSCom::KIV_CLNT_OS = "OS";
const std::string KvlCSCom::KIV_CLNT_PASTE_VAL = "PasteVal";
// Written like the browser's DOM event types, in lower case, and so are the mouse event texts
// below. Comparisons must be exact.
const std::string KvlCSCom::KIV_CLNT_KEY_DOWN = "keydown";
const std::string KvlCSCom::KIV_CLNT_KEY_UP = "keyup";
// Mouse input
const std::string KvlCSCom::KIV_CLNT_MOUSE_EVT = "Evt";
const std::string KvlCSCom::KIV_CLNT_MOUSE_BUTTON = "Btn";
const std::string KvlCSCom::KIV_CLNT_MOUSE_MOD = "Mods";
const std::string KvlCSCom::KIV_CLNT_MOUSE_X = "X";
const std::string KvlCSCom::KIV_CLNT_MOUSE_Y = "Y";
const std::string KvlCSCom::KIV_CLNT_MOUSE_DY = "DY";
const std::string KvlCSCom::KIV_CLNT_MOUSE_UP = "mouseup";
const std::string KvlCSCom::KIV_CLNT_MOUSE_DOWN = "mousedown";
const std::string KvlCSCom::KIV_CLNT_MOUSE_MOVE = "mousemove";
// The DOM's wheel event has no "mouse" in its name, unlike the three before it, so a test for that
// prefix would miss it, and the click texts too.
const std::string KvlCSCom::KIV_CLNT_MOUSE_WHEEL = "wheel";
const std::string KvlCSCom::KIV_CLNT_MOUSE_CLICK = "click";
const std::string KvlCSCom::KIV_CLNT_MOUSE_DLBCLICK = "dblclick";
// Tunnel
const std::string KvlCSCom::KIV_TUN_CMD = "TunnelCmd";
const std::string KvlCSCom::KIV_TUN_ID = "TunnelId";
// Repeats the text of KIV_SVR_PARAM_TUNNEL_PORT, as the next line repeats that of
// KIV_SVR_PARAM_TUNNEL_SETUP_TYPE. Change both places or neither.
const std::string KvlCSCom::KIV_TUN_PORT = "TunnelPort";
const std::string KvlCSCom::KIV_TUN_TYPE = "TunnelSetupType";
// USB forwarding
const std::string KvlCSCom::KIV_MSG_VH_DEVICE_LIST = "VHDevList";
// All USB texts start with "VH", which keeps them apart from general members such as "ErrCode" and
// "ErrMsg", whose counterparts here are "VHErrCode" and "VHErrMsg".
const std::string KvlCSCom::KIV_MSG_VH_SERVER_EVENT = "VHSvrEvent";
const std::string KvlCSCom::KIV_MSG_VH_DEV_ADDRESS = "VHDevAddress";
const std::string KvlCSCom::KIV_MSG_VH_DEV_PRODUCT_ID = "VHDevProductId";
const std::string KvlCSCom::KIV_MSG_VH_DEV_VENDOR_ID = "VHDevVendorId";
const std::string KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME = "VHDevPrettyName";
const std::string KvlCSCom::KIV_MSG_VH_DEV_PATH = "VHDevPath";
const std::string KvlCSCom::KIV_MSG_VH_DEV_STATE = "VHDevState";
const std::string KvlCSCom::KIV_MSG_VH_DEV_ENABLED = "VHDevEnabled";
const std::string KvlCSCom::KIV_MSG_VH_CLIENT_IP = "VHClientIP";
const std::string KvlCSCom::KIV_MSG_VH_CONNECTION_ID = "VHConnectionID";
const std::string KvlCSCom::KIV_MSG_VH_REASON = "VHReason";
const std::string KvlCSCom::KIV_MSG_VH_ERROR_CODE = "VHErrCode";
const std::string KvlCSCom::KIV_MSG_VH_ERROR_TYPE = "VHErrType";
const std::string KvlCSCom::KIV_MSG_VH_ERROR_MSG = "VHErrMsg";
const std::string KvlCSCom::KIV_MSG_VH_SERVER_NAME = "VHSvrName";
const std::string KvlCSCom::KIV_MSG_VH_REPLY_SERVER_RUNNING = "VHSvrRunning";
const std::string KvlCSCom::KIV_MSG_VH_REPLY_SERVER_SERVICE = "VHSvrService";
const std::string KvlCSCom::KIV_MSG_VH_REPLY_CLIENT_CONNECTED = "VHClntConnected";
const std::string KvlCSCom::KIV_MSG_VH_VHPROXY_VERSION = "VHProxyVersion";
// Server information
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_VERSION = "SvrInfoVersion";
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_INSTANCE = "SvrInfoInstance";
// The constant says only TIME; the text makes clear that it is the start time.
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_TIME = "SvrInfoStartTime";
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_OS = "SvrInfoOS";
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_PID = "SvrInfoPID";
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_CONFIGFILE = "SvrInfoConfigFile";
const std::string KvlCSCom::KIV_HTTP_SERVERINFO_LOGDIR = "SvrInfoLogDir";
// Audio parameters
const std::string KvlCSCom::KIV_AUDIO_PARAM_OUTPUT_FORMAT = "AudioOutputFormat";
const std::string KvlCSCom::KIV_AUDIO_PARAM_SAMPLE_RATE = "AudioSampleRate";
const std::string KvlCSCom::KIV_AUDIO_PARAM_START_DELAY = "AudioStartDelay";
const std::string KvlCSCom::KIV_AUDIO_PARAM_BUFFER_TIME = "AudioBufferTime";
// The text leaves out the "rate" that the constant mentions. Don't confuse it with
// "AudioSampleRate", the rate itself.
const std::string KvlCSCom::KIV_AUDIO_PARAM_SAMPLERATEDADJUST = "AudioSampleAdjust";
const std::string KvlCSCom::KIV_AUDIO_PARAM_CHANNELS = "AudioChannels";
const std::string KvlCSCom::KIV_AUDIO_PARAM_BITSPERSAMPLE = "AudioBitsPerSample";
const std::string KvlCSCom::KIV_AUDIO_PARAM_THRESHOLD = "AudioThreshold";
const std::string KvlCSCom::KIV_AUDIO_PARAM_SAMPLES_PER_FRAME = "AudioSamplesPerFrame";
// Ping
const std::string KvlCSCom::KIV_SVR_CLNT_PING_TS = "TS";
// Video quality
const std::string KvlCSCom::KIV_VQS_FRAMERATE = "VQSFr";
const std::string KvlCSCom::KIV_VQS_QUALITY = "VQSQual";
const std::string KvlCSCom::KIV_VQS_AVGBITRATE = "VQSAbr";
// The maximum is marked by "P", not "M": "VQSPbr" goes with MAXBITRATE and "VQSAbr" with the
// average.
const std::string KvlCSCom::KIV_VQS_MAXBITRATE = "VQSPbr";
const std::string KvlCSCom::KIV_VQS_ENCWIDTH = "VQSEncW";
const std::string KvlCSCom::KIV_VQS_ENCHEIGHT = "VQSEncH";
// "Svr" and "Enc" tell the server's size from the encoded one; the last letter is the dimension.
const std::string KvlCSCom::KIV_VQS_SVRWIDTH = "VQSSvrW";
const std::string KvlCSCom::KIV_VQS_SVRHEIGHT = "VQSSvrH";
// Video stream format
const std::string KvlCSCom::KIV_VSS_ENCODING = "VSSEnc";
// KivVideoStreamSpec reads and writes this group through the constants, so its two directions
// follow a changed text together, but a client that still uses the old one would not: the member
// would count as absent and the default would stay.
const std::string KvlCSCom::KIV_VSS_COLORFORMAT = "VSSCc";
const std::string KvlCSCom::KIV_VSS_BITS = "VSSBits";
// File download
const std::string KvlCSCom::KIV_SVR_DWLD_FILENAME = "DWLDName";
const std::string KvlCSCom::KIV_SVR_DWLD_FILESIZE = "DWLDSize";
const std::string KvlCSCom::KIV_SVR_DWLD_KEY = "DWLDKey";
// Belongs to the download members, not to the "SvrCpy" group used for copying from the server's
// clipboard. The two download message types have no entry in kivMessageTypeToString, so logs made
// with it show them as "TYPE_NOT_MAPPED".
const std::string KvlCSCom::KIV_SVR_DWLD_CLIPBOARD = "DWLDClpbrd";

} // namespace kiv
