/*
 * Answers a POST that fetches the file the hub offers under a key. The checks run in a fixed
 * order, method, session, CSRF token, required fields, then the key, and a request that fails one
 * goes no further. With the right key the reply is a plain success, the bytes of the file, a 409
 * or a 404; after it the hub gets the action and resumes its monitor. An exception after the key
 * matched still resumes the monitor.
 */
#include "FileDownloadHandler.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "ServerAPIRequestHandler.h"
#include "Sha512Crypt.h"
#include "UserSession.h"
#include "WebHub.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <cstdlib>
#include <memory>

namespace kiv {

namespace {

const char* const kPath = "/api/filetransfer/download";
// The two actions told apart here: 2 skips the transfer, 42 stands in when the form gives no
// usable number. Other values go on to the hub unjudged.
const int kActionIgnore = 2;
const int kActionDefault = 42;

// "fileAction" as a decimal integer, a comma accepted as thousands separator.
bool parseAction(const std::string& text, int& action)
{
    // Surrounding blanks go first, so " 1,042 " parses as 1042; text such as "keep" returns false.
    return Poco::NumberParser::tryParse(Poco::trim(text), action, ',');
}

struct FreeBuffer
{
    // The default deleter would call delete, which must not be used on memory that is to be given
    // back with free().
    void operator()(char* buffer) const { std::free(buffer); }
};

} // namespace

void FileDownloadHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    KIV_COMP_DEBUG(KIV_COMP_FILEDWNLD, "File download request received");
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    std::shared_ptr<UserSession> session;
    if (!requireSessionWhenSignInOn(request, response, session))
        return;
    WebHub& hub = WebHub::get();
    // Declared outside the try so that the catch block can tell a failure before the key check
    // from one after it.
    bool keyMatched = false;
    try
    {
        // The constructor reads the body, so the token and the fields are there from the next line
        // on.
        Poco::Net::HTMLForm form(request, request.stream());
        if (!checkCSRFToken(request, response, form))
            return;
        if (!form.has("filekey") || !form.has("filename"))
        {
            compLog(KIV_COMP_FILEDWNLD, 3, "File download request requires filekey and filename");
            throw Poco::InvalidArgumentException("filekey and filename are required");
        }
        const std::string key = Poco::trim(form.get("filekey"));
        const std::string name = Poco::trim(form.get("filename"));
        int action = kActionDefault;
        if (!form.has("fileAction") || !parseAction(form.get("fileAction"), action))
        {
            compLog(KIV_COMP_FILEDWNLD, 3,
                    "Error during download " + name + ", fileAction value is missing/malformated");
            action = kActionDefault;
        }
        const std::string client = request.clientAddress().toString();
        const std::string offered = hub.pendingDownloadKey();
        // With nothing on offer the key is empty; without the first test a posted empty key could
        // match it.
        keyMatched = !offered.empty() && constantTimeEquals(key, offered);
        if (!keyMatched)
        {
            // A wrong key learns nothing and moves nothing: the offer and
            // the paused monitor stay as they are.
            compLog(KIV_COMP_FILEDWNLD, 3, "Can't find file to download " + name + ", requested by " + client);
            setDefaultHeaders(response);
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.setContentLength(0);
            response.send();
            return;
        }
        if (action == kActionIgnore)
            sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, "{\"success\":true}");
        else
        {
            char* bytes = nullptr;
            uint64_t size = 0;
            std::string refusal;
            const bool found = hub.getDownloadBuffer(name, key, bytes, size, refusal);
            // Takes the buffer over before found is looked at, so it is freed on each path, also
            // when sending throws.
            std::unique_ptr<char, FreeBuffer> buffer(bytes);
            if (found)
            {
                KIV_COMP_DEBUG(KIV_COMP_FILEDWNLD, "Sending '" + name + "' as requested by " + client);
                setDefaultHeaders(response);
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
                response.setContentType("application/octet-stream");
                response.setChunkedTransferEncoding(false);
                // The exact length lets a client notice a transfer that broke off early.
                response.setContentLength64(static_cast<Poco::Int64>(size));
                response.sendBuffer(buffer.get(), static_cast<std::size_t>(size));
            }
            else if (!refusal.empty())
            {
                // Nothing of a file that changed goes out: a client must
                // never take part of a file for all of it.
                compLog(KIV_COMP_FILEDWNLD, 3, "Refused to download " + name + " to " + client + ": " + refusal);
                sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_CONFLICT, "Can't download file", refusal);
            }
            else
            {
                compLog(KIV_COMP_FILEDWNLD, 3, "Can't find file to download " + name + ", requested by " + client);
                setDefaultHeaders(response);
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                response.setContentLength(0);
                response.send();
            }
        }
        // Reached only with a matching key, and after the reply, whichever it was. The monitor
        // resumes last, once the hub has been given the action.
        hub.handleDownload(name, key, action);
        hub.resumeDownloadMonitor();
    }
    catch (const std::exception& e)
    {
        replyAPIException(request, response, kPath, KIV_COMP_FILEDWNLD | KIV_COMP_WEBSVR, e,
                          "Error calling /api/filetransfer/download.  An unexpected error occurred.");
        // A failure before the key matched must leave the monitor paused.
        if (keyMatched)
            hub.resumeDownloadMonitor();
    }
}

} // namespace kiv
