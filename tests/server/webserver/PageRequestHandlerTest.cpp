/*
 * Checks how files below the web root become HTTP replies: digest checks, content types, filled-in
 * placeholders, caching headers, and the error pages for changed, missing or forbidden files. The
 * first tests call the digest table and the static helpers of PageRequestHandler directly. The
 * integration tests each call pageSettings, make their own copy of the web root, start a server on
 * it and fetch pages over HTTP. The settings are shared by the whole process, so pageSettings has
 * to run first to undo what an earlier test left. Files are changed or removed only in the copy,
 * while the digests stay those of the shipped files.
 */
#include "PageRequestHandler.h"

#include "KivBuildInfo.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "MainPageRequestHandler.h"
#include "Server.h"
#include "ServerFileCache.h"
#include "WebFileDigests.h"
#include "WebHandlerTestSupport.h"
#include "WebServerResponse.h"
#include "WebSocketServer.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::TempDir;
using web_handler_test::HandlerServer;
using web_handler_test::readFile;
using web_handler_test::WebRootCopy;
using web_handler_test::writeFile;

namespace {

// The apostrophe is written as an entity because the tests search the raw HTML, not the text a
// browser shows.
const char* const kModifiedTitle = "Can&#39;t serve page because its contents were modified.";

// Settings of a page request: configuration found, plain HTTP, no prefix,
// web caching on with a known tag, no external sign-in page.
void pageSettings()
{
    config_test::layered();
    s_bConfigurationLoaded.store(true);
    Server::m_useHTTPS.get();
    Server::m_useHTTPS.set(false);
    Server::m_pathPrefix.get();
    Server::m_pathPrefix.setString("");
    s_bWebCachingEnabled.get();
    s_bWebCachingEnabled.set(true);
    s_externalSignInPage.get();
    s_externalSignInPage.setString("");
    // A fixed tag lets the tests write out the expected values: "0badcafe" as the ETag,
    // "?v=0badcafe" on script links and "/0badcafe/" as a leading folder.
    WebSocketServer::m_resourceTag.store("0badcafe");
}

// Every call makes a fresh handler and hands the raw pointer to the caller, so no state passes
// from one handler object to the next.
HandlerServer::Factory pageHandlers()
{
    return [] { return new PageRequestHandler(); };
}

} // namespace

// Recomputes the digest of each named file and compares it with the built-in row. A page edited
// without regenerating the table fails here, before the server would answer it with the
// page-modified error.
TEST(WebFileDigests, TableHoldsTheShippedPagesAndScripts)
{
    // Generated from resources/wwwroot at build time.
    const std::string root = web_handler_test::shippedWebRoot();
    for (const char* name : {"signin.html", "tessel-desk.html", "guest-signin.html", "index.html", "busy-server.html",
                             "no-signin.html", "cookie-utils.js", "kiv-websocket.js"})
    {
        auto row = MD5_HASHES.find(name);
        // ASSERT rather than EXPECT, because the next lines dereference row, which must not be
        // end().
        ASSERT_NE(row, MD5_HASHES.end()) << name;
        EXPECT_EQ(row->second, md5sumFile(root + name)) << name;
        // An MD5 digest has 16 bytes, written as two hex digits each.
        EXPECT_EQ(row->second.size(), 32u);
    }
    // Generated at run time, never a shipped file; style sheets are not listed.
    EXPECT_EQ(MD5_HASHES.count("server-config.js"), 0u);
    EXPECT_EQ(MD5_HASHES.count("signin.css"), 0u);
}

// Two conditions decide whether a digest is compared: the file's immediate folder is named
// wwwroot, and its name is in MD5_HASHES. If either fails, the result is true without looking at
// the content.
TEST(WebFileDigests, ValidateMD5ChecksOnlyListedFilesDirectlyInWwwroot)
{
    TempDir dir;
    const std::string shipped = readFile(web_handler_test::shippedWebRoot() + "signin.html");
    std::string changed = shipped;
    // Flips the lowest bit of one byte, for example 'a' (0x61) to 0x60. The length stays the same,
    // so only the digest can reveal the change.
    changed[changed.size() / 2] ^= 0x01;

    // createDirectories also makes the missing parents, so wwwroot itself comes from this line.
    Poco::File(dir.path() + "/wwwroot/sub").createDirectories();
    Poco::File(dir.path() + "/webroot").createDirectories();
    writeFile(dir.path() + "/wwwroot/signin.html", shipped);
    EXPECT_TRUE(PageRequestHandler::validateMD5(Poco::Path(dir.path() + "/wwwroot/signin.html")));

    writeFile(dir.path() + "/wwwroot/signin.html", changed);
    EXPECT_FALSE(PageRequestHandler::validateMD5(Poco::Path(dir.path() + "/wwwroot/signin.html")));
    // The same changed file is not checked below another folder name or in a subfolder.
    writeFile(dir.path() + "/webroot/signin.html", changed);
    EXPECT_TRUE(PageRequestHandler::validateMD5(Poco::Path(dir.path() + "/webroot/signin.html")));
    writeFile(dir.path() + "/wwwroot/sub/signin.html", changed);
    EXPECT_TRUE(PageRequestHandler::validateMD5(Poco::Path(dir.path() + "/wwwroot/sub/signin.html")));
    // A listed file that is missing fails; an unlisted one passes whatever it holds.
    EXPECT_FALSE(PageRequestHandler::validateMD5(Poco::Path(dir.path() + "/wwwroot/index.html")));
    writeFile(dir.path() + "/wwwroot/extra.css", "anything");
    EXPECT_TRUE(PageRequestHandler::validateMD5(Poco::Path(dir.path() + "/wwwroot/extra.css")));
}

TEST(PageRequestHandler, ContentTypesAndPublicResources)
{
    const std::pair<const char*, const char*> types[] = {
        {"html", "text/html"},        {"htm", "text/html"}, {"ico", "image/x-icon"}, {"jpg", "image/jpeg"},
        {"gif", "image/gif"},         {"png", "image/png"}, {"css", "text/css"},     {"js", "text/javascript"},
        {"wasm", "application/wasm"}, {"svg", "*/*"},       {"HTML", "*/*"},         {"", "*/*"}};
    for (const auto& row : types)
        EXPECT_EQ(PageRequestHandler::contentTypeFor(row.first), row.second) << row.first;

    EXPECT_TRUE(PageRequestHandler::isPublicErrorPageResource(Poco::URI("/favicon.ico")));
    EXPECT_TRUE(PageRequestHandler::isPublicErrorPageResource(Poco::URI("/bootstrap/css/b.css")));
    EXPECT_TRUE(PageRequestHandler::isPublicErrorPageResource(Poco::URI("/docs/index.html")));
    EXPECT_FALSE(PageRequestHandler::isPublicErrorPageResource(Poco::URI("/signin.html")));
}

// A request for "/" is answered with the sign-in page itself, status 200 and no redirect.
TEST(PageHandlerIntegration, BareRootServesTheFilledSignInPage)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());

    const web_test::Reply reply = web_test::get(server.port(), "/");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("id=\"signin-form\""), std::string::npos);
    EXPECT_NE(reply.body.find(">Sign In</button>"), std::string::npos);
    // A placeholder still in the body would mean the handler sent the page without filling in that
    // value.
    for (const char* placeholder : {"XXX_CSRF_TOKEN_XXX", "XXX_SIGNIN_BUTTON_XXX", "XXX_PATH_PREFIX_XXX",
                                    "XXX_RESOURCE_TAG_XXX", "XXX_AUTH_ENABLED_XXX", "XXX_SIGNIN_TITLE_XXX"})
        EXPECT_EQ(reply.body.find(placeholder), std::string::npos) << placeholder;
    // Scripts come from files, each tagged with this reply's nonce.
    EXPECT_NE(reply.body.find("<script nonce='"), std::string::npos);
    // The resource tag is part of the script's address, so a new tag makes browsers fetch the
    // script again instead of using a cached one.
    EXPECT_NE(reply.body.find("cookie-utils.js?v=0badcafe"), std::string::npos);
}

TEST(PageHandlerIntegration, OneChangedByteGivesThePageModifiedReply)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());
    LogCapture capture("debug");

    std::string page = readFile(root.file("signin.html"));
    // Any byte will do, since the digest covers the whole file; a third of the way in simply
    // avoids both ends.
    page[page.size() / 3] ^= 0x01;
    writeFile(root.file("signin.html"), page);

    const web_test::Reply reply = web_test::get(server.port(), "/signin.html");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find(kModifiedTitle), std::string::npos);
    EXPECT_NE(reply.body.find("panel-danger"), std::string::npos);
    EXPECT_TRUE(capture.channel().contains("FileModified error: " + root.file("signin.html") +
                                           ".  Try to restart the server."));
    // The same request for an untouched page is served.
    EXPECT_EQ(web_test::get(server.port(), "/index.html").status, 200);
}

// The digest check comes before the test for existence. busy-server.html is in the table, so its
// absence counts as a failed digest and gives 500. nothing-here.png isn't listed, passes that
// check and ends as a plain 404.
TEST(PageHandlerIntegration, MissingListedFileIsModifiedNotNotFound)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());

    Poco::File(root.file("busy-server.html")).remove();
    EXPECT_EQ(web_test::get(server.port(), "/busy-server.html").status, 500);
    const web_test::Reply missing = web_test::get(server.port(), "/nothing-here.png");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("could not be found."), std::string::npos);
}

TEST(PageHandlerIntegration, FoldersTypesAndDotSegments)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());
    writeFile(root.file("picture.svg"), "<svg xmlns='http://www.w3.org/2000/svg'/>");

    // A folder that exists is refused with 403, neither listed nor reported as missing.
    EXPECT_EQ(web_test::get(server.port(), "/assets/").status, 403);
    const web_test::Reply svg = web_test::get(server.port(), "/picture.svg");
    EXPECT_EQ(svg.status, 200);
    EXPECT_EQ(svg.header("Content-Type"), "*/*");

    // ".." never climbs above the web root.
    const web_test::Reply climb = web_test::get(server.port(), "/../../../../etc/passwd");
    // The surplus ".." segments are dropped at the root, which leaves etc/passwd below the web
    // root, where no such file exists.
    EXPECT_EQ(climb.status, 404);
    const web_test::Reply dots = web_test::get(server.port(), "/assets/../cookie-utils.js");
    EXPECT_EQ(dots.status, 200);
    std::string expected = readFile(root.file("cookie-utils.js"));
    // The path prefix is empty, so the served script is the file with its placeholder cut out. If
    // the placeholder were missing, find would return npos and replace would throw, which fails
    // the test.
    expected.replace(expected.find("XXX_PATH_PREFIX_XXX"), std::strlen("XXX_PATH_PREFIX_XXX"), "");
    EXPECT_EQ(dots.body, expected);
}

TEST(PageHandlerIntegration, CachingHeadersAndEntityTags)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());

    // The leading tag folder isn't part of the file's path: the handler strips it and serves
    // signin.css. Since a new tag means a new address, the reply may be kept for 31536000 seconds,
    // which is 365 days.
    const web_test::Reply tagged = web_test::get(server.port(), "/0badcafe/signin.css");
    EXPECT_EQ(tagged.status, 200);
    EXPECT_EQ(tagged.header("Cache-Control"), "max-age=31536000, private");
    const web_test::Reply plain = web_test::get(server.port(), "/signin.css");
    // Without the tag in its address the same file may be kept for only 3000 seconds, or 50
    // minutes, and carries an ETag to ask again with.
    EXPECT_EQ(plain.header("Cache-Control"), "max-age=3000, private");
    EXPECT_EQ(plain.header("ETag"), "0badcafe");
    const web_test::Reply html = web_test::get(server.port(), "/index.html");
    // Comparing find with 0 requires the header to start with "no-cache"; more directives may
    // follow.
    EXPECT_EQ(html.header("Cache-Control").find("no-cache"), 0u);

    const web_test::Reply again = web_test::get(server.port(), "/signin.css", {{"If-None-Match", "0badcafe"}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // HTML pages never answer 304.
    EXPECT_EQ(web_test::get(server.port(), "/index.html", {{"If-None-Match", "0badcafe"}}).status, 200);

    // With caching off there is no tag, and an empty If-None-Match is no match.
    s_bWebCachingEnabled.set(false);
    const web_test::Reply uncached = web_test::get(server.port(), "/signin.css", {{"If-None-Match", ""}});
    EXPECT_EQ(uncached.status, 200);
    EXPECT_FALSE(uncached.has("ETag"));
    EXPECT_EQ(uncached.header("Cache-Control").find("no-cache"), 0u);
}

TEST(PageHandlerIntegration, ServerConfigScriptOnlyAtItsCachedPath)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());
    LogCapture capture("debug");

    // Not generated: an error page, and the process goes on.
    const web_test::Reply missing = web_test::get(server.port(), "/server-config.js");
    // Files are looked up in the cache by full path. At the web root a missing script is a server
    // error, while the same name in another folder is an ordinary 404.
    EXPECT_EQ(missing.status, 500);
    EXPECT_TRUE(capture.channel().contains("Server config error: Server generated config file not found"));
    // Any other folder: not found, however often it is asked for.
    EXPECT_EQ(web_test::get(server.port(), "/assets/server-config.js").status, 404);
    EXPECT_EQ(web_test::get(server.port(), "/x/y/server-config.js").status, 404);

    static const char kScript[] = "var serverPort = 4443;\n";
    // ServerFileCache::add takes a pointer to non-const bytes, so the literal is copied into a
    // string that may be written to.
    std::string script = kScript;
    // The key is the full path below the copied web root, not the request path. No such file is
    // written to disk, so the replies below can only come from the cache.
    ServerFileCache::add(root.file("server-config.js"), reinterpret_cast<unsigned char*>(&script[0]),
                         static_cast<unsigned>(script.size()));
    const web_test::Reply cached = web_test::get(server.port(), "/server-config.js");
    EXPECT_EQ(cached.status, 200);
    EXPECT_EQ(cached.body, kScript);
    EXPECT_EQ(cached.header("Content-Type"), "text/javascript");
    // This script's ETag is the digest of its content and not the resource tag, so a script with
    // other settings gets another ETag even while the tag stays the same.
    EXPECT_EQ(cached.header("ETag"), md5sumString(kScript));
    EXPECT_EQ(web_test::get(server.port(), "/server-config.js", {{"If-None-Match", md5sumString(kScript)}}).status,
              304);
}

TEST(PageHandlerIntegration, MissingConfigurationLeavesOnlyPublicResources)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());
    s_bConfigurationLoaded.store(false);

    const web_test::Reply page = web_test::get(server.port(), "/signin.html");
    EXPECT_EQ(page.status, 500);
    EXPECT_NE(page.body.find("tessel-desk-bin.xml"), std::string::npos);
    // favicon.ico is one of the resources isPublicErrorPageResource accepts, so it is served even
    // without a configuration, while the sign-in page is not.
    EXPECT_EQ(web_test::get(server.port(), "/favicon.ico").status, 200);
    s_bConfigurationLoaded.store(true);
}

TEST(PageHandlerIntegration, ExternalSignInPageReplacesTheSignInPage)
{
    pageSettings();
    WebRootCopy root;
    HandlerServer server(pageHandlers());

    // no-signin.html is shipped and listed in the digest table, so a missing file would give 500.
    // The 404 therefore comes from the empty s_externalSignInPage setting.
    EXPECT_EQ(web_test::get(server.port(), "/no-signin.html").status, 404);
    s_externalSignInPage.setString("https://sso.example.test/login");
    const web_test::Reply page = web_test::get(server.port(), "/signin.html");
    // The browser gets a page to read, not a redirect to the external address.
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Sign in elsewhere"), std::string::npos);
    s_externalSignInPage.setString("");
}

TEST(PageHandlerIntegration, MainPageHandlerSendsSignedInBrowsersOn)
{
    pageSettings();
    WebRootCopy root;
    // This server runs MainPageRequestHandler instead of the factory the other tests share, so
    // /signin.html takes a different path here.
    HandlerServer server([] { return new MainPageRequestHandler(); });

    s_webAuthenticationEnabled.get();
    s_webAuthenticationEnabled.set(false);
    const web_test::Reply open = web_test::get(server.port(), "/signin.html");
    EXPECT_EQ(open.status, 302);
    // The address is relative, so the browser resolves it against the folder of the page it asked
    // for.
    EXPECT_EQ(open.header("Location"), "tessel-desk.html");

    s_webAuthenticationEnabled.set(true);
    // With authentication on and no session cookie sent, the same request is refused instead of
    // being sent on to the desktop page.
    EXPECT_EQ(web_test::get(server.port(), "/signin.html").status, 403);
}
