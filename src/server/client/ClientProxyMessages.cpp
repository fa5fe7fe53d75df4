// What the client proxy says to its client and what it learns from it: the
// client-info handshake, the client id and server information, and every
// control message the proxy composes, all leaving through sendControlMessage.

#include "ClientProxy.h"

#include "AudioCaptureSession.h"
#include "ClientAudioStatusChangeEvent.h"
#include "ClientHub.h"
#include "ClientInternalEventLogged.h"
#include "ClientPingEvent.h"
#include "ClientProxySender.h"
#include "ClientWarningEvent.h"
#include "FileDownloadMonitor.h"
#include "FileUploadHandler.h"
#include "KivBuildInfo.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivOSVersion.h"
#include "KivServerGlobals.h"
#include "KivUserMessage.h"
#include "OSSession.h"
#include "ThreadCheck.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "audio/AudioSource.h"
#include "audio/AudioSourceFactory.h"
#include "keysupport/KivKeyMapper.h"
#include "userspace/UserSpaceServerInterface.h"
#include "video/DisplayConfig.h"
#include "video/MacOSDisplayEntry.h"
#include "webserver/OSGroupChecks.h"
#include "webserver/UserSession.h"
#include "webserver/WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

namespace kiv {

namespace {

/// A user message counts as switched off when its enabled setting is off.
bool userMessageDisabled(int code)
{
    // A code that has no user message is not counted as switched off, so sendClientID sets a
    // disabled bit only for a message that exists and has its setting off.
    KivUserMessage* message = getKivUserMessage(code);
    return message != nullptr && !message->m_enabled.get();
}

/// The screen objects of the server information: one per display of the
/// current display configuration, up to the first index without a display.
Poco::JSON::Array::Ptr screenObjects()
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    // Only a missing display ends the loop. One in state 2 is skipped and the index moves on, so
    // with three displays and the middle one in state 2 the array holds two objects. A reader must
    // therefore go by the id in each object, not by its position.
    for (int index = 0;; ++index)
    {
        MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(index, nullptr);
        if (display == nullptr)
            break;
        if (display->m_state.load() == 2)
            continue;
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_ID, display->m_displayIdx.load());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_WIDTH, display->width());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_HEIGHT, display->height());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_X_OFFSET, display->xoffset());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_Y_OFFSET, display->yoffset());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_ENC_WIDTH, display->m_streamWidth.load());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_ENC_HEIGHT, display->m_streamHeight.load());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_GPU, display->gpuName());
        // The stream kinds of the encoding table the display can carry.
        Poco::JSON::Array::Ptr kinds = new Poco::JSON::Array;
        // The format table has no length; a row whose encoding is kFormatListEnd closes it. Each
        // supported row becomes its own object with one member, name to config string, so the list
        // keeps the order of the table.
        for (int row = 0; gEncodingFormatList[row].spec.encoding != kFormatListEnd; ++row)
        {
            if (!display->supportsEncoding(gEncodingFormatList[row].spec))
                continue;
            Poco::JSON::Object::Ptr kind = new Poco::JSON::Object;
            kind->set(gEncodingFormatList[row].name, gEncodingFormatList[row].spec.toConfigString());
            kinds->add(kind);
        }
        object->set(KvlCSCom::KIV_VCONF_LIST, kinds);
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_GPUPORT, display->outputName());
        object->set(KvlCSCom::KIV_SVR_PARAM_SCREENS_VIRTUAL, false);
        array->add(object);
    }
    return array;
}

/// One feature decision: its line goes out with the feature's component token.
void featureLine(uint64_t comp, const std::string& text)
{
    KIV_COMP_DEBUG(comp, text);
}

} // namespace

// ---------------------------------------------------------------- handshake

bool ClientProxy::readVersion(KivMessage& message, const std::string& key, int32_t& major, int32_t& minor)
{
    // A missing key is a valid answer here: both numbers become -1 and the result is true. For the
    // protocol version this still leads to a refusal in processClientInfo, where -1 is compared as
    // an unsigned number.
    if (!message.isNotNull(key))
    {
        major = -1;
        minor = -1;
        return true;
    }
    const std::string text = message.getStringValue(key);
    // The search starts at the second character, so there is at least one character before the
    // dot. "5.12" gives dot 1, major 5 and minor 12, while ".5" has no dot from position 1 on and
    // counts as misformatted. On that path major and minor keep the values they had.
    const std::size_t dot = text.size() < 2 ? std::string::npos : text.find('.', 1);
    if (dot == std::string::npos)
    {
        if (key == KvlCSCom::KIV_CLNT_VERSION && text == "-2,-2")
            KIV_DEBUG(id() + ": client connected via webbrowser.");
        else
            KivLogger::error(id() +
                             (key == KvlCSCom::KIV_NET_VERSION ? ": Misformatted protocol version "
                                                               : ": Misformatted client version ") +
                             "\"" + text + "\"");
        return false;
    }
    // A part that is not a number makes the parser throw, and the exception goes up to the outer
    // catch of processClientInfo. The minor part is parsed first, so "5.x" changes neither number,
    // while "x.5" has already stored the minor one.
    minor = Poco::NumberParser::parse(text.substr(dot + 1), ',');
    major = Poco::NumberParser::parse(text.substr(0, dot), ',');
    return true;
}

// Reads the message into m_clientInfo first and judges it afterwards. A client may send its info
// again: the fields are then replaced and both refusal checks run again, but the steps after the
// m_clientInfoReceived test happen only for the first accepted one. False means the client was
// refused, and then a disconnect message and a stop request have been issued.
bool ClientProxy::processClientInfo(KivMessage& message)
{
    assertOnThread(this, "ClientProxy::processClientInfo");
    ClientInfo& info = m_clientInfo;
    // Becomes true as the last step of the try block, so the USB decision below is made only when
    // every field was read. After an exception m_usbForwarding keeps its earlier value, and the
    // refusal checks still run on the fields as they then stand.
    bool readAll = false;
    try
    {
        const std::pair<const std::string*, std::string*> texts[] = {
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER, &info.m_browserName},
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER_VERSION, &info.m_browserVersion},
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM, &info.m_browserPlatform},
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM_VERSION, &info.m_browserPlatformVersion},
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM_TYPE, &info.m_browserPlatformType},
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER_ENGINE_NAME, &info.m_browserEngineName},
            {&KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, &info.m_browserString},
        };
        // An absent field is overwritten with "unknown" instead of being left alone, so a repeated
        // client info cannot leave a value of the previous one behind.
        for (const auto& text : texts)
            *text.second = message.isNotNull(*text.first) ? message.getStringValue(*text.first) : "unknown";

        // Read into locals: the hub reads the caps (decodeCaps()) under the
        // sessions lock when a video socket arrives, so they change only under it.
        bool validCaps = false;
        std::string capConfig;
        std::list<KivVideoStreamSpec> caps;
        if (message.isNotNull(KvlCSCom::KIV_VCONF))
        {
            capConfig = message.getStringValue(KvlCSCom::KIV_VCONF);
            try
            {
                // This has a try block of its own so that a bad number in the capability text does
                // not end the whole read: the versions and the screen size after it are still
                // taken from the message.
                validCaps = configStringToVideoStreamSpecList(capConfig, caps);
            }
            catch (const Poco::Exception&)
            {
                // A number that does not parse makes the list as invalid as an unknown kind.
                validCaps = false;
            }
            if (!validCaps)
            {
                // Text and list are replaced together so that m_decodeCapConfig and m_decodeCaps
                // describe the same formats. The clear drops whatever entries the failed parse may
                // have left, since the same list is filled again.
                capConfig = "0,0,8";
                caps.clear();
                configStringToVideoStreamSpecList(capConfig, caps);
                KivLogger::critical(id() + ": Found invalid encoding spec, defaulting to " +
                                    videoStreamSpecListToString(caps));
            }
        }
        else
        {
            capConfig = "0,0,8";
            configStringToVideoStreamSpecList(capConfig, caps);
        }
        {
            // Parsing and logging are done by now, so the lock covers just one string copy and a
            // swap. The swap also moves the previous list into the local variable, which is freed
            // after the lock is released.
            KivScopedLock lock(&m_videoSessionsMutex);
            info.m_decodeCapConfig = capConfig;
            info.m_decodeCaps.swap(caps);
        }

        // The results are not tested. A misformatted version is logged by readVersion and does not
        // end the handshake; the checks below then work with the numbers m_clientInfo already
        // held.
        readVersion(message, KvlCSCom::KIV_NET_VERSION, info.m_protocolVersionMajor, info.m_protocolVersionMinor);
        readVersion(message, KvlCSCom::KIV_CLNT_VERSION, info.m_clientVersionMajor, info.m_clientVersionMinor);

        const std::pair<const std::string*, int32_t*> sizes[] = {
            {&KvlCSCom::KIV_CLNT_INFO_HEIGHT, &info.m_screenHeight},
            {&KvlCSCom::KIV_CLNT_INFO_WIDTH, &info.m_screenWidth},
        };
        // Each size is handled by itself: an absent or unreadable height becomes -1 and the width
        // is still read. Because the inner catch takes everything, a bad size does not keep
        // readAll from becoming true.
        for (const auto& size : sizes)
        {
            if (!message.isNotNull(*size.first))
            {
                *size.second = -1;
                continue;
            }
            try
            {
                *size.second = message.getIntValue(*size.first);
            }
            catch (...)
            {
                // The table holds the addresses of the key strings, so comparing the pointer is
                // enough to tell the height entry from the width entry.
                KivLogger::error("Retrieved invalid value for " + *size.first +
                                 (size.first == &KvlCSCom::KIV_CLNT_INFO_HEIGHT ? " (KIV_CLNT_INFO_HEIGHT)"
                                                                                : " (KIV_CLNT_INFO_WIDTH)"));
                *size.second = -1;
            }
        }
        readAll = true;
    }
    catch (const Poco::Exception& error)
    {
        KivLogger::error(id() + ": Caught: " + error.displayText() + " on protocol error during setup");
    }

    if (readAll)
    {
        // Only a QTWebKit client with the server's own protocol major gets a fresh decision. With
        // minor 1 forwarding is off and the error code becomes 2, which leads to warning 56. With
        // minor 2 and bit 1 set, forwarding is off too, but the code stays and leads to warning
        // 57. With another major the flag is left as it was.
        if (!info.isQTWebKit())
            info.m_usbForwarding = false;
        else if (info.m_protocolVersionMajor == static_cast<int32_t>(KvlCSCom::KIV_NET_MAJOR))
        {
            if (info.m_protocolVersionMinor <= 1)
            {
                info.m_usbForwarding = false;
                // This is an assignment, not an added bit: a server error code of 1 becomes 2, and
                // later tests of bit 1, here and in sendServerInfo, no longer see it.
                m_serverErrorCode = 2;
            }
            else
                info.m_usbForwarding = info.hasUSBForwardingEnabled() && (m_serverErrorCode & 1) == 0;
        }
    }

    // Published before the refusal checks, so the hub's status lists have the right kind even for
    // a client that is turned away below.
    m_webClient.store(info.isWebClient());
    info.log(id());

    if (!s_bWebClientEnabled.get() && !info.isQTWebKit())
    {
        KivLogger::error(id() + ": Rejecting web client");
        // The message is queued before the stop is requested, as the client learns the reason from
        // it. Display -1 addresses all displays.
        sendDisconnectMessage(-1, 63);
        requestStopIfActive();
        return false;
    }
    // The cast makes a missing version fail: -1 becomes 4294967295, which is above the server's
    // major. Older majors pass this test; only newer or negative ones are refused.
    if (static_cast<uint32_t>(info.m_protocolVersionMajor) > KvlCSCom::KIV_NET_MAJOR)
    {
        KivLogger::error(id() + ": Refusing connection request from client of version " +
                         std::to_string(info.m_clientVersionMajor) + "." + std::to_string(info.m_clientVersionMinor));
        KivLogger::error(id() + ": Client version uses " + std::to_string(info.m_protocolVersionMajor) + "." +
                         std::to_string(info.m_protocolVersionMinor) + ", server only supports " +
                         std::to_string(KvlCSCom::KIV_NET_MAJOR) + "." + std::to_string(KvlCSCom::KIV_NET_MINOR));
        sendDisconnectMessage(-1, 120);
        requestStopIfActive();
        return false;
    }
    // A repeated info has updated the fields by now and ends here, so the hub is not asked for its
    // warnings twice and the start-up warnings are not queued again.
    if (m_clientInfoReceived)
        return true;
    ClientHub::get().requestSendWarningToSingleClient(id());
    // From here on the receive thread lets other messages through. It is set after both refusal
    // checks, so a first handshake that is refused leaves it false.
    m_clientInfoReceived = true;
    // At most one warning is queued, and bit 2 is tested first: an error code of 3 gives 56, not
    // 57. It goes through the proxy's own event queue instead of being sent from inside the
    // handshake.
    if ((m_serverErrorCode & 2) != 0)
        addEvent(new ClientWarningEvent(56, true, -1, ""));
    else if ((m_serverErrorCode & 1) != 0)
        addEvent(new ClientWarningEvent(57, true, -1, ""));
    return true;
}

// ---------------------------------------------------------------- client id and server information

bool ClientProxy::sendClientID()
{
    // Once per proxy: queued when the control socket is attached, before the
    // proxy's own thread can send anything, so the client hears its id first.
    if (m_clientIdSent.load())
        return true;
    KivMessage message(KvlCSCom::SVR_CLNT_ID);
    message.addField(KvlCSCom::KIV_NET_VERSION,
                     std::to_string(KvlCSCom::KIV_NET_MAJOR) + "." + std::to_string(KvlCSCom::KIV_NET_MINOR));
    message.addField(KvlCSCom::KIV_SVR_VERSION, versionString());
    message.addField(KvlCSCom::KIV_SVR_CLNT_ID_STR, id());
    message.addField(KvlCSCom::KIV_SVR_CLNT_ID_HOST, static_cast<long long>(isGuest() ? 0 : 1));
    message.addField(KvlCSCom::KIV_SVR_CLNT_LANGUAGE, m_language);
    // These two fields carry the hub's pause state for guests, not this proxy's own m_videoPaused
    // and m_audioPaused. The later notice in sendVideoPausedChangedMessage uses the same video key
    // for the proxy's own flag.
    message.addField(KvlCSCom::KIV_SVR_VIDEO_PAUSED,
                     static_cast<long long>(ClientHub::get().guestVideoPaused() ? 1 : 0));
    message.addField(KvlCSCom::KIV_SVR_AUDIO_PAUSED,
                     static_cast<long long>(ClientHub::get().guestAudioPaused() ? 1 : 0));
    message.addField(KvlCSCom::KIV_SVR_CLNT_SVR_BUILD_OS, getBuildPlatform());
    message.addField(KvlCSCom::KIV_SVR_CLNT_SVR_OS, getOSPlatform());
    // A bit mask: 2 switches off the warning of message 2, 1 that of message 1. With the
    // local-host limit off and message 1 disabled the client gets 3.
    long long disabled = 0;
    // Without the local-host limit a local browser is no different: the
    // warning that it only views would be false.
    if (userMessageDisabled(2) || !s_bLocalHostAccessLimited.get())
    {
        disabled = 2;
        KIV_DEBUG(id() + ": Client warning disabled: No keyboard for localhost user");
    }
    if (userMessageDisabled(1))
    {
        // Adding works like setting the bit here, because the value is either 0 or 2 at this
        // point.
        disabled += 1;
        KIV_DEBUG(id() + ": Client warning disabled: Video scaled");
    }
    message.addField(KvlCSCom::KIV_SVR_PARAM_WARNINGS_DISABLED, disabled);
    const bool queued = sendControlMessage(message.toString(), "client id", true);
    // The flag takes the queueing result, not simply true: when there is no sender yet the call
    // returns false, and a later call composes and sends the id again.
    m_clientIdSent.store(queued);
    return queued;
}

// Works the feature bits out anew from the current settings, session state and client info on each
// call, so a layout update also carries changes made since the last message. Most features run
// through a chain of tests in which the first failing one decides the logged reason and leaves the
// bit clear. Order within a chain therefore affects which reason is logged.
bool ClientProxy::sendServerInfo(bool layoutUpdate)
{
    assertOnThread(this, "ClientProxy::sendServerInfo");
    KivMessage message(KvlCSCom::SVR_SERVER_PARAM);
    if (layoutUpdate)
        message.setType(KvlCSCom::SVR_SERVER_INFO);
    message.addField(KvlCSCom::KIV_SVR_PARAM_AUTH_ENABLED, static_cast<long long>(authEnabled() ? 1 : 0));
    message.addField(KvlCSCom::KIV_SVR_PARAM_INPUT_CONTROL, static_cast<long long>(m_hasKBMAccess.load() ? 1 : 0));
    message.addField(KvlCSCom::KIV_SVR_PARAM_LOCALCURSOR,
                     static_cast<long long>(ClientHub::get().useLocalCursor() ? 1 : 0));
    message.addField(KvlCSCom::KIV_SVR_PARAM_UPLOAD_LIMIT, static_cast<long long>(s_iFileUploadLimit.get()));

    // Status bits report trouble, so 0 is the good case: 0x1 means the user-space server is
    // offline, 0x2 that the upload folder is missing. The server is asked again for each feature
    // below, so a state that changes during this call can show in one place and not in another.
    long long status = UserSpaceServerInterface::isOnline() ? 0 : 0x1;
    long long features = 0;
    const std::string name = id();
    // Evaluated once, so that audio, copy, paste, upload and download decide alike within one
    // message. Being on the local host is not enough; the limit must be switched on as well.
    const bool localLimited = m_isLocalHost.load() && s_bLocalHostAccessLimited.get();
    const ClientInfo& info = m_clientInfo;

    // Guests need room beside the host: with a client limit of 1 the bit stays clear even if
    // guests are enabled. Sign-in must be on as well, which has its own log line.
    if (ClientHub::get().guestsEnabled() && ClientHub::get().maxClientCount() >= 2)
    {
        if (authEnabled())
            features |= 0x1000;
        else
            featureLine(KIV_COMP_GUESTS, name + ": Server feature: guests - disabled (auth off)");
    }
    else
        featureLine(KIV_COMP_GUESTS, name + ": Server feature: guests - disabled");

    if (s_bFeatureLosslessEnabled.get())
    {
        // A client version missing from the handshake is -1 and so counts as older than 9. Version
        // 8 gets no lossless bit whatever its minor number, version 9 does.
        if (info.m_clientVersionMajor < 9)
        {
            if (info.isQTWebKit())
                featureLine(KIV_COMP_LOSSLESS,
                            name + ": Server feature: Client is version " + std::to_string(info.m_clientVersionMajor) +
                                "." + std::to_string(info.m_clientVersionMinor) + ", disabling lossless encoding");
            else
                featureLine(KIV_COMP_LOSSLESS, name + ": Server feature: Web client, disabling lossless encoding");
        }
        else if (s_bFeatureLosslessScaledEnabled.get())
        {
            // The scaled bit 0x2 is sent only together with 0x1, so the client sees 3 for lossless
            // with scaling, 1 for lossless without it, and 0 for neither.
            features |= 0x1 | 0x2;
            featureLine(KIV_COMP_LOSSLESS, name + ": Server feature: lossless");
        }
        else
        {
            features |= 0x1;
            featureLine(KIV_COMP_LOSSLESS, name + ": Server feature: lossless, unscaled");
        }
    }

    if (s_bConfigAudioEnabled.get())
    {
        if (localLimited)
            featureLine(KIV_COMP_AUDIO, name + ": Server feature: audio - disabled (localhost)");
        else if (OSSession::isLoginSession())
            featureLine(KIV_COMP_AUDIO, name + ": Server feature: audio - disabled (log-in session)");
        else
        {
            features |= 0x8;
            featureLine(KIV_COMP_AUDIO, name + ": Server feature: audio");
        }
    }

    if (copyEnabled())
    {
        if (!UserSpaceServerInterface::isOnline())
            featureLine(KIV_COMP_COPY, name + ": Server feature: copy - disabled (user-space server offline)");
        else if (localLimited)
            featureLine(KIV_COMP_COPY, name + ": Server feature: copy - disabled (localhost)");
        else if (info.m_browserName == "Safari")
            featureLine(KIV_COMP_COPY, name + ": Server feature: copy - disabled, Safari not supported at the moment");
        else if (OSSession::isLoginSession())
            featureLine(KIV_COMP_COPY, name + ": Server feature: copy - disabled (log-in session)");
        else
        {
            features |= 0x200;
            featureLine(KIV_COMP_COPY, name + ": Server feature: copy");
        }
    }

    if (pasteEnabled())
    {
        // Paste has a shorter chain than copy: neither the browser name nor a log-in session is
        // tested, so on the log-in screen a client can be offered paste without copy.
        if (!UserSpaceServerInterface::isOnline())
            featureLine(KIV_COMP_PASTE, name + ": Server feature: paste - disabled (user-space server offline)");
        else if (localLimited)
            featureLine(KIV_COMP_PASTE, name + ": Server feature: paste - disabled (localhost)");
        else
        {
            features |= 0x100;
            featureLine(KIV_COMP_PASTE, name + ": Server feature: paste");
        }
    }

    if (s_bFileUploadEnabled.get())
    {
        if (!UserSpaceServerInterface::isOnline())
            featureLine(KIV_COMP_FILEUPLD,
                        name + ": Server feature: file upload - disabled (user-space server offline)");
        else if (localLimited)
            featureLine(KIV_COMP_FILEUPLD, name + ": Server feature: upload - disabled (localhost)");
        else if (OSSession::isLoginSession())
            featureLine(KIV_COMP_FILEUPLD, name + ": Server feature: file upload - disabled (log-in session)");
        // A folder missing at the last set-up may be there (or creatable) now.
        else if (FileUploadHandler::m_errUploadDirNotFound.load() && !FileUploadHandler::initFileUpload())
        {
            // Reached when the folder was missing and the new set-up attempt in the condition
            // failed too; had the attempt succeeded, the chain would go on with the tests below.
            // The status bit lets the client tell a missing folder from a feature that is switched
            // off.
            featureLine(KIV_COMP_FILEUPLD, name + ": Server feature: file upload disabled, no directory");
            status |= 0x2;
        }
        else if (FileUploadHandler::m_errOnLoginScreen.load())
            featureLine(KIV_COMP_FILEUPLD, name + ": Server feature: file upload error");
        else if (isGuest() && authEnabled() && !m_sessionMayUpload.load())
            featureLine(KIV_COMP_FILEUPLD, name + ": Server feature: file upload - disabled (guest without control)");
        else
        {
            // A guest arrives here only with sign-in off or while its web session holds keyboard
            // and mouse. When that right changes, the bit in an earlier message is out of date
            // until the server information is sent again.
            features |= 0x2000;
            featureLine(KIV_COMP_FILEUPLD, name + ": Server feature: file upload");
        }
    }

    if (FileDownloadMonitor::enabled())
    {
        if (!UserSpaceServerInterface::isOnline())
            featureLine(KIV_COMP_FILEDWNLD,
                        name + ": Server feature: file download - disabled (user-space server offline)");
        else if (localLimited)
            featureLine(KIV_COMP_FILEDWNLD, name + ": Server feature: download - disabled (localhost)");
        else if (OSSession::isLoginSession())
            featureLine(KIV_COMP_FILEDWNLD, name + ": Server feature: file download - disabled (log-in session)");
        else
        {
            featureLine(KIV_COMP_FILEDWNLD, name + ": Server feature: file download");
            features |= 0x4000;
            // The confirmation bit depends on the download bit, so the client sees 0x4000 or
            // 0xC000, never 0x8000 alone. The directory is likewise added only when download is
            // offered.
            if (FileDownloadMonitor::userConfirmationsEnabled())
            {
                features |= 0x8000;
                featureLine(KIV_COMP_FILEDWNLD, name + ": Server feature: confirmed file download");
            }
            message.addField(KvlCSCom::KIV_SVR_PARAM_DWNLD_PATH, FileDownloadMonitor::getDownloadDirectory());
        }
    }

    // The two rights differ only in their setting, bit, component and log texts, so one loop
    // decides both. A new right of the same kind needs just another row, with its texts in the
    // order of these members.
    const struct
    {
        bool enabled;
        long long bit;
        uint64_t comp;
        const char* off;
        const char* authOff;
        const char* noUser;
        const char* noOsUser;
        const char* on;
    } rights[] = {
        {s_advancedSettingsEnabled.get(), 0x400, KIV_COMP_ADVSET, ": Server feature: adv. config - disabled",
         ": Server feature: adv. config  (auth = off)", ": Server feature: adv. config - disabled  (user no access)",
         ": Server feature: adv. config - disabled  (os user no access)", ": Server feature: adv. config"},
        {s_logViewerEnabled.get(), 0x800, KIV_COMP_LOGVWR, ": Server feature: log viewer - disabled",
         ": Server feature: log viewer  (auth = off)", ": Server feature: log viewer - disabled (user no access)",
         ": Server feature: log viewer - disabled (os user no access)", ": Server feature: log viewer"},
    };
    // The tests go from the setting to sign-in, then to the web user, then to the operating
    // system's console user. With sign-in on, both users must qualify, and a proxy without a web
    // session counts as having no access.
    for (const auto& right : rights)
    {
        if (!right.enabled)
            featureLine(right.comp, name + right.off);
        else if (!authEnabled())
        {
            features |= right.bit;
            featureLine(right.comp, name + right.authOff);
        }
        else if (!m_userSession || !m_userSession->hasConfigFileAccess())
            featureLine(right.comp, name + right.noUser);
        else if (!userInKivWheelGroup(OSSession::getConsoleUser()))
            featureLine(right.comp, name + right.noOsUser);
        else
        {
            features |= right.bit;
            featureLine(right.comp, name + right.on);
        }
    }

    if (info.isQTWebKit() || info.isQTWebKitWebGL() || info.isQTWebKitNative())
    {
        // The log-in session is tested ahead of the client's own support, so this reason is logged
        // even for a client that has USB forwarding switched off.
        if (g_bVirtualHereCurrentlyEnabled.load() && OSSession::isLoginSession())
            featureLine(KIV_COMP_VH, "USB Forwarding support disabled");
        else if (!info.m_usbForwarding)
            featureLine(KIV_COMP_VH, "Client has USB support disabled");
        else if (!g_bVirtualHereCurrentlyEnabled.load())
        {
            if ((m_serverErrorCode & 1) != 0)
            {
                if (m_userSession)
                {
                    // fetch_add returns the count from before the addition, so when several
                    // proxies share one web session only a caller that finds 0 queues warning 57,
                    // even if they run at the same moment. m_usbLibWarningSent additionally keeps
                    // this proxy from queueing it again.
                    const int count = m_userSession->m_connectCount.fetch_add(1);
                    if (count == 0 && !m_usbLibWarningSent)
                        addEvent(new ClientWarningEvent(57, true, -1, ""));
                }
                m_usbLibWarningSent = true;
            }
            else
                featureLine(KIV_COMP_VH, "VirtualHere integration is not enabled");
        }
        else if (s_bVirtualHereAllowGuestConnection.get())
        {
            // Guest access is an addition to forwarding, not a replacement: the client gets 0xC0
            // here and 0x40 in the case without guests.
            features |= 0x40 | 0x80;
            featureLine(KIV_COMP_VH, name + ": Server feature: usb forwarding, guest access enabled");
        }
        else
        {
            features |= 0x40;
            featureLine(KIV_COMP_VH, name + ": Server feature: usb forwarding");
        }
    }

    // The bits are independent and simply combined: audio, paste and upload together give 0x8 +
    // 0x100 + 0x2000 = 0x2108.
    message.addField(KvlCSCom::KIV_SVR_PARAM_FEATURES, features);
    message.addField(KvlCSCom::KIV_SVR_PARAM_STATUS, status);
    message.addField(KvlCSCom::KIV_SVR_PARAM_SERVER_OS, std::string("MacOS"));
    message.addField(KvlCSCom::KIV_SVR_PARAM_AUDIO_ONLINE, static_cast<long long>(isAudioCurrentlyAvailable() ? 1 : 0));
    std::string layout;
    {
        // The lock covers both fetching the mapper and reading its layout. The text is copied out
        // so that the mutex is no longer held while the screens are collected and the message is
        // queued.
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        layout = KivKeyMapper::getMapper()->layout();
    }
    message.addField(KvlCSCom::KIV_SVR_PARAM_KEYBOARD, layout);
    Poco::JSON::Array::Ptr screens = screenObjects();
    message.addArray(KvlCSCom::KIV_SVR_PARAM_SCREENS, screens);
    // Counted from the finished array, so the number agrees with the list even when displays in
    // state 2 were left out.
    message.addField(KvlCSCom::KIV_SVR_PARAM_NUM_SCREENS, static_cast<long long>(screens->size()));
    message.addField(KvlCSCom::KIV_SVR_PARAM_NUM_DEVICES, 1LL);
    const std::string allowed = s_usbAllowedDeviceTagList.get();
    if (!allowed.empty())
        message.addField(KvlCSCom::KIV_SVR_PARAM_ALLOWED_USBDEVS, allowed);
    message.addField(KvlCSCom::KIV_SVR_PARAM_SHOW_ALL_USBDEVS,
                     static_cast<long long>(s_usbShowAllDevices.get() ? 1 : 0));
    return sendControlMessage(message.toString(), "server parameter", true);
}

// ---------------------------------------------------------------- control messages

bool ClientProxy::sendControlMessage(std::string text, std::string name, bool log)
{
    // Without a sender nothing is queued and the text is dropped; the message is not kept for
    // later. A true result is the sender's answer to the hand-over and no sign that the client has
    // received anything.
    if (m_sender == nullptr)
        return false;
    return m_sender->addControlMessage(new ClientInternalEventLogged(text, name, log));
}

int ClientProxy::computeNetworkPing()
{
    if (m_sender == nullptr)
    {
        KivLogger::error("Send thread not started, ignoring ping request.");
        return 0;
    }
    // The result is not a time: 1 means the ping event was queued, 0 that it was not. The call
    // does not wait for the round trip.
    return m_sender->addControlMessage(new ClientPingEvent(0)) ? 1 : 0;
}

std::string ClientProxy::disconnectMessageText(int display, int code)
{
    KivUserMessage* userMessage = getKivUserMessage(code);
    if (userMessage == nullptr)
        return std::string();
    KivMessage message(KvlCSCom::SVR_ERROR);
    // The screen id is written even when it is -1, the value for all displays. sendServerWarning
    // and sendVideoWSConnected leave the field out for a negative display.
    message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(display));
    message.addField(KvlCSCom::KIV_SVR_ERROR_DISCONNECT, userMessage->m_text.get());
    message.addField(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE, static_cast<long long>(code));
    message.addField(KvlCSCom::KIV_SVR_ERROR_DISPLAY_TIMEOUT, static_cast<long long>(userMessage->m_displayTime.get()));
    return message.toString();
}

bool ClientProxy::sendDisconnectMessage(int display, int code)
{
    // The atomic exchange lets exactly one caller through, whichever thread it runs on, so the
    // client hears a single reason. If 63 was sent and 120 follows, the second call returns true
    // without sending and m_disconnectCode stays 63.
    if (m_disconnectMessageSent.exchange(true))
        return true;
    m_disconnectCode.store(code);
    const std::string text = disconnectMessageText(display, code);
    if (text.empty())
    {
        KivLogger::critical(id() + ": Undefined message code found: '" + std::to_string(code) + "'");
        return false;
    }
    return sendControlMessage(text, "disconnect", true);
}

bool ClientProxy::sendServerWarning(int display, int code, bool set, std::string extraText)
{
    assertOnThread(this, "ClientProxy::sendServerWarning");
    KivUserMessage* userMessage = getKivUserMessage(code);
    if (userMessage == nullptr)
    {
        KivLogger::critical(id() + ": Undefined message code found: '" + std::to_string(code) + "'");
        return false;
    }
    // Only setting a one-shot warning is limited; clearing it passes. A clear does not remove the
    // code from the list, so a later set of the same code is still suppressed. The list holds
    // codes without displays: a one-shot warning sent for display 0 is not repeated for display 1.
    // It has no lock, which is why the thread is checked above.
    if (userMessage->m_oneShot.get() && set)
    {
        for (int sent : m_sentWarningCodes)
        {
            if (sent == code)
            {
                KIV_DEBUG(id() + ": Suppressing warning '" + userMessage->m_text.get() + "', code '" +
                          std::to_string(code) + "'");
                // Suppressed counts as success, so the caller does not take it for a failed send.
                return true;
            }
        }
        m_sentWarningCodes.push_back(code);
    }
    KivMessage message(KvlCSCom::SVR_WARNING);
    if (display >= 0)
        message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(display));
    message.addField(KvlCSCom::KIV_SVR_WARNING_CODE, static_cast<long long>(code));
    // Code 10 takes its text and display time from the server message settings, and extraText is
    // not used. The time goes out as a string here and as a number for the other codes. The lookup
    // above must still find a user message for 10, or nothing is sent.
    if (code == 10)
    {
        message.addField(KvlCSCom::KIV_SVR_WARNING_MSG, s_serverMessage.get());
        message.addField(KvlCSCom::KIV_SVR_WARNING_DISPLAYTIME, std::to_string(s_serverMessageTimeout.get()));
    }
    else
    {
        message.addField(KvlCSCom::KIV_SVR_WARNING_DISPLAYTIME,
                         static_cast<long long>(userMessage->m_displayTime.get()));
        message.addField(KvlCSCom::KIV_SVR_WARNING_MSG, userMessage->m_text.get() + extraText);
    }
    message.addField(KvlCSCom::KIV_SVR_WARNING_SET, static_cast<long long>(set ? 1 : 0));
    return sendControlMessage(message.toString(), "server-warning", true);
}

bool ClientProxy::sendLocalCursorURL(std::string url)
{
    // With the local cursor switched off there is nothing to tell the client, and that is reported
    // as success.
    if (!ClientHub::get().useLocalCursor())
        return true;
    KivMessage message(KvlCSCom::SVR_LOCALCURSOR);
    message.addField(KvlCSCom::KIV_SVR_LOCALCURSOR_URL, url);
    return sendControlMessage(message.toString(), "local cursor update", false);
}

bool ClientProxy::sendMUUpdate(std::string text)
{
    // The text is already a complete message and is passed on unchanged. The queueing result is
    // dropped, so a caller cannot learn from the return value that there was no sender.
    sendControlMessage(text, "multi-user-update", false);
    return true;
}

bool ClientProxy::sendMUErrorMsg(std::string text)
{
    KivLogger::error(id() + ": " + text);
    KivMessage message(KvlCSCom::MU_SVR_ERROR);
    // The client's id is put in front of the text, as in the log line, so the two can be matched.
    message.addField(KvlCSCom::KIV_MU_SVR_ERROR_TXT, id() + " " + text);
    return sendControlMessage(message.toString(), "multi-user-error", true);
}

// The invitation key is the guest's sign-in credential: these two messages
// are queued without the debug line that would write it to the log.
bool ClientProxy::sendInviteKeyToHostMsg(std::string key)
{
    KivMessage message(KvlCSCom::MU_SVR_CREATE_INVITE);
    message.addField(KvlCSCom::KIV_MU_SVR_CREATE_INVITE_UUID, key);
    return sendControlMessage(message.toString(), "new invite key", false);
}

bool ClientProxy::sendConfirmGuestUserConnect(std::string guestName, std::string inviteKey)
{
    KivMessage message(KvlCSCom::MU_SVR_CONFIRM_INVITE);
    message.addField(KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_NAME, guestName);
    message.addField(KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_UUID, inviteKey);
    return sendControlMessage(message.toString(), "confirmation request", false);
}

bool ClientProxy::sendKBMAccessChangedMessage()
{
    // Read once, so that the value sent and the handling of the note below rest on the same state
    // even if the hub changes the flag meanwhile.
    const bool has = m_hasKBMAccess.load();
    KivMessage message(KvlCSCom::MU_SVR_KBM_CTRL);
    message.addField(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL, static_cast<long long>(has ? 1 : 0));
    {
        // Who has them now, said once with the notice of the loss. A note
        // set for a loss still to come (the holder's own grant may be told
        // just before) waits for it; one of a page that came back and has
        // them meanwhile is stale. Clients that do not know these members
        // skip them.
        std::lock_guard<std::mutex> lock(m_kbmTakenMutex);
        // The name is added only to a notice of loss. When the client has access and a note is
        // waiting, the message carries the value 1 and no name.
        if (!has && !m_kbmTakenBy.empty())
        {
            message.addField("KBMCtrlBy", m_kbmTakenBy);
            if (m_kbmTakenWhileAway)
                message.addField("KBMCtrlAway", 1LL);
        }
        // Three cases: after a loss the note has been told and is cleared; with access and the
        // away mark it is cleared without being told; with access and no away mark it stays for
        // the next loss. The block ends before the message is queued, so the mutex is not held
        // during the send.
        if (!has || m_kbmTakenWhileAway)
        {
            m_kbmTakenBy.clear();
            m_kbmTakenWhileAway = false;
        }
    }
    return sendControlMessage(message.toString(), "control update", true);
}

bool ClientProxy::sendVideoPausedChangedMessage()
{
    KivMessage message(KvlCSCom::MU_SVR_VIDEO_PAUSE);
    // The flag is read when the message is composed, so after two quick changes each notice
    // carries the state of that moment rather than the change that caused it.
    message.addField(KvlCSCom::KIV_SVR_VIDEO_PAUSED, static_cast<long long>(m_videoPaused.load() ? 1 : 0));
    return sendControlMessage(message.toString(), "pause video update", true);
}

bool ClientProxy::sendAudioStatusChangedMessage(ClientAudioStatusChangeEvent* event)
{
    // The event is only read here and not deleted, so it remains with the caller after the message
    // is queued.
    if (event == nullptr)
        return false;
    KivMessage message(KvlCSCom::SVR_AS_STATUS);
    message.addField(KvlCSCom::KIV_SVR_AUDIO_STATUS, static_cast<long long>(event->m_audioStatus));
    message.addField(KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG, event->m_statusText);
    return sendControlMessage(message.toString(), "audio status update", true);
}

bool ClientProxy::sendVideoWSConnected(int display)
{
    KivMessage message(KvlCSCom::SVR_VIDEOWS_CONNECTED);
    if (display >= 0)
        message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(display));
    return sendControlMessage(message.toString(), "srv video ws is connected", true);
}

bool ClientProxy::sendAudioParameterAndWSConnected()
{
    // Loaded once, so the null test and all the reads below use the same session even if the slot
    // changes. The parameters come from the session itself, which means it must exist before the
    // client can be told that its audio socket is connected; without one, false is returned and
    // nothing is sent.
    AudioCaptureSession* session = m_audioSession.load();
    if (session == nullptr)
        return false;
    KivMessage message(KvlCSCom::SVR_AUDIOWS_CONNECTED);
    message.addField(KvlCSCom::KIV_AUDIO_PARAM_OUTPUT_FORMAT, session->getOutputFormat());
    message.addField(KvlCSCom::KIV_AUDIO_PARAM_SAMPLE_RATE, static_cast<long long>(session->getSampleRate()));
    message.addFieldDbl(KvlCSCom::KIV_AUDIO_PARAM_START_DELAY, session->getStartDelay());
    message.addFieldDbl(KvlCSCom::KIV_AUDIO_PARAM_BUFFER_TIME, session->getBufferTime());
    message.addFieldDbl(KvlCSCom::KIV_AUDIO_PARAM_SAMPLERATEDADJUST, session->getSampleRateAdjust());
    message.addField(KvlCSCom::KIV_AUDIO_PARAM_CHANNELS, static_cast<long long>(session->getChannels()));
    message.addField(KvlCSCom::KIV_AUDIO_PARAM_BITSPERSAMPLE,
                     static_cast<long long>(session->getBitsPerSamplePerChannel()));
    message.addFieldDbl(KvlCSCom::KIV_AUDIO_PARAM_THRESHOLD, session->getThreshold());
    message.addField(KvlCSCom::KIV_AUDIO_PARAM_SAMPLES_PER_FRAME,
                     static_cast<long long>(session->getSamplesPerFrame()));
    return sendControlMessage(message.toString(), "svr audio ws is connected", true);
}

} // namespace kiv
