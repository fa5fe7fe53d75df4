/*
 * Builds one JSON reply from two sources: the hub's client status text, parsed for user names, and
 * the console user. Both lists are filled before the reply is sent, so an exception from either
 * source leads to an error answer, not a partial list.
 */
#include "UsersRequestHandler.h"

#include "OSSession.h"
#include "ServerAPIRequestHandler.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

namespace {

// Wraps a name as an object, so "anna" becomes {"username":"anna"}.
Poco::JSON::Object::Ptr userEntry(const std::string& name)
{
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    entry->set("username", name);
    return entry;
}

} // namespace

void UsersRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!checkHTTPMethod(request, response, {"GET", "POST"}))
        return;
    try
    {
        Poco::JSON::Array::Ptr service = new Poco::JSON::Array;
        Poco::JSON::Array::Ptr console = new Poco::JSON::Array;
        std::string text;
        // A false result is no error: "service" is then sent as an empty array.
        if (WebHub::get().clientStatusList(text))
        {
            Poco::JSON::Parser parser;
            Poco::JSON::Object::Ptr status = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
            Poco::JSON::Array::Ptr clients = status->getArray("CStatsList");
            // getArray gives null when the key is missing or holds no array. Names are not merged,
            // so a user with two clients is listed twice.
            if (clients)
                for (std::size_t i = 0; i < clients->size(); ++i)
                    service->add(
                        userEntry(clients->getObject(static_cast<unsigned int>(i))->getValue<std::string>("CSName")));
        }
        const std::string consoleUser = OSSession::getConsoleUser();
        // Without a console user the array stays empty, but the key is still sent.
        if (!consoleUser.empty())
            console->add(userEntry(consoleUser));
        Poco::JSON::Object reply;
        reply.set("success", true);
        reply.set("service", service);
        reply.set("console", console);
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, apiReplyText(reply));
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so this handler must come first to keep its
        // detailed message.
        replyAPIExceptionWithMessage(request, response, "/api/users", 0, e,
                                     "Can't fetch list of users.  " + e.displayText());
    }
    catch (const std::exception& e)
    {
        replyAPIExceptionWithMessage(request, response, "/api/users", 0, e, "An unexpected error occurred");
    }
}

} // namespace kiv
