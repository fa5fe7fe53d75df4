/*
 * Checks the error pages in two ways: by calling getErrorPageHTML directly, and by fetching them
 * over HTTP from small servers that hand out one kind of handler each. A direct call returns the
 * page with the path prefix placeholder still in it, while a served page has the configured prefix
 * in its place. The tests that use a server call pageSettings first and keep a WebRootCopy for as
 * long as the servers run. Titles and messages given by the caller must come out escaped on both
 * ways.
 */
#include "ErrorPageRequestHandler.h"

#include "ForbiddenHandler.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "MethodNotAllowedHandler.h"
#include "NotFoundHandler.h"
#include "PageModifiedHandler.h"
#include "Server.h"
#include "WebHandlerTestSupport.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

using namespace kiv;
using Poco::Net::HTTPResponse;
using web_handler_test::HandlerServer;
using web_handler_test::WebRootCopy;

namespace {

// Settings for the tests that fetch pages: HTTPS is off because they fetch over plain HTTP, and
// the prefix is a visible word so that a filled placeholder can be told from one that was merely
// removed.
void pageSettings()
{
    config_test::layered();
    Server::m_useHTTPS.get();
    Server::m_useHTTPS.set(false);
    Server::m_pathPrefix.get();
    Server::m_pathPrefix.setString("/prefix");
}

} // namespace

TEST(ErrorPages, TemplateTitlesAndStyles)
{
    const std::string notFound = ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTP_NOT_FOUND);
    EXPECT_NE(notFound.find("<title>HTTP 404 - Not Found</title>"), std::string::npos);
    EXPECT_NE(notFound.find("The request failed because a resource associated with the request could not be "
                            "found."),
              std::string::npos);
    EXPECT_NE(notFound.find("class='panel panel-warning'"), std::string::npos);
    // Called directly, the template keeps its placeholder; the prefix is put in when a handler
    // sends the page.
    EXPECT_NE(notFound.find("<a href='XXX_PATH_PREFIX_XXX/tessel-desk.html'>"), std::string::npos);
    EXPECT_NE(notFound.find("Tessel Desk        </a>"), std::string::npos);
    EXPECT_NE(notFound.find("> Server 14.0.0</p></body></html>"), std::string::npos);
    // The closing tags must be the very end of the page: their last position has to be the page's
    // size less their own length.
    EXPECT_EQ(notFound.rfind("</p></body></html>"), notFound.size() - std::string("</p></body></html>").size());

    const std::string internal = ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_NE(internal.find("class='panel panel-danger'"), std::string::npos);

    // A status outside the table gets "HTTP <n> <reason>".
    const std::string reason = HTTPResponse::getReasonForStatus(HTTPResponse::HTTP_CONFLICT);
    EXPECT_EQ(ErrorPageRequestHandler::getMessageForStatus(HTTPResponse::HTTP_CONFLICT), "HTTP 409 " + reason);
    EXPECT_EQ(ErrorPageRequestHandler::getMessageForStatus(HTTPResponse::HTTP_UNAUTHORIZED),
              "The user is not authorized to make the request.");
    EXPECT_EQ(ErrorPageRequestHandler::getMessageForStatus(HTTPResponse::HTTP_METHOD_NOT_ALLOWED),
              "The HTTP method associated with the request is not supported.");
}

TEST(ErrorPages, TitleAndMessageAreEscaped)
{
    const std::string page = ErrorPageRequestHandler::getErrorPageHTML(
        HTTPResponse::HTTP_BAD_REQUEST, "<script>alert('t')</script>", "a & b <img src=x onerror=alert(1)>");
    // The search is for the bare start of the tag, so the template itself may not hold a script
    // element either.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("a &amp; b &lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST(ErrorPagesIntegration, HandlersAnswerWithTheirPages)
{
    pageSettings();
    WebRootCopy root;

    HandlerServer notFound([] { return new NotFoundHandler(HTTPResponse::HTTP_NOT_FOUND, ""); });
    const web_test::Reply missing = web_test::get(notFound.port(), "/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("could not be found."), std::string::npos);
    // The prefix placeholder is filled on the way out.
    EXPECT_NE(missing.body.find("<a href='/prefix/tessel-desk.html'>"), std::string::npos);
    EXPECT_EQ(missing.body.find("XXX_PATH_PREFIX_XXX"), std::string::npos);

    // One text and no message: the text comes out escaped, and the message paragraph is there but
    // blank.
    HandlerServer titled([] { return new ErrorPageRequestHandler(HTTPResponse::HTTP_BAD_REQUEST, "<b>Own</b>"); });
    const web_test::Reply own = web_test::get(titled.port(), "/");
    EXPECT_EQ(own.status, 400);
    EXPECT_NE(own.body.find("&lt;b&gt;Own&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(own.body.find("<p class='h4 text-left'>              </p>"), std::string::npos);

    HandlerServer notAllowed([] { return new MethodNotAllowedHandler(HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "", ""); });
    const web_test::Reply refused = web_test::get(notAllowed.port(), "/");
    EXPECT_EQ(refused.status, 405);
    // Presence and value are checked apart, since an Allow header with an empty value still has to
    // be sent.
    EXPECT_TRUE(refused.has("Allow"));
    EXPECT_EQ(refused.header("Allow"), "");

    // The last argument is the sign-in flag. With false the reply is the ordinary error page with
    // the caller's message; with true, as in the next test, the sign-in page takes its place.
    HandlerServer denied(
        [] { return new ForbiddenHandler(HTTPResponse::HTTP_FORBIDDEN, "", "Client access denied <x>", false); });
    const web_test::Reply forbidden = web_test::get(denied.port(), "/");
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_NE(forbidden.body.find("The request is forbidden and cannot be completed."), std::string::npos);
    EXPECT_NE(forbidden.body.find("Client access denied &lt;x&gt;"), std::string::npos);
}

TEST(ErrorPagesIntegration, ForbiddenWithSignInFlagShowsTheSignInPageUnlessModified)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer signIn([] { return new ForbiddenHandler(HTTPResponse::HTTP_FORBIDDEN, "", "", true); });

    const web_test::Reply page = web_test::get(signIn.port(), "/tessel-desk.html");
    // The sign-in page goes out with status 403, not 200, so a client can still see that the
    // request itself was refused.
    EXPECT_EQ(page.status, 403);
    EXPECT_NE(page.body.find("id=\"signin-form\""), std::string::npos);
    EXPECT_NE(page.body.find(">Sign In</button>"), std::string::npos);

    std::string text = web_handler_test::readFile(root.file("signin.html"));
    // A single added space is enough to count as a modification. The same server answered with the
    // page just before, so the contents are checked when a request is served and not just once at
    // the start.
    text += " ";
    web_handler_test::writeFile(root.file("signin.html"), text);
    const web_test::Reply modified = web_test::get(signIn.port(), "/tessel-desk.html");
    EXPECT_EQ(modified.status, 500);
    EXPECT_NE(modified.body.find("Can&#39;t serve page because its contents were modified."), std::string::npos);
    EXPECT_NE(modified.body.find("If Tessel Desk was recently updated, ask your system administrator"),
              std::string::npos);
}
