#include "ServiceRestartRequestHandler.h"

#include "KivCompToken.h"
#include "ServerAPIRequestHandler.h"
#include "WebHub.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"
#include "WebSocketServer.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timer.h>

namespace kiv {

namespace {

// The user-message code clients are disconnected with ("SessionReset").
const int kSessionResetCode = 115;
const long kShutdownDelayMS = 2000;

} // namespace

void ShutdownTimer::onTimer(Poco::Timer&)
{
    WebHub::get().endForRestart(kSessionResetCode);
}

void ServiceRestartRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response)
{
    try
    {
        if (!checkHTTPMethod(request, response, {"POST"}))
            return;
        Poco::Net::HTMLForm form(request, request.stream());
        if (!requireConfigAdmin(request, response, form, "Can't restart the service."))
            return;
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, "{\"success\":true}");
        // From here on the server is ending: every request gets "try again"
        // (503 with Retry-After), and none starts what the end would cut off.
        WebSocketServer::disableAccess();
        // Never deleted: the process ends through them.
        ShutdownTimer* target = new ShutdownTimer;
        Poco::Timer* timer = new Poco::Timer(kShutdownDelayMS, 0);
        timer->start(Poco::TimerCallback<ShutdownTimer>(*target, &ShutdownTimer::onTimer));
    }
    catch (const std::exception& e)
    {
        replyAPIException(request, response, "/api/service/restart", KIV_COMP_ADVSET | KIV_COMP_WEBSVR, e,
                          "Error calling /api/service/restart.  An unexpected error occurred.");
    }
}

} // namespace kiv
