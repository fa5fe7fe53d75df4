#pragma once
// What the web API's endpoints share: the administration exceptions, the
// one shape of their JSON replies, the turning of a caught exception into a
// log line and a 500 reply, and the session rules of the endpoints that
// change something (file transfer, settings, restart).

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace Poco {
namespace JSON {
class Object;
}
namespace Net {
class HTMLForm;
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

class UserSession;

/// A failed administration call; its message is the reason. Name: "ServerAPI Exception".
POCO_DECLARE_EXCEPTION(, ServerAPIException, Poco::Exception)
/// An administration call refused for lack of rights. Name: "ServerAPI Authentication Denied".
POCO_DECLARE_EXCEPTION(, ServerAPIAuthDeniedException, ServerAPIException)

/// The compact text of a reply object; members come out in byte order of
/// their names (the object must not keep insertion order).
std::string apiReplyText(const Poco::JSON::Object& reply);
/// Sends {"error": error, "message": message, "success": false} with the status.
void sendAPIRefusal(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                    const std::string& error, const std::string& message);

/// Logs "Error calling <path>: <what> from <client>" (lifted by the tokens
/// in comp, else at error level; comp 0 is never lifted) and answers 500 with
/// "error" the what() text and "message": the exception's message for a
/// POCO exception, else unexpectedMessage. When the reply has gone out
/// already only the log line is written.
void replyAPIException(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       const std::string& path, uint64_t comp, const std::exception& error,
                       const std::string& unexpectedMessage);
/// The same with "message" given by the caller for both kinds.
void replyAPIExceptionWithMessage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                  const std::string& path, uint64_t comp, const std::exception& error,
                                  const std::string& message);

/// With web sign-in on, true only for a request with a valid session (set in
/// session); otherwise answers 403 {"error": "Not signed in", ...} and
/// returns false. With sign-in off true, session left null.
bool requireSessionWhenSignInOn(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                std::shared_ptr<UserSession>& session);

/// For changes of the server's configuration or run state: true only with
/// sign-in on, a valid user-role session with configuration access and that
/// session's CSRF token in the form (else the header). Otherwise answers
/// with a refusal (200, "error" the title given), or 400/403 for the token,
/// and returns false.
bool requireConfigAdmin(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const Poco::Net::HTMLForm& form, const std::string& title);

} // namespace kiv
