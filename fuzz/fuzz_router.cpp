// Request paths and query strings through the web server's router: the path
// prefix and resource-tag rewriting, the sign-in and page checks, the
// same-origin test, and the handler the router picks, which then answers
// the request when it is one that only reads (pages, tickets, redirects,
// refusals, server facts). Input: "METHOD URI", header lines, an empty line.
// A first character '!' turns a path prefix on.

#include "FuzzRequest.h"
#include "FuzzSupport.h"

#include "ErrorPageRequestHandler.h"
#include "ForbiddenHandler.h"
#include "MainPageRequestHandler.h"
#include "MethodNotAllowedHandler.h"
#include "NotFoundHandler.h"
#include "PageModifiedHandler.h"
#include "PageRequestHandler.h"
#include "RedirectHandler.h"
#include "RequestHandlerFactory.h"
#include "ResourceTicket.h"
#include "ResourceTicketRequestHandler.h"
#include "Server.h"
#include "ServerInfoRequestHandler.h"
#include "ServerWebHub.h"
#include "TesselAuthException.h"
#include "UserSession.h"
#include "WebRequestChecks.h"

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

using namespace kiv;

namespace {

std::string s_sessionCookie;

/// Handlers whose answer reads state and files but changes nothing lasting.
bool readsOnly(Poco::Net::HTTPRequestHandler* handler)
{
    return dynamic_cast<PageRequestHandler*>(handler) != nullptr ||
           dynamic_cast<ResourceTicketRequestHandler*>(handler) != nullptr ||
           dynamic_cast<ServerInfoRequestHandler*>(handler) != nullptr ||
           dynamic_cast<RedirectHandler*>(handler) != nullptr || dynamic_cast<NotFoundHandler*>(handler) != nullptr ||
           dynamic_cast<ForbiddenHandler*>(handler) != nullptr ||
           dynamic_cast<MethodNotAllowedHandler*>(handler) != nullptr ||
           dynamic_cast<ErrorPageRequestHandler*>(handler) != nullptr ||
           dynamic_cast<PageModifiedHandler*>(handler) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    ServerWebHub::install();
    Server::m_pathPrefix.get();
    // One signed-in browser, whose cookie the seeds name as {SESSION}.
    s_sessionCookie = fuzz::signedInCookie("alice");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool prefixed = size > 0 && data[0] == '!';
    Server::m_pathPrefix.set(prefixed ? "/tessel" : "");
    const fuzz::RequestText text =
        fuzz::readRequest(data + (prefixed ? 1 : 0), size - (prefixed ? 1 : 0), {{"{SESSION}", s_sessionCookie}});

    // The rewriting helpers raise Poco::SyntaxException for a request line
    // that is no URI; the router answers such a request with 400.
    fuzz::quietly([&] {
        std::string rewritten = text.uri;
        stripPathPrefix(rewritten);
        stripResourceTag(rewritten);
        const Poco::URI uri(rewritten);
        isAuthRequired(uri);
        isMainPage(uri);
        isSignInPage(uri);
        PageRequestHandler::isPublicErrorPageResource(uri);
    });
    isEnabledHTTPMethod(text.method);

    std::unique_ptr<web_test::FakeServerRequest> request;
    try
    {
        request = fuzz::makeRequest(text);
    }
    catch (const std::exception&)
    {
        // POCO refuses the request line itself; no server would route it.
        return 0;
    }
    fuzz::quietly([&] { isSameOrigin(*request); });
    fuzz::quietly([&] {
        std::string absolute;
        getAbsoluteURI(*request, "Origin", absolute);
    });

    RequestHandlerFactory factory;
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
    try
    {
        handler.reset(factory.createRequestHandler(*request));
    }
    catch (const TesselAuthException&)
    {
        // The session inconsistencies the router reports as a server error.
        return 0;
    }
    catch (const Poco::SyntaxException& e)
    {
        // A target that is no URI must come back as a 400 handler.
        std::fprintf(stderr, "router raised a syntax error: %s\n", e.displayText().c_str());
        std::abort();
    }
    catch (const std::exception&)
    {
        return 0;
    }
    if (handler && readsOnly(handler.get()))
    {
        web_test::FakeServerResponse response;
        try
        {
            handler->handleRequest(*request, response);
        }
        catch (const std::exception&)
        {
            // The HTTP server answers an escaped exception with 500.
        }
    }
    // Tickets handed out above would pile up; they expire at once here.
    sweepResourceTickets(Poco::Timestamp() + Poco::Timespan(3600, 0));
    return 0;
}
