/*
 * Holds the catalogue of messages shown to users, as a static table whose rows each combine a
 * fixed numeric code with six configurable settings. The shorter constructors fill in defaults and
 * delegate to the longest one, which derives the setting names from the row's id.
 * registerAllUserMessages then registers the settings of the rows, and getKivUserMessage finds a
 * row by its code. Both walk the same table and rely on its last row, the one with kEndCode, to
 * know where to stop.
 */
#include "KivUserMessage.h"

#include "KivLogger.h"

namespace kiv {

namespace {

// The final dot belongs to the prefix, so an id can be appended directly. It is a constant pointer
// to a literal and thus ready before the table's constructors run during static initialisation,
// which they depend on.
const char* const kPrefix = "Server.Warnings.";
// Marks the last row of the table. No real message may use this code: the walks would stop at it
// and the rows behind it would be neither registered nor found. New rows go in before the end row.
constexpr int kEndCode = 999;

} // namespace

// The form for ordinary rows: enabled, not one-shot, with threshold and threshold time 0 and
// enabledFlags false. For example, the "AccessDisabled" row passes 8400 and 72, which become the
// default display time and the code.
KivUserMessage::KivUserMessage(std::string id, std::string text, int displayTime, int code)
    : KivUserMessage(std::move(id), true, std::move(text), displayTime, code, false, 0.0, 0, false)
{
}

// Like the four-argument form, but with a choice of enabledFlags. The trailing bool is neither the
// enabled default, which stays true here, nor the one-shot default, which stays false; a row that
// needs to change those takes a longer form.
KivUserMessage::KivUserMessage(std::string id, std::string text, int displayTime, int code, bool enabledFlags)
    : KivUserMessage(std::move(id), true, std::move(text), displayTime, code, false, 0.0, 0, enabledFlags)
{
}

// Lets a row choose its enabled and one-shot defaults while both threshold values stay 0. The two
// trailing bools are oneShot first, then enabledFlags; swapping them still compiles, so check the
// order when adding a row.
KivUserMessage::KivUserMessage(std::string id, bool enabled, std::string text, int displayTime, int code, bool oneShot,
                               bool enabledFlags)
    : KivUserMessage(std::move(id), enabled, std::move(text), displayTime, code, oneShot, 0.0, 0, enabledFlags)
{
}

// The other constructors end up here. The id is read once for each of the six names and is
// therefore not moved, whereas text is needed only by m_text and can be moved into it. For the id
// "NetworkBandwidthLow" the names run from "Server.Warnings.NetworkBandwidthLow.Text" to
// "Server.Warnings.NetworkBandwidthLow.ThresholdTime", with defaults of 0.33 for the threshold and
// 30 for its time. enabledFlags affects m_enabled alone, as 1 or 0 in its third argument. The code
// is a plain number without a setting name. Renaming an id renames all six settings, so values
// configured under the old names no longer match.
KivUserMessage::KivUserMessage(std::string id, bool enabled, std::string text, int displayTime, int code, bool oneShot,
                               double threshold, int thresholdTime, bool enabledFlags)
    : m_text(kPrefix + id + ".Text", std::move(text), {}, 1, 0),
      m_displayTime(kPrefix + id + ".DisplayTime", displayTime, -1, 3600000, 1, 0),
      m_oneShot(kPrefix + id + ".OneShot", oneShot, 1, 0),
      m_enabled(kPrefix + id + ".Enabled", enabled, enabledFlags ? 1u : 0u, 0),
      m_threshold(kPrefix + id + ".Threshold", threshold, -1.0, 3600.0, 1, 0),
      m_thresholdTime(kPrefix + id + ".ThresholdTime", thresholdTime, -1, 3600, 1, 0), m_code(code)
{
}

// Construction only builds the setting objects; this separate step registers them. A setting added
// to the class needs its own call here as well as its initialiser in the constructor. All six are
// registered with the same arguments.
void KivUserMessage::registerVariables()
{
    m_enabled.registerValue(2, false, false, nullptr);
    m_displayTime.registerValue(2, false, false, nullptr);
    m_text.registerValue(2, false, false, nullptr);
    m_oneShot.registerValue(2, false, false, nullptr);
    m_threshold.registerValue(2, false, false, nullptr);
    m_thresholdTime.registerValue(2, false, false, nullptr);
}

// Needs the table to be constructed already, so it must not be called from a static initialiser in
// another source file, whose order relative to this one is not fixed.
void KivUserMessage::registerAllUserMessages()
{
    // The end row is tested before the body runs, so its own settings are not registered. Rows 90
    // and 92 share the id "CantConnectVideoFailed" and thus the same six setting names, and this
    // loop visits both; keep their defaults equal.
    for (KivUserMessage* message = g_kivUserMsgList; message->m_code != kEndCode; ++message)
        message->registerVariables();
}

// Returns a pointer into the static table: the caller does not own it and must not delete it, and
// it stays valid until static objects are destroyed at program exit. The result is null for an
// unknown code, so test it before use. Code 0 is a real row, "NoError", and gives a non-null
// result.
KivUserMessage* getKivUserMessage(int code)
{
    // The scan has to go on to the end row before it can give up, because a larger code says
    // nothing about what follows: 120 stands between 63 and 70.
    for (KivUserMessage* message = g_kivUserMsgList; message->m_code != kEndCode; ++message)
    {
        // The first match wins. Code 61 belongs to both "ClientDisconnected" and
        // "VideoDisconnected", and a lookup gives the former because it stands earlier, so moving
        // rows that share a code changes the result.
        if (message->m_code == code)
            return message;
    }
    // Reached for any code without a row, and also for 999 itself, since the loop ends at that row
    // before comparing it. Each such request logs one line with the number asked for.
    KivLogger::critical("Unidentified error message requested, code '" + std::to_string(code) + "'");
    return nullptr;
}

// Codes are neither unique nor sorted: a lookup finds the first row of a
// code, so the later rows of a shared code are reached only by id.
KivUserMessage g_kivUserMsgList[] = {
    KivUserMessage("NoError", "No Error", 1000, 0),
    KivUserMessage("VideoScaled", true, "Video scaled", 6000, 1, false, 0, 0, true),
    KivUserMessage("LocalhostNoKBM", true, "Localhost, no KBM", 6000, 2, false, 0, 0, true),
    KivUserMessage("ServerMessage", "Server message", 6000, 10),
    KivUserMessage("MouseNotPresent", "Server has no mouse attached.  Please enable \"Mouse-Keys\".", 0, 12),
    KivUserMessage("LosslessOnScaled", false, "Lossless encoding enabled, video is downscaled.", 6000, 13, false, 0, 0,
                   false),
    KivUserMessage("LosslessOnScaledDisabled", "Lossless encoding was disabled because video is downscaled.", 6000, 14),
    KivUserMessage("LosslessOnH264Scaled", false,
                   "Lossless encoding enabled, video is downscaled due to encoding restrictions.  Please contact your "
                   "system administrator for further assistance.",
                   6000, 15, false, 0, 0, false),
    KivUserMessage("LosslessOnH264ScaledDisabled",
                   "Lossless encoding was disabled because video is downscaled due to encoding restrictions.  Please "
                   "contact your system administrator for further assistance.",
                   6000, 16),
    KivUserMessage("EncodingNotSupported",
                   "Can't change stream encoding.  Requested encoding is not supported on this display.", 6000, 17),
    KivUserMessage("TenBitEncodingNotSupported",
                   "Can't change stream encoding.  10 Bit encoding is not supported on this display.", 6000, 18),
    KivUserMessage("CaptureTakingTooLong", true, "Capture of video stream is slow.", 6000, 19, true, 0, 0, false),
    KivUserMessage("NetworkBandwidthLowLossless", true,
                   "Video is slow because of insufficient network bandwidth.  Try turning off lossless encoding to "
                   "reduce network use.",
                   4800, 20, true, 0.33, 30, false),
    KivUserMessage("NetworkBandwidthLow", true,
                   "Video is slow because of insufficient network bandwidth.  Try lowering the screen resolution to "
                   "reduce network use.",
                   4800, 21, true, 0.33, 30, false),
    // A stream source's encoder that stopped delivering: shown until the
    // picture moves again (the clear), for every stall, however long.
    KivUserMessage("CaptureStalled", "Capture of video stream has stalled.  The picture is frozen until it resumes.", 0,
                   22),
    KivUserMessage("CantChangeSharedVideo",
                   "Can't change stream encoding while the display is shared with other users.", 6000, 30),
    KivUserMessage("LosslessRequestedWithoutQoS", "Can't change stream to lossless while QoS is disabled.", 0, 31),
    KivUserMessage("FrameRateChosenByOtherViewer", "Another viewer of this display chose this frame rate.", 10000,
                   32),
    KivUserMessage(
        "AudioCaptureStopped",
        "Can't capture remote audio.  Verify that the server's audio devices are properly configured and try again.",
        4800, 40),
    KivUserMessage("AudioNotAccessible", true,
                   "Audio forwarding and text pasting is disabled until tessel-desk is added to 'Login Items' and the "
                   "user logs out of MacOS.  MacOS Monterey or earlier: Open 'System Preferences', 'Users & Groups', "
                   "'Login Items', click on the '+' button, and add tessel-desk.  MacOS Ventura: Open 'System "
                   "Settings', 'General', 'Login Items', click on the '+' button, and add tessel-desk.",
                   0, 41, false, 0, 0, true),
    KivUserMessage("CopyAndPasteDisabled",
                   "Copy and Paste is disabled because an unexpected error occurred.  If Copy and Paste is required, "
                   "please sign out of Linux and try again.",
                   0, 50),
    KivUserMessage("CopyWithoutUserSpaceServer",
                   "It's currently not possible to copy text from the server.  Please activate tessel-desk manually "
                   "from /Applications.  For a permanent solution please add tessel-desk 'Login Items'.  MacOS "
                   "Monterey or earlier: Open 'System Preferences', 'Users & Groups', 'Login Items', click on the '+' "
                   "button, and add tessel-desk.  MacOS Ventura: Open 'System Settings', 'General', 'Login Items', "
                   "click on the '+' button, and add tessel-desk.",
                   0, 51),
    KivUserMessage("PasteWithoutUserSpaceServer",
                   "It's currently not possible to paste text to the server.  Please activate tessel-desk manually "
                   "from /Applications.  For a permanent solution please add tessel-desk 'Login Items'.  MacOS "
                   "Monterey or earlier: Open 'System Preferences', 'Users & Groups', 'Login Items', click on the '+' "
                   "button, and add tessel-desk.  MacOS Ventura: Open 'System Settings', 'General', 'Login Items', "
                   "click on the '+' button, and add tessel-desk.",
                   0, 52),
    KivUserMessage("UsbSvrCltVersionMismatch", true,
                   "Install Client version 13.1 or later to use USB Forwarding with this server.", 4800, 56, false, 0,
                   0, true),
    KivUserMessage("UsbForwardingLibVersionMismatch", true,
                   "Server USB Module must be updated to the same version as Server to enable USB Forwarding.", 4800,
                   57, false, 0, 0, true),
    KivUserMessage("UsbForwardingDisabled",
                   "USB Forwarding is disabled because an unexpected error occurred.  If USB Forwarding is required, "
                   "please sign out of Linux and try again.",
                   0, 58),
    KivUserMessage("FileToLargeForUpload", "File is too large to be uploaded, ignoring it for now.", 4800, 59),
    KivUserMessage("ClientDisconnected", "Client Disconnected", 0, 61),
    KivUserMessage("WebClientAccessDisabled", "Web Client Access Disabled", 0, 63),
    KivUserMessage("ClientVersionNotSupported", "Server does not support this client version", 0, 120),
    KivUserMessage("AllGuestsKicked", "Host kicked all guests from the server.", 6000, 70),
    KivUserMessage("YouKicked", "You were kicked from the server.", 6000, 71),
    KivUserMessage("OSLoginChanged", "A different user logged into the server, try again later.", 0, 211),
    KivUserMessage("AccessDisabled", "Access to server disabled, try again later.", 8400, 72),
    KivUserMessage("Inactivity", "Your session ended due to user inactivity.", 0, 73),
    KivUserMessage("DisplayWakingUp", "Display is waking up, reconnecting...", 6000, 130),
    KivUserMessage("SwitchToMultiDisplay", "Switching to multiple displays...", 2400, 80),
    KivUserMessage("SwitchToSingleDisplay", "Switching to single display...", 2400, 81),
    KivUserMessage("DisplaySwitched", "Displays have been updated...", 1000, 82),
    KivUserMessage("CantConnectVideoTrying", "Can't capture video at the moment.  Retrying ...", 6000, 91),
    KivUserMessage("CantConnectVideoFailed", "Couldn't connect to video stream.  Please try again later.", 0, 90),
    KivUserMessage("CantConnectVideoFailed", "Couldn't connect to video stream.  Please try again later.", 0, 92),
    KivUserMessage("CantConnectVideoNotFound", "Couldn't connect video stream.  Please try again later.", 8400, 101),
    KivUserMessage("VideoDisconnected", "Client video disconnected", 8400, 61),
    KivUserMessage("CantConnectVideoEncodingNotSupported", "Can't connect video.  Encoding format not supported.", 0,
                   93),
    KivUserMessage("CantConnectVideoNoResources",
                   "Can't connect video.  No ressources available.  Please try again later.", 8400, 94),
    KivUserMessage("CantConnectVideoServerBusy", "Can't connect video.  The server is busy.  Please try again later.",
                   8400, 95),
    KivUserMessage("CantConnectVideoLossless",
                   "Can't connect video because another user enabled truly lossless or lossless video.  Try again "
                   "after lossless video is turned off.",
                   0, 96),
    KivUserMessage("ServerShuttingDown", "Server is shutting down.", 2400, 110),
    KivUserMessage("SessionChange", "Session changed.", 1000, 114),
    KivUserMessage("SessionEnded", "Please wait for log-off to finish.", 1000, 116),
    KivUserMessage("SessionReset", "Resetting session.", 1000, 115),
    KivUserMessage("ServerError", "Server encountered error and is shutting down.", 0, 117),
    KivUserMessage("ServerRestart", "Server is restarting.", 6000, 111),
    KivUserMessage("ServerRestartVideoBlocked", "Video capture blocked.  The server is restarting.", 6000, 112),
    KivUserMessage("ServerRestartSlow", "Server has been very slow.  Going to restart.", 6000, 113),
    KivUserMessage("VideoSocketNotConnected",
                   "Can't request video stream.  Try to connect in incognito mode or clear your cookies and try again.",
                   0, 100),
    KivUserMessage("InvalidMessage",
                   "Unexpected Client / Server communication error occurred.  Please check if browser is supported.", 0,
                   62),
    // Sent to every client of a web session that was signed out in another
    // page of the browser: the page must not connect again.
    KivUserMessage("SignedOutElsewhere", "You signed out in another page.", 0, 212),
    // Sent to the guests when the server ends for any reason but withdrawn
    // access (72): the next server knows neither their sessions nor their
    // invitations, so they cannot come back by themselves.
    KivUserMessage("GuestVisitEnded",
                   "The server is restarting or stopping, which ends this visit as a guest.  To join again, ask a "
                   "host for a new invitation.",
                   0, 74),
    KivUserMessage("LastError", "", 0, 999),
};

} // namespace kiv
