#pragma once
// The request router: for every HTTP request it decides, in a fixed order of
// checks, which handler answers it.

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <atomic>

namespace kiv {

/// Creates one handler object per request; the HTTP server calls it on its
/// handler threads, several at a time, and deletes each handler after use.
/// Refusals are handler objects (400, 403, 404, 405, 307); only two session
/// inconsistencies leave it as TesselAuthException (answered 500).
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    RequestHandlerFactory() = default;
    ~RequestHandlerFactory() override = default;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    /// Whether a request may send a body longer than the web front gathers:
    /// a signed-in user's upload (anyone's, with sign-in off). Asked with
    /// the request's head, before its body is read.
    static bool mayHaveLongBody(const Poco::Net::HTTPRequest& head);

    /// Rate limit of the log line for "/api/users" without a session.
    static std::atomic<int> s_apiUserErrCnt;
};

} // namespace kiv
