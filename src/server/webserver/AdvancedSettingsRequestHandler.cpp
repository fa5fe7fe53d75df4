/*
 * Answers the advanced-settings API: GET lists the exposed configuration entries as JSON, POST
 * changes one key and saves the file. handleRequest checks the method, then accessRefusal, and
 * only then picks a handler; a POST must also pass requireConfigAdmin and the list of keys that
 * only the file may change. Refusals the user can act on go out with status 200 and a reason,
 * while exceptions from either handler end in the one catch block of handleRequest. The settings
 * themselves live in KivBaseConfig.
 */
#include "AdvancedSettingsRequestHandler.h"

#include "ConfigEntry.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "ListenerSettingsCheck.h"
#include "OSGroupChecks.h"
#include "ServerAPIRequestHandler.h"
#include "ServerConfig.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <map>

namespace kiv {

const std::string AdvancedSettingsRequestHandler::kPasswordMask = "********";

namespace {

const char* const kPath = "/api/advanced-settings";
const uint64_t kLift = KIV_COMP_ADVSET | KIV_COMP_WEBSVR;
const char* const kViewTitle = "Can't view advanced settings.";
const char* const kAccessTitle = "Can't access advanced settings.";
const char* const kChangeTitle = "Can't change advanced settings.";

// Logs and sends the same title and message, so the reason a user reports can be found in the log
// word for word.
void refuse(Poco::Net::HTTPServerResponse& response, const std::string& title, const std::string& message, int level)
{
    compLog(KIV_COMP_ADVSET, level, title + " " + message);
    sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_OK, title, message);
}

} // namespace

// Looks for the exact key first, then for a prefix, and returns the reason as the end of a
// sentence that handlePost begins. Since an empty result means the key is free to change, each new
// entry needs a reason that is not empty.
std::string AdvancedSettingsRequestHandler::fileOnlyReason(const std::string& key)
{
    // What the root server runs or reads as code or credentials, where it
    // writes its log, the folders it writes and reads for remote users, where
    // it sends passwords and the page it sends users to for signing in: a
    // signed-in page must not redirect them.
    static const char* const kCommand = "it goes into a command line the server runs";
    static const char* const kFolder = "it names a folder the server writes or reads for remote users";
    static const std::map<std::string, std::string> kKeys = {
        {"Server.LogFile", "it names the file the server writes its log to"},
        {"Server.Auth.OnSignIn", kCommand},
        {"Server.Auth.TesselAuth.URL", "it names the service passwords are sent to"},
        {"Server.Auth.ExternalSignInPage", "it names the page users are sent to for signing in"},
        {"Server.Audio.Output.Stream.Encoder.Name", "it names a program the server runs"},
        {"Server.Audio.Output.Stream.Encoder.Options", kCommand},
        {"Server.Audio.Output.Stream.Format", kCommand},
        {"Server.Audio.Output.Stream.Device", kCommand},
        {"Server.Video.StreamVideoSource.Program.Options", kCommand},
        {"Server.FileUpload.Directory", kFolder},
        {"Server.FileDownload.Directory", kFolder},
        {"Server.FileDownload.MonitorDirectory", "it decides whether the server watches the download folder"},
        {"openSSL.client.certificateFile", "it names a certificate or key file"},
        {"openSSL.client.privateKeyFile", "it names a certificate or key file"},
        {"openSSL.server.certificateFile", "it names a certificate or key file"},
        {"openSSL.server.privateKeyFile", "it names a certificate or key file"},
        {"openSSL.fips", "it switches the TLS library to its FIPS module, which this machine's library may lack"},
    };
    static const char* const kPrefixes[] = {
        "Server.Video.StreamVideoSource.Encoder.",
        "Server.Video.StreamVideoSource.Input.",
    };
    const auto it = kKeys.find(key);
    if (it != kKeys.end())
        return it->second;
    // Compares as many leading characters as the prefix has, 37 for
    // "Server.Video.StreamVideoSource.Input.", so a new setting under either prefix is covered
    // without an entry of its own. A key shorter than the prefix does not match.
    for (const char* prefix : kPrefixes)
        if (key.compare(0, std::string(prefix).size(), prefix) == 0)
            return kCommand;
    return std::string();
}

bool AdvancedSettingsRequestHandler::isFileOnlyKey(const std::string& key)
{
    return !fileOnlyReason(key).empty();
}

AdvancedSettingsRequestHandler::Refusal
AdvancedSettingsRequestHandler::accessRefusal(Poco::Net::HTTPServerRequest& request)
{
    // Comes before the session checks, so with the tool switched off the answer does not depend on
    // who asks.
    if (!s_advancedSettingsEnabled.get())
        return {kViewTitle, "'Advanced Settings' tool has been disabled in the configuration file.", 3};
    // Without sign-in there is no session to judge, so the empty refusal lets the request through;
    // a POST still has to pass requireConfigAdmin.
    if (!authEnabled())
        return {};
    // The session the router admitted, under whichever cookie name it uses.
    std::shared_ptr<UserSession> session;
    // Zero is the success code. The pointer is tested as well because the code below reads the
    // user name through it.
    if (UserSession::checkSessionCookie(request, session) != 0 || !session)
        return {kViewTitle, "User is not signed in.  Please sign out and log in again.", 4};
    // Asks about the server process, not the user: when it can't update the file, no session could
    // save a change. This message therefore names the folder as well as the group, while the
    // session's own check further down names only the group.
    if (!processCanUpdateConfFile())
    {
        // With no base configuration, or no configDir in it, folder stays empty and the message
        // merely lacks the path.
        KivBaseConfig* config = KivBaseConfig::m_baseConfig.load();
        const std::string folder =
            config != nullptr ? config->m_config.getString("application.configDir", "") : std::string();
        return {kAccessTitle,
                "Verify that user '" + session->m_userName + "' is a member of the '" + kKivWheelGroup +
                    "' group and the group has read, write, and execute permissions to " + folder +
                    ".  Then sign out and sign in again.",
                3};
    }
    if (!session->hasConfigFileAccess())
        return {kAccessTitle,
                "Verify that user '" + session->m_userName + "' is a member of the '" + kKivWheelGroup +
                    "' group, and then sign in again.",
                3};
    return {};
}

void AdvancedSettingsRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                   Poco::Net::HTTPServerResponse& response)
{
    try
    {
        if (!checkHTTPMethod(request, response, {"GET", "POST"}))
            return;
        const Refusal refusal = accessRefusal(request);
        if (!refusal.title.empty())
        {
            refuse(response, refusal.title, refusal.message, refusal.level);
            return;
        }
        // Past checkHTTPMethod the method is GET or POST, so the plain else can only mean POST.
        // Another method added to that list needs its own branch here.
        if (request.getMethod() == "GET")
            handleGet(request, response);
        else
            handlePost(request, response);
    }
    catch (const std::exception& e)
    {
        replyAPIException(request, response, kPath, kLift, e,
                          "Error calling /api/advanced-settings.  An unexpected error occurred.");
    }
}

// Builds one object per exposed entry and files it under the entry's key; "path" carries the
// section.
void AdvancedSettingsRequestHandler::handleGet(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    Poco::JSON::Object::Ptr settings = new Poco::JSON::Object;
    for (ConfigEntry* entry : KivBaseConfig::configEntries())
    {
        if ((entry->m_flags & ConfigEntry::FLAG_EXPOSED) == 0)
            continue;
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        // A value that may not be logged is not listed either. The default is masked along with
        // the value, and the page can post the mask back to leave the secret alone.
        const bool secret = !entry->valueLoggable();
        item->set("path", entry->m_section);
        item->set("value", secret ? kPasswordMask : entry->configValue());
        item->set("defaultValue", secret ? kPasswordMask : entry->defaultValueStr());
        item->set("expertSetting", (entry->m_flags & ConfigEntry::FLAG_EXPERT) != 0);
        item->set("type", entry->configVarType());
        if (entry->isEnumType())
        {
            Poco::JSON::Array::Ptr elements = new Poco::JSON::Array;
            // An enum entry that offers no values still gets "elements", as an empty array, so a
            // reader can rely on the field for enum types.
            ConfigEnumValues values = entry->getEnumValues();
            if (values)
                for (const std::string& value : *values)
                    elements->add(value);
            item->set("elements", elements);
        }
        settings->set(entry->m_key, item);
    }
    Poco::JSON::Object reply;
    reply.set("success", true);
    reply.set("settings", settings);
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, apiReplyText(reply));
}

void AdvancedSettingsRequestHandler::handlePost(Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response)
{
    // Parsing the form consumes the body stream, so it is done once and the result is handed to
    // requireConfigAdmin.
    Poco::Net::HTMLForm form(request, request.stream());
    if (!requireConfigAdmin(request, response, form, kChangeTitle))
        return;
    // A missing field throws and becomes an exception reply in handleRequest, unlike the refusals
    // below. A field that is present but empty passes this test.
    if (!form.has("key"))
        throw Poco::InvalidArgumentException("key is required");
    const std::string key = form.get("key");
    if (!form.has("value"))
        throw Poco::InvalidArgumentException("value is required for key " + key);
    const std::string value = form.get("value");
    // A refused change is the user's answer, not a fault of the server: it
    // comes with status 200 and the reason the log has.
    const std::string fileOnly = fileOnlyReason(key);
    if (!fileOnly.empty())
    {
        refuse(response, kChangeTitle,
               "Config key '" + key + "' can only be changed in the configuration file: " + fileOnly, 3);
        return;
    }
    bool restartRequired = ServerConfig::updateRequiresRestart(key);
    bool newSessionRequired = ServerConfig::updateRequiresNewSession(key);
    ConfigEntry* entry = KivBaseConfig::getConfigEntry(key);
    // For a secret entry, a posted "********" means the page sent back what handleGet listed:
    // nothing is saved, and the reply reports success with both flags false. Saving it would
    // replace the secret with the mask. For an entry that is not secret the same text is an
    // ordinary value, and an unknown key, with entry null, goes on to changeAndSave.
    const bool unchangedSecret = entry != nullptr && !entry->valueLoggable() && value == kPasswordMask;
    if (unchangedSecret)
    {
        restartRequired = false;
        newSessionRequired = false;
    }
    else
    {
        // Only what the server can start with is saved: the listener's
        // settings are tried as the start uses them, the value must be one
        // the file carries exactly, and the file must read back as written.
        // A change that fails any of these is not made at all.
        const Poco::Net::SocketAddress client = request.clientAddress();
        const Poco::Net::SocketAddress local = request.serverAddress();
        // Carries the reason out of changeAndSave when that returns false, and is sent to the user
        // as the message.
        std::string errorText;
        if (!KivBaseConfig::changeAndSave(key, value, errorText, restartRequired, newSessionRequired,
                                          [&] { return listenerChangeRefusal(key, value, client, local); }))
        {
            // Logged as refused by the change itself.
            sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_OK, kChangeTitle, errorText);
            return;
        }
    }
    // Reached after a saved change and after an unchanged secret alike; a refusal has returned
    // before.
    Poco::JSON::Object reply;
    reply.set("success", true);
    reply.set("restartRequired", restartRequired);
    reply.set("newSessionRequired", newSessionRequired);
    const std::string text = apiReplyText(reply);
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, text);
    // The logged text is the reply, which holds the outcome and the two flags but neither the key
    // nor the new value.
    if (compTraceLifted(kLift))
        KivLogger::information(KivCompToken::lookupNames(kLift, true) + ":Updated value " + text);
    else if (KivLogger::traceOn(KivLogger::m_kivPocoLogger))
        KivLogger::trace("Updated value " + text);
}

} // namespace kiv
