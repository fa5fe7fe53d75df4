#pragma once
// The generated HTML error page and the handler that sends it.

#include "PageRequestHandler.h"

#include <Poco/Net/HTTPResponse.h>

#include <functional>
#include <string>

namespace kiv {

/// Sends the error page of one status; base of the forbidden, not-found,
/// method-not-allowed and page-modified handlers. One object per request;
/// the static generator keeps no state.
class ErrorPageRequestHandler : public PageRequestHandler
{
public:
    ErrorPageRequestHandler(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title);
    ~ErrorPageRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// The page for the status; title and message are HTML-escaped here.
    static std::string getErrorPageHTML(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title,
                                        const std::string& message);
    static std::string getErrorPageHTML(Poco::Net::HTTPResponse::HTTPStatus status);
    /// The table title of the status, or "HTTP <n> <reason>".
    static std::string getMessageForStatus(Poco::Net::HTTPResponse::HTTPStatus status);
    /// Sends the page; a non-empty title replaces the table title.
    static void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title);
    /// Outside text made safe for a page: HTML-escaped, and placeholder
    /// words kept from being filled by the reply functions.
    static std::string pageText(const std::string& text);
    /// 500 with an empty body unless a reply has gone out already; for
    /// failures that would otherwise leave the browser without any answer.
    static void replyInternalError(Poco::Net::HTTPServerResponse& response);
    /// Runs send, which builds and sends a page; a shipped page that was
    /// changed gets the page-modified answer, any other failure a 500.
    static void sendPage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         const std::function<void()>& send);

    std::string m_title;
    Poco::Net::HTTPResponse::HTTPStatus m_status;
};

} // namespace kiv
