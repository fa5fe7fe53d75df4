/*
 * Pins down the replies the web server sends: cache and security headers, the
 * Content-Security-Policy with its nonce, filled placeholders, escaping, gzip and redirects. Many
 * tests start a loopback server whose handler calls one send function, then compare the fetched
 * headers and body with exact texts. HeaderTexts uses fake request and response objects instead,
 * because the HTTP client trims header values. Pages come from strings or from files in the
 * fixture's own web root, and readHTML is also called directly. The settings are shared, so a
 * change made in a test reaches a server that is already running.
 */
#include "WebServerResponse.h"

#include "CSRFTokens.h"
#include "FakeServerExchange.h"
#include "FileModifiedException.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "WebSocketServer.h"
#include "WebTestHelpers.h"

#include <Poco/File.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>
#include <Poco/RegularExpression.h>
#include <Poco/StringTokenizer.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace kiv;
using tessel_test::TempDir;
using tessel_test::TestHttpServer;
using web_test::Reply;

namespace {

// Expected when the handler has set no Cache-Control of its own.
const char* const kNoCache = "no-cache, no-store, must-revalidate, max-age=0, s-maxage=0";
// Begins with the semicolon that closes connect-src, whose hosts differ from test to test. It ends
// with a blank, which is lost when the reply passes through the HTTP client.
const char* const kPolicyTail = "; img-src 'self' data:; font-src 'self'; object-src 'none'; form-action 'self'; "
                                "base-uri 'self'; frame-ancestors 'self'; ";

// Settings these tests change, put back afterwards.
class ResponseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        // Replies that are given a page by name, such as the redirect, look for it in this folder.
        web_test::setWebRoot(m_root.path());
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setText(Server::m_pathPrefix, "");
        web_test::setValue(s_bWebCachingEnabled, true);
        // A fixed tag, so the expected bodies can spell out what replaces XXX_RESOURCE_TAG_XXX.
        WebSocketServer::m_resourceTag.store("0badcafe");
    }
    // Leaves HTTPS on, the opposite of SetUp, so a test that needs it on has to switch it on
    // itself.
    void TearDown() override
    {
        web_test::setValue(Server::m_useHTTPS, true);
        web_test::setText(Server::m_pathPrefix, "");
        web_test::setValue(s_bWebCachingEnabled, true);
    }

    // Built together with the fixture and so before SetUp, which needs its path.
    TempDir m_root;
};

// Gives an empty string when the policy has no nonce, so callers that build on the value check for
// that first.
std::string nonceOf(const std::string& policy)
{
    Poco::RegularExpression pattern("'nonce-([A-Za-z0-9+/=]+)'");
    std::vector<std::string> captures;
    // split() counts the whole match and the group, so a hit gives 2 and the nonce is at index 1.
    if (pattern.split(policy, 0, captures) < 2)
        return "";
    return captures[1];
}

// Sends the page from a server that lives for one call. The port can differ between calls, so a
// test that compares the hosts in the policy passes its own Host header.
Reply htmlReply(const std::string& page, std::vector<std::pair<std::string, std::string>> headers = {})
{
    TestHttpServer server([page](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, page);
    });
    return web_test::get(server.port(), "/page.html", std::move(headers));
}

} // namespace

TEST_F(ResponseTest, DefaultHeadersOverPlainHttp)
{
    TestHttpServer server([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        if (request.getURI() == "/cached")
            response.set("Cache-Control", "max-age=3000, private");
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, "{\"a\": 1}");
    });
    const Reply plain = web_test::get(server.port(), "/plain");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Cache-Control"), kNoCache);
    EXPECT_EQ(plain.header("Pragma"), "no-cache");
    EXPECT_EQ(plain.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(plain.header("X-XSS-Protection"), "0");
    EXPECT_EQ(plain.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(plain.header("Referrer-Policy"), "strict-origin");
    // Goes with the HTTPS setting, which SetUp turned off.
    EXPECT_FALSE(plain.has("Strict-Transport-Security"));
    // The client's parser drops the policy's final blank; HeaderTexts checks it.
    EXPECT_EQ(plain.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self'; "
              "img-src 'self' data:; "
              "font-src 'self'; object-src 'none'; form-action 'self'; base-uri 'self'; frame-ancestors 'self';");
    EXPECT_EQ(plain.header("Content-Type"), "application/json");
    // The body has eight bytes once the C++ escapes are taken away.
    EXPECT_EQ(plain.header("Content-Length"), "8");
    EXPECT_EQ(plain.body, "{\"a\": 1}");

    const Reply cached = web_test::get(server.port(), "/cached");
    EXPECT_EQ(cached.header("Cache-Control"), "max-age=3000, private");
    EXPECT_FALSE(cached.has("Pragma"));
}

TEST_F(ResponseTest, HttpsAddsTransportSecurityAndUpgrade)
{
    web_test::setValue(Server::m_useHTTPS, true);
    // The forwarded host beats Host, so desk.example:8443 gets into the policy and ignored:1 does
    // not. This server speaks plain HTTP: the headers follow the setting, not the connection.
    const Reply reply = htmlReply("<p>x</p>", {{"X-Forwarded-Host", "desk.example:8443"}, {"Host", "ignored:1"}});
    EXPECT_EQ(reply.header("Strict-Transport-Security"), "max-age=31536000");
    const std::string policy = reply.header("Content-Security-Policy");
    const std::string nonce = nonceOf(policy);
    // Stops here if there is no nonce, as the expected policy below is built from it.
    ASSERT_EQ(nonce.size(), 44u);
    EXPECT_EQ(policy, "default-src 'none'; script-src 'self' 'nonce-" + nonce +
                          "' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self' ws://127.0.0.1:* "
                          "wss://desk.example:8443" +
                          kPolicyTail + "upgrade-insecure-requests;");
}

TEST_F(ResponseTest, HeaderTexts)
{
    web_test::setValue(Server::m_useHTTPS, true);
    // The fake hands back header values as they were set, so the blank after the last semicolon
    // can be checked.
    web_test::FakeServerResponse secure;
    // Gets no request, so this policy has neither a nonce nor a WebSocket host.
    // sendHTMLServerResponse adds both, as the second half of the test shows.
    setDefaultHeaders(secure);
    EXPECT_EQ(secure.get("Content-Security-Policy"),
              "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self'; "
              "img-src 'self' data:; "
              "font-src 'self'; object-src 'none'; form-action 'self'; base-uri 'self'; frame-ancestors 'self'; "
              "upgrade-insecure-requests; ");
    EXPECT_EQ(secure.get("Strict-Transport-Security"), "max-age=31536000");

    web_test::setValue(Server::m_useHTTPS, false);
    web_test::FakeServerRequest request("GET", "/", {{"Host", "h:1"}});
    web_test::FakeServerResponse page;
    sendHTMLServerResponse(request, page, Poco::Net::HTTPResponse::HTTP_OK, "x");
    const std::string nonce = nonceOf(page.get("Content-Security-Policy"));
    EXPECT_EQ(page.get("Content-Security-Policy"),
              "default-src 'none'; script-src 'self' 'nonce-" + nonce +
                  "' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://h:1" + kPolicyTail);
    EXPECT_FALSE(page.has("Strict-Transport-Security"));
    EXPECT_EQ(page.body(), htmlIdentificationComment() + "x");
}

TEST_F(ResponseTest, HtmlPolicyNamesTheHostAndOneNoncePerReply)
{
    // Has script and style tags with and without attributes. The nonce goes right behind the tag
    // name, so script src='a.js' becomes script nonce='N' src='a.js'. The upper-case SCRIPT stays
    // as it is: a page has to write these tags in lower case to get a nonce.
    const std::string page = "<html><head><script src='a.js'></script><script>go()</script>"
                             "<style>p{}</style><style media='x'></style><SCRIPT src='b.js'></SCRIPT></head></html>";
    // A fixed Host, because each call runs a server of its own and the check on connect-src names
    // the host.
    const Reply first = htmlReply(page, {{"Host", "127.0.0.1:8080"}});
    const Reply second = htmlReply(page, {{"Host", "127.0.0.1:8080"}});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
    // An HTML reply announces no length, unlike the JSON reply in DefaultHeadersOverPlainHttp.
    EXPECT_FALSE(first.has("Content-Length"));
    const std::string nonce = nonceOf(first.header("Content-Security-Policy"));
    ASSERT_FALSE(nonce.empty());
    // A nonce protects a page as long as it can't be known beforehand. If replies shared one,
    // script text planted in a later page could carry the value seen in an earlier one.
    EXPECT_NE(nonce, nonceOf(second.header("Content-Security-Policy")));
    EXPECT_NE(first.header("Content-Security-Policy").find("connect-src 'self' ws://127.0.0.1:* ws://127.0.0.1:8080;"),
              std::string::npos);
    EXPECT_EQ(first.body, htmlIdentificationComment() + "<html><head><script nonce='" + nonce +
                              "' src='a.js'></script><script nonce='" + nonce + "'>go()</script><style nonce='" +
                              nonce + "'>p{}</style><style nonce='" + nonce +
                              "' media='x'></style><SCRIPT src='b.js'></SCRIPT></head></html>");
    // The expected bodies take the id from the function, so just its form is checked here: a UUID
    // with upper-case digits.
    EXPECT_TRUE(
        Poco::RegularExpression("^<!-- MY_UUID=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} -->$")
            .match(htmlIdentificationComment()));
}

TEST_F(ResponseTest, PolicyWithoutHostListsOnlyLoopback)
{
    TestHttpServer server([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        // The client adds a Host header by itself, so the handler removes it to get a request
        // without one.
        request.erase("Host");
        sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, "x");
    });
    const Reply reply = web_test::get(server.port(), "/");
    EXPECT_NE(reply.header("Content-Security-Policy").find("connect-src 'self' ws://127.0.0.1:*; img-src"),
              std::string::npos)
        << reply.header("Content-Security-Policy");
}

TEST_F(ResponseTest, PlaceholdersFilledAndOutsideTextEscaped)
{
    web_test::setText(Server::m_pathPrefix, "/desk");
    const std::string page = "<a href='XXX_PATH_PREFIX_XXX/x'>XXX_RESOURCE_TAG_XXX</a><i>XXX_CSRF_TOKEN_XXX</i>"
                             "<b>USER_TEXT</b><script src='s.js'></script>";
    TestHttpServer server([page](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        // The map brings in text from outside the page. Its values are escaped, so the script in
        // it appears as plain text and gets no nonce, while the page's own script tag does.
        sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, page,
                               {{"USER_TEXT", "<script>alert('x')</script> & more"}});
    });
    const Reply first = web_test::get(server.port(), "/");
    const Reply second = web_test::get(server.port(), "/");
    const std::string nonce = nonceOf(first.header("Content-Security-Policy"));
    // The unfilled placeholder would fit this pattern too. The comparison of both tokens and
    // isValidCSRFToken below rule that out.
    Poco::RegularExpression pattern("<i>([A-Za-z0-9_-]+)</i>");
    std::vector<std::string> tokens1, tokens2;
    // The two captures are the whole match and the token. ASSERT, because index 1 is read
    // afterwards.
    ASSERT_EQ(pattern.split(first.body, 0, tokens1), 2) << first.body;
    ASSERT_EQ(pattern.split(second.body, 0, tokens2), 2);
    EXPECT_NE(tokens1[1], tokens2[1]) << "a visitor without a session gets a fresh token per page";
    EXPECT_TRUE(isValidCSRFToken(tokens1[1]));
    EXPECT_EQ(first.body, htmlIdentificationComment() + "<a href='/desk/x'>0badcafe</a><i>" + tokens1[1] +
                              "</i><b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more</b><script nonce='" +
                              nonce + "' src='s.js'></script>");

    // Works on the running server. With caching off the tag placeholder is replaced by nothing, so
    // the link has no text.
    web_test::setValue(s_bWebCachingEnabled, false);
    const Reply uncached = web_test::get(server.port(), "/");
    EXPECT_NE(uncached.body.find("<a href='/desk/x'></a>"), std::string::npos) << uncached.body;
}

TEST_F(ResponseTest, HtmlCompressedFrom2048Bytes)
{
    // The limit counts the comment put in front of the page, so the page is shortened by that
    // size. The comment has 53 characters, so pages of 1994 and 1995 letters give bodies of 2047
    // and 2048 bytes.
    const std::size_t comment = htmlIdentificationComment().size();
    for (const std::size_t total : {std::size_t(2047), std::size_t(2048)})
    {
        const std::string page(total - comment, 'a');
        const Reply reply = htmlReply(page, {{"Accept-Encoding", "gzip, deflate"}});
        EXPECT_EQ(reply.has("Content-Encoding"), total >= 2048) << total;
        // The helper has unpacked the body already, so the same comparison holds with and without
        // gzip.
        EXPECT_EQ(reply.body, htmlIdentificationComment() + page);
    }
    // 5000 bytes are well over the limit, so the spelling of the encoding name alone decides.
    const Reply noGzip = htmlReply(std::string(5000, 'b'), {{"Accept-Encoding", "GZIP"}});
    EXPECT_FALSE(noGzip.has("Content-Encoding")) << "the test is case-sensitive";
}

TEST_F(ResponseTest, FileRepliesCompressTextTypesOnly)
{
    // The first two files lie on either side of the 2048-byte limit, the third is far over it but
    // an image, and the fourth has a placeholder to fill.
    const std::string css = m_root.write("a.css", std::string(2048, 'c'));
    const std::string small = m_root.write("b.css", std::string(2047, 'c'));
    const std::string png = m_root.write("c.png", std::string(5000, 'p'));
    const std::string js = m_root.write("d.js", "var p='XXX_PATH_PREFIX_XXX/ws';");
    web_test::setText(Server::m_pathPrefix, "/desk");
    // Captures by reference: the path strings are declared before the server, so they are
    // destroyed after it.
    TestHttpServer server([&](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        const std::string uri = request.getURI();
        if (uri == "/a.css")
            sendFileServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, Poco::Path(css), "text/css");
        else if (uri == "/b.css")
            sendFileServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, Poco::Path(small), "text/css");
        else if (uri == "/c.png")
            sendFileServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, Poco::Path(png), "image/png");
        else
            sendFileServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, Poco::Path(js),
                                   "text/javascript");
    });
    const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
    const Reply a = web_test::get(server.port(), "/a.css", gzip);
    EXPECT_EQ(a.header("Content-Encoding"), "gzip");
    // No identification comment stands in front of a stylesheet, so here the limit applies to the
    // size of the file alone.
    EXPECT_EQ(a.body, std::string(2048, 'c'));
    EXPECT_EQ(a.header("Content-Type"), "text/css");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(web_test::get(server.port(), "/b.css", gzip).has("Content-Encoding"));
    const Reply c = web_test::get(server.port(), "/c.png", gzip);
    EXPECT_FALSE(c.has("Content-Encoding"));
    EXPECT_EQ(c.body.size(), 5000u);
    // Scripts get their placeholders filled on the way out too, here with the prefix /desk.
    EXPECT_EQ(web_test::get(server.port(), "/d.js").body, "var p='/desk/ws';");
}

TEST_F(ResponseTest, RedirectPageForGetAndJsonForOtherMethods)
{
    m_root.write("no-signin.html", "<p>No sign-in XXX_PATH_PREFIX_XXX</p>");
    TestHttpServer server([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        // The page is given by name and read from the web root set in SetUp. The status passed
        // here shows up in the GET reply but not in the POST reply.
        sendRedirectHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "no-signin.html");
    });
    const Reply page = web_test::get(server.port(), "/tessel-desk.html");
    EXPECT_EQ(page.status, 403);
    // The prefix is empty in this test, so the placeholder vanishes and the blank before it
    // remains.
    EXPECT_EQ(page.body, htmlIdentificationComment() + "<p>No sign-in </p>");

    web_test::Request post;
    post.method = "POST";
    post.uri = "/tessel-desk.html";
    // For a POST the status becomes 307 instead of the 403 passed in, and the page is named in the
    // JSON for the caller to open.
    const Reply json = web_test::fetch(server.port(), post);
    EXPECT_EQ(json.status, 307);
    EXPECT_EQ(json.body,
              "{\"success\": false, \"errMsg\": \"Resource not available\", \"redirect\": \"no-signin.html\"}");
}

TEST_F(ResponseTest, SignInPagePlaceholders)
{
    // The bars keep neighbouring values apart, so an empty external sign-in page shows up as two
    // bars in a row.
    const std::string signin = m_root.write(
        "signin.html", "<title>XXX_SIGNIN_TITLE_XXX</title><h1>XXX_SIGNIN_CAPTION_XXX</h1>XXX_AUTH_ENABLED_XXX|"
                       "XXX_EXTERNAL_SIGN_IN_PAGE_XXX|<button>XXX_SIGNIN_BUTTON_XXX</button>");
    const std::string guest = m_root.write("guest-signin.html", "XXX_SIGNIN_TITLE_XXX|XXX_SIGNIN_BUTTON_XXX");
    const std::string other = m_root.write("other.html", "XXX_SIGNIN_TITLE_XXX");

    // The pages show just the first label of the host name: desk.example.org would give desk.
    Poco::StringTokenizer labels(Poco::Net::DNS::thisHost().name(), ".",
                                 Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    ASSERT_GT(labels.count(), 0u);
    const std::string shortName = labels[0];

    // The fixture does not put these two back, so the test does. The ASSERT above comes before the
    // change and the checks in between are EXPECT, so a failed check does not skip the restore.
    const std::string oldTitle = s_webpageSignInTitle.get();
    const std::string oldCaption = s_webpageSignInCaption.get();
    // Holds something to escape and a variable: the angle brackets become entities, and
    // ${HOSTNAME} becomes the short name.
    web_test::setText(s_webpageSignInCaption, "<Desk> ${HOSTNAME}");
    // readHTML returns the page without the identification comment, which is added when the page
    // is sent.
    EXPECT_EQ(readHTML(Poco::Path(signin)), "<title>Sign In - " + shortName + "</title><h1>&lt;Desk&gt; " + shortName +
                                                "</h1>" + (authEnabled() ? "true" : "false") +
                                                "||<button>Sign In</button>");
    // The guest page has the same placeholders but gets its own wording, depending on which page
    // is read.
    EXPECT_EQ(readHTML(Poco::Path(guest)), "Guest Sign In - " + shortName + "|Guest Sign In");
    EXPECT_EQ(readHTML(Poco::Path(other)), "XXX_SIGNIN_TITLE_XXX") << "other pages are left alone";
    web_test::setText(s_webpageSignInTitle, oldTitle);
    web_test::setText(s_webpageSignInCaption, oldCaption);

    // A missing page is reported by an exception, not by an empty text, so callers have to be
    // ready for it.
    EXPECT_THROW(readHTML(Poco::Path(m_root.file("missing.html"))), Poco::FileNotFoundException);
}

TEST_F(ResponseTest, DocumentationSearchFormsFitThePolicy)
{
    // Made first, because the page is written into this folder.
    Poco::File(m_root.file("docs")).createDirectories();
    // Two places are rewritten on reading: the form gains a hidden CSRFToken field, and the inline
    // call of Search.loadIndex becomes a script element that loads searchindex.js, which
    // script-src 'self' admits without a nonce.
    const std::string doc = m_root.write(
        "docs/search.html", "<body>\n"
                            "  <form id=\"rtd-search-form\" class=\"wy-form\" action=\"search.html\" method=\"get\">\n"
                            "  </form>\n"
                            "  <script type=\"text/javascript\">\n"
                            "    jQuery(function() { Search.loadIndex(\"searchindex.js\"); });\n"
                            "  </script>\n"
                            "</body>\n");
    EXPECT_EQ(readHTML(Poco::Path(doc)),
              "<body>\n"
              "  <form id=\"rtd-search-form\" class=\"wy-form\" action=\"search.html\" method=\"get\">\n"
              "    <input type=\"hidden\" name=\"CSRFToken\" id=\"CSRFToken\" value=\"none\">\n"
              "  </form>\n"
              "  <script type=\"text/javascript\" src=\"searchindex.js\"></script>\n"
              "</body>\n");
}

TEST(WebServerResponse, TranslateTakesKeysInOrder)
{
    // AB sorts before B and is replaced as a unit. With B first, AB would turn into Ay and the key
    // AB would find nothing.
    EXPECT_EQ(translate({{"AB", "x"}, {"B", "y"}}, "AB B"), "x y");
    // A becomes B, and the later key B turns that into C. An inserted value can thus be replaced
    // again, which must not happen when a page is filled; InsertedTextIsNeverFilledAgain covers
    // that.
    EXPECT_EQ(translate({{"A", "B"}, {"B", "C"}}, "A"), "C") << "keys in ascending order, each at every occurrence";
    // The ampersands that the new entities bring in must not be escaped a second time, so each
    // special character gives exactly one entity.
    EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(WebServerResponse, JavaScriptStringEscapeKeepsTheValueInsideItsLiteral)
{
    struct Row
    {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"/desk/path-1_x.~", "/desk/path-1_x.~"},
        {"", ""},
        {"/x';document.title='pwned';'", "/x\\u0027;document.title=\\u0027pwned\\u0027;\\u0027"},
        {"a\"b`c${d}", "a\\u0022b\\u0060c\\u0024{d}"},
        {"a\\b", "a\\\\b"},
        {"\\'", "\\\\\\u0027"},
        {"</script><script>", "\\u003C/script\\u003E\\u003Cscript\\u003E"},
        {"<!--", "\\u003C!--"},
        {"a&b", "a\\u0026b"},
        {"a\nb\rc\td", "a\\u000Ab\\u000Dc\\u0009d"},
        {"\x01\x1f\x7f", "\\u0001\\u001F\\u007F"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "a\\u2028b\\u2029c"},
        {"caf\xC3\xA9 \xE2\x80\xA6", "caf\xC3\xA9 \xE2\x80\xA6"},
        {"\xE2\x80", "\xE2\x80"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(javaScriptStringEscape(row.in), row.out) << row.in;
}

TEST_F(ResponseTest, PrefixInAServedScriptStaysInsideItsString)
{
    const std::string js = m_root.write("p.js", "const pathPrefix = 'XXX_PATH_PREFIX_XXX';");
    // A stored value from before prefixes were checked.
    web_test::setText(Server::m_pathPrefix, "/x';document.title='pwned';'</script>\n");
    TestHttpServer server([&](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        sendFileServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, Poco::Path(js), "text/javascript");
    });
    EXPECT_EQ(web_test::get(server.port(), "/p.js").body,
              "const pathPrefix = '/x\\u0027;document.title=\\u0027pwned\\u0027;\\u0027\\u003C/script\\u003E"
              "\\u000A';");
    web_test::setText(Server::m_pathPrefix, "/desk");
}

TEST_F(ResponseTest, InsertedTextIsNeverFilledAgain)
{
    web_test::setText(Server::m_pathPrefix, "/desk");
    // A value that holds placeholder words, as a log line or a setting could.
    const std::string page = "<p>USER_TEXT</p><i>XXX_CSRF_TOKEN_XXX</i>";
    TestHttpServer server([page](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, page,
                               {{"USER_TEXT", "XXX_CSRF_TOKEN_XXX XXX_PATH_PREFIX_XXX"}});
    });
    const Reply reply = web_test::get(server.port(), "/");
    // The placeholder words brought in by the value stay as they are, although the same word in
    // the page itself is filled. Filling them would let a log line pull a token into the visible
    // text.
    EXPECT_NE(reply.body.find("<p>XXX_CSRF_TOKEN_XXX XXX_PATH_PREFIX_XXX</p>"), std::string::npos) << reply.body;
    Poco::RegularExpression pattern("<i>([A-Za-z0-9_-]+)</i>");
    std::vector<std::string> token;
    ASSERT_EQ(pattern.split(reply.body, 0, token), 2) << reply.body;
    // The pattern above would also fit the bare placeholder, so this check is what proves that a
    // token took its place.
    EXPECT_TRUE(isValidCSRFToken(token[1]));
}
