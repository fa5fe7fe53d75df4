#pragma once
// The JSON answers of the sign-in endpoints: {"success":true} or
// {"error":"...","success":false}, written by the JSON library (members in
// key order, no blanks), always with status 200.

#include <string>

namespace Poco {
namespace Net {
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

void sendSignInSuccess(Poco::Net::HTTPServerResponse& response);
void sendSignInError(Poco::Net::HTTPServerResponse& response, const std::string& error);
/// The success object with one more text member (for example "uri").
void sendSignInSuccessWith(Poco::Net::HTTPServerResponse& response, const std::string& key, const std::string& value);
/// The error object with one more text member.
void sendSignInErrorWith(Poco::Net::HTTPServerResponse& response, const std::string& error, const std::string& key,
                         const std::string& value);
/// The text with ASCII white space cut off at both ends.
std::string trimAsciiSpace(const std::string& text);

} // namespace kiv
