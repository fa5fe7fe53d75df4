/*
 * Turns a request into one file below the web root and sends it from the server's file cache, as
 * HTML, or as a plain file with caching headers. handleRequest first settles which page is due,
 * where a busy server or a sign-out may replace the one asked for, then sets timestamps and
 * headers, and only then runs the checks that can refuse the file. Those checks throw, and the
 * handlers at the end choose the error page. The cache and conditional-request helpers send the
 * reply themselves, so their caller has to return afterwards.
 */
#include "PageRequestHandler.h"

#include "ErrorPageRequestHandler.h"
#include "KivBuildInfo.h"
#include "KivCommonGlobals.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "PageModifiedHandler.h"
#include "ServerFileCache.h"
#include "ServerRunConfig.h"
#include "SignOutRequestHandler.h"
#include "UserSession.h"
#include "WebExceptions.h"
#include "WebFileDigests.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/StringTokenizer.h>

#include <memory>
#include <vector>

namespace kiv {

using Poco::Net::HTTPResponse;

namespace {

const char* const kMainPage = "tessel-desk.html";
const char* const kSignInPage = "signin.html";
const char* const kGuestSignInPage = "guest-signin.html";
const char* const kBusyPage = "busy-server.html";
const char* const kSignOutPage = "signout.html";
const char* const kSignOutConfirmPage = "signout-confirm.html";
const char* const kNoSignInPage = "no-signin.html";
const char* const kServerConfigScript = "server-config.js";
const char* const kCursorFolder = "cursors";
// 365 days of 86400 seconds, for cursor files and for resources requested with a tag.
const char* const kCacheOneYear = "max-age=31536000, private";
// 50 minutes, for the other files that are not HTML.
const char* const kCacheShort = "max-age=3000, private";

// The request path below the web root: "." skipped, ".." removes the folder
// before it and never climbs above the root.
std::string pathBelowWebRoot(const std::string& webRoot, const std::string& requestPath)
{
    std::vector<std::string> parts;
    Poco::StringTokenizer tokens(requestPath, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& part : tokens)
    {
        if (part == ".")
            continue;
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // No separator is put before the first part, so webRoot must end with one. With "/srv/www/"
    // and "/a/../css/x.css", ".." removes "a" and the result is "/srv/www/css/x.css".
    std::string path = webRoot;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            path += "/";
        path += parts[i];
    }
    return path;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare stops at the end of text, so a text shorter than the prefix is simply unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

void sendFromCache(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                   const std::string& name, const std::string& contentType)
{
    FileCacheEntry* entry = ServerFileCache::get(name);
    if (entry == nullptr)
        throw Poco::FileNotFoundException("File not found");
    const std::string content(reinterpret_cast<const char*>(entry->m_data), entry->m_size);
    // The tag is computed from the bytes to be sent, so it changes whenever the cached content
    // does.
    const std::string etag = md5sumString(content);
    // Must be set before the next call, which reads the tag back from the response and answers
    // false without it.
    response.set("ETag", etag);
    if (handleIfNoneMatchRequest(request, response, etag))
        return;
    response.setContentType(contentType);
    sendBufferServerResponse(response, HTTPResponse::HTTP_OK, content.data(), content.size());
}

} // namespace

std::string PageRequestHandler::contentTypeFor(const std::string& extension)
{
    if (extension == "html" || extension == "htm")
        return "text/html";
    if (extension == "ico")
        return "image/x-icon";
    if (extension == "jpeg" || extension == "jpg")
        return "image/jpeg";
    if (extension == "gif")
        return "image/gif";
    if (extension == "png")
        return "image/png";
    if (extension == "css")
        return "text/css";
    if (extension == "js")
        return "text/javascript";
    if (extension == "wasm")
        return "application/wasm";
    return "*/*";
}

bool PageRequestHandler::isPublicErrorPageResource(Poco::URI uri)
{
    // Requests matching one of these go on to normal handling in handleRequest while no
    // configuration is loaded; others get the missing-configuration page.
    static const char* const kPublic[] = {
        ".ico",           "/bootstrap/", "/screen.css", "/jquery-3.5.1.min.js", "/jquery-migrate-3.3.1.js",
        "/kiv-logger.js", "/docs/"};
    const std::string text = uri.toString();
    for (const char* resource : kPublic)
    {
        if (text.find(resource) != std::string::npos)
            return true;
    }
    return false;
}

bool PageRequestHandler::validateMD5(Poco::Path path)
{
    // Looked up by bare file name. A name without a row has nothing to be compared with and
    // passes.
    auto row = MD5_HASHES.find(path.getFileName());
    if (row == MD5_HASHES.end())
        return true;
    // Only files lying directly in the shipped web root are checked.
    if (path.depth() < 1 || path.directory(path.depth() - 1) != "wwwroot")
        return true;
    // The digest is taken from the file on disk at each call, so a file replaced while the server
    // runs stops matching its row. handleRequest answers a mismatch with the page-modified page.
    return md5sumFile(path.toString()) == row->second;
}

// True means that the 304 reply has been sent and the caller must send nothing more; false leaves
// the response open for the full content. The caller sets the ETag header beforehand.
bool handleIfNoneMatchRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                              const std::string& etag)
{
    // An empty tag names no version at all, so it can never match.
    if (etag.empty() || !response.has("ETag") || !request.has("If-None-Match"))
        return false;
    // The whole header value is compared as text, so a list of tags or one marked weak with "W/"
    // does not match and the client gets the full content.
    if (response.get("ETag") != request.get("If-None-Match"))
        return false;
    sendBufferServerResponse(response, HTTPResponse::HTTP_NOT_MODIFIED, "", 0);
    return true;
}

void PageRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const std::string webRoot = Poco::Path(ServerRunConfig::webPath()).toString();
    const std::string client = request.clientAddress().toString();

    // Both strip calls edit uriText in place, and uri is built after them, so the page tests below
    // work on the stripped text. Whether a tag was found is kept in tagged, since the URI no
    // longer shows it.
    std::string uriText = request.getURI();
    stripPathPrefix(uriText);
    bool tagged = stripResourceTag(uriText);
    const Poco::URI uri(uriText);

    if (!s_bConfigurationLoaded.load() && !isPublicErrorPageResource(uri))
    {
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR,
                       "Can't load configuration file.  Denied request for " + uri.toString() + " from " + client);
        sendHTMLServerResponse(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                               ErrorPageRequestHandler::getErrorPageHTML(
                                   HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                   "The Tessel Desk configuration file is missing.",
                                   "Ask your system administrator to verify that tessel-desk-bin.xml is properly "
                                   "installed."));
        return;
    }

    std::string requestPath;
    // Tested before the main-page branch, so a busy server answers a request that needs sign-in
    // without asking the hub for a connection.
    if (isAuthRequired(uri) && serverBusy())
    {
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Server is busy.  Denied request for " + uri.toString() + " from " + client);
        requestPath = kBusyPage;
    }
    else if (isMainPage(uri))
    {
        if (WebHub::get().requestClientConnect())
        {
            requestPath = kMainPage;
        }
        else
        {
            // Whether the client is queued or denied changes only the log line here; both get the
            // busy page.
            if (WebHub::get().checkClientReconnect(request.clientAddress()))
                KIV_COMP_DEBUG(KIV_COMP_WEBSVR,
                               "Server is busy.  Queuing request for " + uri.toString() + " from " + client);
            else
                KIV_COMP_DEBUG(KIV_COMP_WEBSVR,
                               "Server is busy.  Denied request for " + uri.toString() + " from " + client);
            requestPath = kBusyPage;
        }
    }
    else if (uri.getPath() == std::string("/") + kSignOutPage)
    {
        // A link or an image on another site's page must not sign the user
        // out: such a request gets a page that asks first, and signs out
        // only through its button (a POST with the session's token).
        if (SignOutRequestHandler::isOwnSignOutRequest(request))
        {
            // A guest who leaves comes back, if at all, through the guest
            // sign-in page with a key: that is the page it lands on.
            std::shared_ptr<UserSession> ending;
            // The role has to be read before signout ends the session. A cookie that fails the
            // check, or one without a session, counts as no guest and leads to the ordinary
            // sign-in page.
            const bool guest =
                UserSession::checkSessionCookie(request, ending) == 0 && ending && ending->m_role == ROLE_GUEST;
            SignOutRequestHandler::signout(request, response);
            requestPath = guest ? kGuestSignInPage : kSignInPage;
        }
        else
        {
            KIV_COMP_DEBUG(KIV_COMP_AUTH, "Sign-out page asked for by another origin, confirming first: " + client);
            requestPath = kSignOutConfirmPage;
        }
    }
    else if (uri.toString() == "/")
    {
        requestPath = kSignInPage;
    }
    else
    {
        // getPath leaves out the query and is already decoded, so an encoded "%2e%2e" reaches
        // pathBelowWebRoot as ".." and is resolved there.
        requestPath = uri.getPath();
    }
    const Poco::Path fullPath(pathBelowWebRoot(webRoot, requestPath));
    const std::string fullText = fullPath.toString();
    const std::string fileName = fullPath.getFileName();
    const std::string extension = fullPath.getExtension();

    // The test is on the URI asked for, not on the page chosen, so a main-page request answered
    // with the busy page is also stamped as a main-page load.
    if (isMainPage(uri))
        UserSession::setMainPageLoadTimestamp(request);
    else
        UserSession::setLastPageLoadTimestamp(request);
    // HTTP/1.0 has no chunked coding: such a reply ends when the connection
    // closes instead.
    response.setChunkedTransferEncoding(request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_0);

    const std::string contentType = contentTypeFor(extension);
    // A tag never gives HTML the one-year lifetime. With caching on, a tagged "app.js" gets one
    // year, an untagged one 50 minutes, and "signin.html" no Cache-Control header either way.
    if (contentType == "text/html")
        tagged = false;
    if (s_bWebCachingEnabled.get())
    {
        if (extension == "cur" || tagged)
            response.set("Cache-Control", kCacheOneYear);
        else if (contentType != "text/html")
            response.set("Cache-Control", kCacheShort);
    }

    // From here on a refusal is thrown, and the handlers below run from the special to the
    // general: the two Poco file exceptions derive from Poco::Exception, and that from
    // std::exception, so a general handler placed earlier would swallow the special replies.
    try
    {
        // Tests the path as Poco::Path renders it after parsing, which is the text the file checks
        // below work with.
        if (!startsWith(fullText, webRoot))
        {
            KivLogger::debug("Can't serve file: '" + fullText + "' because it's outside of the public web path!");
            throw Poco::FileNotFoundException("File not found");
        }
        const std::string externalSignIn = s_externalSignInPage.get();
        // Without an external sign-in page this file counts as absent, so asking for it by name
        // gives a 404.
        if (externalSignIn.empty() && fileName == kNoSignInPage)
            throw Poco::FileNotFoundException("File not found");
        // Tested on the resolved file name, so "/" and a finished sign-out, which both lead to
        // signin.html, are redirected too. The target has another name and does not come back into
        // this branch.
        if (!externalSignIn.empty() && fileName == kSignInPage)
        {
            KIV_COMP_DEBUG(KIV_COMP_AUTH, "Redirecting user to external sign-in page: " + externalSignIn);
            sendRedirectHTMLServerResponse(request, response, HTTPResponse::HTTP_OK, kNoSignInPage);
            return;
        }
        bool fromCache = false;
        if (fileName == kServerConfigScript)
        {
            // The generated script exists at one path only; a request for any
            // other path is simply not found, and nothing a request does may
            // end the process.
            if (fullText != webRoot + kServerConfigScript)
                throw Poco::FileNotFoundException("File not found");
            // A missing generated script is a server fault and ends as status 500, while a missing
            // cursor file below ends as 404.
            if (!ServerFileCache::has(fullText))
            {
                ServerFileCache::dump();
                throw ServerConfigException("Server generated config file not found");
            }
            // Only noted here; the entry goes out after the directory test.
            fromCache = true;
        }
        else if (extension == "cur" && startsWith(fullText, webRoot + kCursorFolder + "/"))
        {
            if (!ServerFileCache::has(fullText))
            {
                KivLogger::warning("Can't find cursor file: " + fileName + ", path " + fullText);
                ServerFileCache::dump();
                throw Poco::FileNotFoundException("File not found");
            }
            fromCache = true;
        }

        // An answer of 0 means the attribute holds. A folder gets status 403, and its contents are
        // not listed.
        if (checkFileAttributes(fullText, IS_DIRECTORY) == 0)
        {
            sendHTMLServerResponse(request, response, HTTPResponse::HTTP_FORBIDDEN,
                                   ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTP_FORBIDDEN));
            return;
        }
        // Cached entries leave before the digest and existence checks, which look at files on
        // disk.
        if (fromCache)
        {
            sendFromCache(request, response, fullText, contentType);
            return;
        }

        if (!validateMD5(fullPath))
            throw FileModifiedException(fullText);
        if (contentType == "text/html")
        {
            // HTML is read as text through readHTML and returns before the ETag step, so it gets
            // no tag and is sent in full each time.
            sendHTMLServerResponse(request, response, HTTPResponse::HTTP_OK, readHTML(fullPath));
            return;
        }
        // Checked before any header goes out, so that a missing file still
        // gets the 404 page.
        if (checkFileAttributes(fullText, EXISTS) != 0)
            throw Poco::FileNotFoundException("Can't open " + fullText);
        // One tag serves all plain files: it is the server's resource tag, not a digest of the
        // file. It stays empty while caching is off; then no ETag is set and the file goes out in
        // full.
        const std::string tag = s_bWebCachingEnabled.get() ? WebSocketServer::m_resourceTag.load() : std::string();
        if (!tag.empty())
        {
            response.set("ETag", tag);
            if (handleIfNoneMatchRequest(request, response, tag))
                return;
        }
        sendFileServerResponse(request, response, HTTPResponse::HTTP_OK, fullPath, contentType);
    }
    catch (const FileModifiedException& e)
    {
        KivLogger::error(e.displayText() +
                         ".  Try to restart the server.  If the issue persists, a re-install and restart may be "
                         "required.");
        // Once a reply has begun, its status and headers are gone and a second page cannot follow,
        // so the failure is then only logged.
        if (!response.sent())
            PageModifiedHandler::handlePageModified(request, response);
    }
    catch (const ServerConfigException& e)
    {
        KivLogger::error(e.displayText());
        if (!response.sent())
            ErrorPageRequestHandler::handle(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "");
    }
    catch (const Poco::FileNotFoundException& e)
    {
        KIV_TRACE("Poco::FileNotFoundException: " + e.message());
        if (!response.sent())
            ErrorPageRequestHandler::handle(request, response, HTTPResponse::HTTP_NOT_FOUND, "");
    }
    catch (const Poco::OpenFileException& e)
    {
        KivLogger::error("Poco::OpenFileException: " + e.message() + ", " + uri.toString());
        ErrorPageRequestHandler::replyInternalError(response);
    }
    catch (const Poco::Exception& e)
    {
        // The exception's text and the URI go to the log; replyInternalError is given only the
        // response, so the client does not see them.
        KivLogger::error("Poco::Exception: " + e.message() + ", " + uri.toString());
        ErrorPageRequestHandler::replyInternalError(response);
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("std::exception: ") + e.what() + ", " + uri.toString());
        ErrorPageRequestHandler::replyInternalError(response);
    }
}

} // namespace kiv
