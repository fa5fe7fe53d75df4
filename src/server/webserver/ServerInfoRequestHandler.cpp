/*
 * Answers a query about the running server process with a JSON record taken from g_serverInfo. A
 * request passes a chain of checks, first the method, then protocol version, client version and
 * message type, and the first failure ends it. Refusals go out with HTTP status 200 just like the
 * record, so the asker has to read the body to tell them apart. The record is turned into text
 * before sending starts, which leaves the error path free to send the refusal instead.
 */
#include "ServerInfoRequestHandler.h"

#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KvlCSCom.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <ctime>
#include <exception>
#include <sstream>

namespace kiv {

namespace {

const char* const kRefusal = "{\"success\":false}";

// The C library's ctime form in local time, line feed included.
std::string startTimeText(std::time_t time)
{
    char buffer[32] = {};
    // ctime_r returns null for a time it can't express; the reply then carries an empty start time
    // instead of failing.
    return ctime_r(&time, buffer) != nullptr ? std::string(buffer) : std::string();
}

} // namespace

void ServerInfoRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response)
{
    if (!checkHTTPMethod(request, response, {"GET"}))
        return;
    try
    {
        Poco::Net::HTMLForm form(request);
        int major = 0;
        int minor = 0;
        int patch = 0;
        // The order matters: major is compared with KIV_NET_MAJOR before parseKivVersion reuses
        // major and minor for the client version. The protocol's minor number is parsed but not
        // compared.
        if (!form.has(KvlCSCom::KIV_NET_VERSION) ||
            !KvlCSCom::parseNetVersion(form.get(KvlCSCom::KIV_NET_VERSION), major, minor) ||
            major != KvlCSCom::KIV_NET_MAJOR || !form.has(KvlCSCom::KIV_CLNT_VERSION) ||
            !KvlCSCom::parseKivVersion(form.get(KvlCSCom::KIV_CLNT_VERSION), major, minor, patch) ||
            !form.has(KvlCSCom::KIV_MSG_TYPE))
        {
            sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, kRefusal);
            return;
        }
        const std::string type = form.get(KvlCSCom::KIV_MSG_TYPE);
        // Compared as text, so "01201" is refused although it is the same number.
        if (type != "1201")
        {
            KivLogger::warning("Request not supported '" + type + "'");
            sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, kRefusal);
            return;
        }
        Poco::JSON::Object reply;
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_CONFIGFILE, g_serverInfo.m_configFile);
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_INSTANCE, g_serverInfo.m_instance);
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_LOGDIR, g_serverInfo.m_logDir);
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_OS, g_serverInfo.m_osName);
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_PID, g_serverInfo.m_processId);
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_TIME, startTimeText(g_serverInfo.m_time));
        reply.set(KvlCSCom::KIV_HTTP_SERVERINFO_VERSION, g_serverInfo.m_version);
        std::ostringstream text;
        reply.stringify(text);
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, text.str());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string(e.what()) + " from " + request.clientAddress().toString());
        // An unanswered request would leave the asker waiting for the
        // connection's idle time-out: it gets the refusal instead.
        if (!response.sent())
        {
            try
            {
                sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, kRefusal);
            }
            catch (const std::exception&)
            {
                // The connection is gone.
            }
        }
    }
}

} // namespace kiv
