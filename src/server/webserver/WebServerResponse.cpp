/*
 * Builds and sends the HTTP replies of the web server's handlers and loads the HTML templates
 * behind them. The send functions set the default headers, status and type before the body is
 * opened, because headers can't change after that. HTML goes through sendHTML, which replaces the
 * default content security policy with one that names a new nonce, writes that nonce into the
 * template's tags and then fills the placeholders. A page redirect checks the page's digest first,
 * then sends what readHTML returns for a GET or a JSON answer for other methods. The host name
 * shown on sign-in pages is found once and shared under a mutex.
 */
#include "WebServerResponse.h"

#include "CSRFTokens.h"
#include "FileModifiedException.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "PageRequestHandler.h"
#include "RHVOAuth2LinkRequestHandler.h"
#include "ServerRunConfig.h"
#include "UserSession.h"
#include "WebHub.h"
#include "WebSocketServer.h"

#include <Poco/DeflatingStream.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

namespace kiv {

namespace {

const char* const kNoCache = "no-cache, no-store, must-revalidate, max-age=0, s-maxage=0";
// The page's picture worker runs under its script's response policy and
// compiles WebAssembly (which 'wasm-unsafe-eval' allows, and not eval).
const char* const kDefaultPolicy = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
                                   "connect-src 'self'; "
                                   "img-src 'self' data:; font-src 'self'; object-src 'none'; form-action 'self'; "
                                   "base-uri 'self'; frame-ancestors 'self'; ";
// Opens with a semicolon because it follows the connect-src list that sendHTML builds; the
// directives are the same as at the end of kDefaultPolicy, so change both together.
const char* const kPolicyTail = "; img-src 'self' data:; font-src 'self'; object-src 'none'; form-action 'self'; "
                                "base-uri 'self'; frame-ancestors 'self'; ";
// Appended under HTTPS alone: on a plain HTTP server it would make browsers ask for the page's
// resources over HTTPS.
const char* const kUpgradeInsecure = "upgrade-insecure-requests; ";
// A body of 2047 bytes goes out plain, one of 2048 is compressed if the client accepts gzip.
const std::size_t kCompressMinimum = 2048;
const int kGzipLevel = 6;

// The short name of this host, found once; several handler threads may ask
// for it at the same moment.
std::mutex s_ownHostNameMutex;
// Empty until the first successful lookup; guarded by s_ownHostNameMutex.
std::string s_ownHostName;

// Returns the first label of this host's name, "node7" for "node7.lan". The lock is held during
// the DNS lookup, so callers arriving meanwhile wait and then use the same result. A failed lookup
// throws and leaves the cache empty, so the next call tries again.
std::string shortHostName()
{
    std::lock_guard<std::mutex> lock(s_ownHostNameMutex);
    if (s_ownHostName.empty())
    {
        const std::string name = Poco::Net::DNS::thisHost().name();
        Poco::StringTokenizer labels(name, ".",
                                     Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
        if (labels.count() == 0)
            throw Poco::RangeException("Host name without labels: " + name);
        s_ownHostName = labels[0];
    }
    return s_ownHostName;
}

// Binary mode passes the bytes through unchanged, which the fonts and WebAssembly files sent with
// it need. The whole file is held in memory.
std::string readWholeFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open())
        throw Poco::FileNotFoundException("Can't open " + path);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Inserted text isn't searched again within one call, so "to" may contain "from", as with the
// search forms in readHTML. A later call does search it.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    Poco::replaceInPlace(text, from, to);
}

void writeBody(std::ostream& out, const std::string& body, bool gzip)
{
    if (gzip)
    {
        Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP, kGzipLevel);
        deflate.write(body.data(), static_cast<std::streamsize>(body.size()));
        // The gzip stream is complete once close() has flushed the last block and written the
        // trailer.
        deflate.close();
    }
    else
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

bool acceptsGzip(const Poco::Net::HTTPServerRequest& request)
{
    return request.has("Accept-Encoding") && request.get("Accept-Encoding").find("gzip") != std::string::npos;
}

// Compares the whole text: "text/css" is found, "text/css; charset=utf-8" isn't, so callers pass
// the bare type.
bool compressibleType(const std::string& contentType)
{
    static const std::set<std::string> kTypes = {
        "text/html",        "text/css",
        "text/javascript",  "text/plain",
        "application/wasm", "application/javascript",
        "application/json", "application/xhtml+xml",
        "application/xml",  "image/x-icon",
        "image/svg+xml",    "font/otf",
        "font/ttf",
    };
    return kTypes.count(contentType) != 0;
}

// Puts the nonce on every script and style tag of the trusted template.
void addNonces(std::string& page, const std::string& nonce)
{
    // No tag gets two nonces: "<script src=" becomes "<script nonce='N' src=", which the pass for
    // "<script>" doesn't match. Templates must write these tags in lower case, followed by a blank
    // or ">".
    replaceAll(page, "<script ", "<script nonce='" + nonce + "' ");
    replaceAll(page, "<script>", "<script nonce='" + nonce + "'>");
    replaceAll(page, "<style ", "<style nonce='" + nonce + "' ");
    replaceAll(page, "<style>", "<style nonce='" + nonce + "'>");
}

// With a valid session the page carries the session's own token, the one its later form posts are
// checked against. Without one, as on a sign-in page, a token is made from the client's socket
// address.
std::string pageCSRFToken(Poco::Net::HTTPServerRequest& request)
{
    std::shared_ptr<UserSession> session;
    if (UserSession::checkSessionCookie(request, session) == 0 && session)
        return session->m_csrfToken;
    return createCSRFToken(request.clientAddress().toString(), 900);
}

/// Replaces each occurrence of a key in one left-to-right scan; the longest
/// key wins where two start at the same place.
std::string fillPlaceholdersOnce(const std::string& text, const std::map<std::string, std::string>& fills)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        const std::string* key = nullptr;
        const std::string* value = nullptr;
        for (const auto& fill : fills)
        {
            // With the keys "AB" and "ABC" and the text "xABCd", "x" is copied, both keys match at
            // 1, "ABC" wins and the scan goes on at 4 with "d". An empty key is skipped, since it
            // would match without moving pos and the loop wouldn't end.
            if (!fill.first.empty() && text.compare(pos, fill.first.size(), fill.first) == 0 &&
                (key == nullptr || fill.first.size() > key->size()))
            {
                key = &fill.first;
                value = &fill.second;
            }
        }
        if (key != nullptr)
        {
            out += *value;
            pos += key->size();
        }
        else
        {
            out += text[pos++];
        }
    }
    return out;
}

void sendHTML(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              Poco::Net::HTTPResponse::HTTPStatus status, std::string page,
              const std::map<std::string, std::string>* values)
{
    const bool https = WebHub::get().useHTTPS();
    setDefaultHeaders(response);
    response.setStatusAndReason(status);
    response.setContentType("text/html; charset=utf-8");
    response.setChunkedTransferEncoding(false);

    const std::string nonce = createBase64Nonce();
    std::string host;
    if (request.has("X-Forwarded-Host"))
        host = request.get("X-Forwarded-Host");
    else if (request.has("Host"))
        host = request.get("Host");
    std::string connect = " ws://127.0.0.1:*";
    if (!host.empty())
        connect += (https ? " wss://" : " ws://") + host;
    std::string policy = "default-src 'none'; script-src 'self' 'nonce-${NONCE}' 'wasm-unsafe-eval'; "
                         "style-src 'self'; connect-src 'self'" +
                         connect + kPolicyTail;
    replaceAll(policy, "${NONCE}", nonce);
    if (https)
        policy += kUpgradeInsecure;
    // Replaces the policy from setDefaultHeaders. If both were sent, browsers would apply both,
    // and the default one, which has no nonce, would block the page's inline scripts.
    response.set("Content-Security-Policy", policy);

    // Nonces go into the template before any outside text is inserted, so
    // that inserted text can never carry a trusted script tag.
    addNonces(page, nonce);
    // Every placeholder is filled in one scan of the template: inserted text is
    // never scanned again, so a value holding a placeholder word (a log line
    // with XXX_CSRF_TOKEN_XXX, say) can never pull in the session's token.
    std::map<std::string, std::string> fills;
    // The caller's values go in first, so a key equal to one of the three built-in placeholders
    // below is overwritten by the built-in text.
    if (values != nullptr)
        for (const auto& value : *values)
            fills[value.first] = htmlEscape(value.second);
    fills["XXX_CSRF_TOKEN_XXX"] = htmlEscape(pageCSRFToken(request));
    fills["XXX_RESOURCE_TAG_XXX"] =
        s_bWebCachingEnabled.get() ? htmlEscape(WebSocketServer::m_resourceTag.load()) : std::string();
    fills["XXX_PATH_PREFIX_XXX"] = htmlEscape(WebHub::get().pathPrefix());
    page = fillPlaceholdersOnce(page, fills);

    const std::string body = htmlIdentificationComment() + page;
    const bool gzip = acceptsGzip(request) && body.size() >= kCompressMinimum;
    if (gzip)
        response.set("Content-Encoding", "gzip");
    // The compressed size isn't known when the headers go out, so no Content-Length is set.
    writeBody(response.send(), body, gzip);
}

} // namespace

bool authEnabled()
{
    return s_webAuthenticationEnabled;
}

const std::string& htmlIdentificationComment()
{
    static const std::string kComment = "<!-- MY_UUID=5E3A9C71-2B4D-4F86-9A1E-7C0D3B5F8E24 -->";
    return kComment;
}

// Escaping "<" keeps a "</script>" in the text from ending the script element, and escaping "$"
// keeps "${" from starting a substitution in a back-quoted literal. Other UTF-8 bytes are copied
// unchanged.
std::string javaScriptStringEscape(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    const auto unicodeEscape = [](std::string& out, unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(code >> shift) & 0xF];
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters below; the cast prevents that.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 end a line in older script engines: E2 80 A8/A9.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        {
            unicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
            i += 2;
        }
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '`' || c == '$' || c == '<' || c == '>' ||
                 c == '&')
            unicodeEscape(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Call it once per text: a second pass would turn "&lt;" into "&amp;lt;".
std::string htmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

void setDefaultHeaders(Poco::Net::HTTPServerResponse& response)
{
    if (!response.has("Cache-Control"))
        response.set("Cache-Control", kNoCache);
    const std::string cacheControl = response.get("Cache-Control", "");
    if (!cacheControl.empty() && cacheControl.find("no-cache") != std::string::npos && !response.has("Pragma"))
        response.set("Pragma", "no-cache");
    response.set("X-Frame-Options", "SAMEORIGIN");
    response.set("X-XSS-Protection", "0");
    response.set("X-Content-Type-Options", "nosniff");
    const bool https = WebHub::get().useHTTPS();
    // Browsers ignore this header over plain HTTP. 31536000 seconds are 365 days.
    if (https)
        response.set("Strict-Transport-Security", "max-age=31536000");
    response.set("Referrer-Policy", "strict-origin");
    response.set("Content-Security-Policy", std::string(kDefaultPolicy) + (https ? kUpgradeInsecure : ""));
}

void sendJSONServerResponse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                            const std::string& json)
{
    setDefaultHeaders(response);
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.setChunkedTransferEncoding(false);
    response.setContentLength(static_cast<std::streamsize>(json.size()));
    response.send().write(json.data(), static_cast<std::streamsize>(json.size()));
}

void sendBufferServerResponse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                              const char* data, std::size_t size)
{
    setDefaultHeaders(response);
    response.setStatusAndReason(status);
    response.sendBuffer(data, size);
}

void sendFileServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            Poco::Net::HTTPResponse::HTTPStatus status, const Poco::Path& file,
                            const std::string& contentType)
{
    const std::string path = file.toString();
    setDefaultHeaders(response);
    response.setContentType(contentType);
    response.setStatusAndReason(status);

    bool gzip = false;
    if (acceptsGzip(request) && compressibleType(contentType))
    {
        // Failing to get the size only turns compression off; whether the file can be sent is
        // decided when it is opened below.
        try
        {
            Poco::File entry(path);
            gzip = entry.exists() && entry.getSize() >= kCompressMinimum;
        }
        catch (const Poco::Exception&)
        {
            gzip = false;
        }
    }
    if (gzip)
        response.set("Content-Encoding", "gzip");
    std::ostream& out = response.send();

    std::string content = readWholeFile(path);
    // The prefix is escaped for a string literal, not for HTML, so scripts must hold the
    // placeholder inside quotes. The text may change its length here, which is fine as no
    // Content-Length was set.
    if (contentType == "text/javascript")
        replaceAll(content, "XXX_PATH_PREFIX_XXX", javaScriptStringEscape(WebHub::get().pathPrefix()));
    writeBody(out, content, gzip);
}

void sendHTMLServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            Poco::Net::HTTPResponse::HTTPStatus status, const std::string& html)
{
    sendHTML(request, response, status, html, nullptr);
}

void sendHTMLServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            Poco::Net::HTTPResponse::HTTPStatus status, const std::string& htmlTemplate,
                            const std::map<std::string, std::string>& values)
{
    sendHTML(request, response, status, htmlTemplate, &values);
}

void sendRedirectHTMLServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                    Poco::Net::HTTPResponse::HTTPStatus status, const std::string& page)
{
    const std::string file = ServerRunConfig::webPath() + page;
    // Checked before anything is sent, so the caller can still answer with an error.
    if (!PageRequestHandler::validateMD5(Poco::Path(file)))
        throw FileModifiedException(file);
    if (request.getMethod() == "GET")
    {
        KIV_TRACE("Sending GET redirect: " + file);
        sendHTMLServerResponse(request, response, status, readHTML(Poco::Path(file)));
        return;
    }
    // The status argument counts for GET alone. Other methods get 307, and the client finds the
    // target in the JSON's "redirect" field. The page name goes in unescaped, so it must hold no
    // quotes or backslashes.
    KIV_TRACE("Sending POST redirect: " + page);
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT,
                           "{\"success\": false, \"errMsg\": \"Resource not available\", \"redirect\": \"" + page +
                               "\"}");
}

std::string readHTML(const Poco::Path& file)
{
    const std::string path = file.toString();
    std::string text = readWholeFile(path);
    const std::string name = file.getFileName();
    if (name == "signin.html" || name == "guest-signin.html")
    {
        const bool guests = name == "guest-signin.html";
        text = RHVOAuth2LinkRequestHandler::translate(text);
        replaceAll(text, "XXX_AUTH_ENABLED_XXX", authEnabled() ? "true" : "false");
        // A setting that isn't a valid URI makes Poco::URI raise Poco::SyntaxException, and the
        // page isn't returned.
        const std::string external = s_externalSignInPage.get();
        replaceAll(text, "XXX_EXTERNAL_SIGN_IN_PAGE_XXX",
                   htmlEscape(external.empty() ? std::string() : Poco::URI(external).toString()));
        const std::string host = shortHostName();
        std::string title = guests ? s_webpageSignInTitleGuests.get() : s_webpageSignInTitle.get();
        std::string caption = guests ? s_webpageSignInCaptionGuests.get() : s_webpageSignInCaption.get();
        // The host name goes in before escaping, so the finished text is escaped once: "Desk on
        // ${HOSTNAME}" becomes "Desk on node7" on the host "node7".
        replaceAll(title, "${HOSTNAME}", host);
        replaceAll(caption, "${HOSTNAME}", host);
        replaceAll(text, "XXX_SIGNIN_TITLE_XXX", htmlEscape(title));
        replaceAll(text, "XXX_SIGNIN_CAPTION_XXX", htmlEscape(caption));
        replaceAll(text, "XXX_SIGNIN_BUTTON_XXX", guests ? "Guest Sign In" : "Sign In");
        return text;
    }
    // rfind with position 0 tests whether the path starts with the docs folder; pages elsewhere
    // are returned as read.
    if (path.rfind(ServerRunConfig::webPath() + "docs" + "/", 0) == 0)
    {
        const std::string hidden = "    <input type=\"hidden\" name=\"CSRFToken\" id=\"CSRFToken\" value=\"none\">\n";
        const std::string form1 = "  <form id=\"rtd-search-form\" class=\"wy-form\" action=\"#\" method=\"get\">\n";
        const std::string form2 =
            "  <form id=\"rtd-search-form\" class=\"wy-form\" action=\"search.html\" method=\"get\">\n";
        // Both forms must match to the letter, indentation and line end included; a page laid out
        // differently stays as it is, without an error.
        replaceAll(text, form1, form1 + hidden);
        replaceAll(text, form2, form2 + hidden);
        // The policy lets a script from this server run through 'self', while an inline script
        // needs a nonce.
        replaceAll(text,
                   "  <script type=\"text/javascript\">\n"
                   "    jQuery(function() { Search.loadIndex(\"searchindex.js\"); });\n"
                   "  </script>\n",
                   "  <script type=\"text/javascript\" src=\"searchindex.js\"></script>\n");
    }
    return text;
}

// Works key by key, so a value inserted for one key is searched for the later ones: with A=B and
// B=C the text "A" ends as "C". Nothing is escaped; outside texts belong in the values of
// sendHTMLServerResponse, which fills them in one scan.
std::string translate(const std::map<std::string, std::string>& values, const std::string& text)
{
    std::string result = text;
    for (const auto& value : values)
        replaceAll(result, value.first, value.second);
    return result;
}

} // namespace kiv
