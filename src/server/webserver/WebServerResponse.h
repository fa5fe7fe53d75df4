#pragma once
// The reply toolbox of the web server's handlers: the security headers, the
// content security policy with a per-reply script nonce, JSON, buffer, file,
// HTML and page-redirect replies, and the HTML templates of the web root with
// their placeholders filled.
//
// Every text that comes from a request, a log, an exception or a setting is
// HTML-escaped (htmlEscape) before it goes into a page. Nonces are put into
// the page template before such texts are inserted.

#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <map>
#include <string>

namespace Poco {
class Path;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

/// The value of "Server.Auth.Enabled" (false while its error latch is set).
bool authEnabled();

/// The standard security headers; a "Cache-Control" set before stays.
void setDefaultHeaders(Poco::Net::HTTPServerResponse& response);

/// Sends the JSON text as the whole reply, with its Content-Length.
void sendJSONServerResponse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                            const std::string& json);
/// Sends the bytes as the whole reply, with their length.
void sendBufferServerResponse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                              const char* data, std::size_t size);
/// Sends a file of the web root (gzip for large text types when accepted).
/// Raises Poco::FileNotFoundException "Can't open <path>" after the headers
/// went out when the file can't be opened.
void sendFileServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            Poco::Net::HTTPResponse::HTTPStatus status, const Poco::Path& file,
                            const std::string& contentType);
/// Sends an HTML page built from a trusted template: nonce attributes on its
/// script and style tags, then the CSRF token, resource tag and path prefix
/// placeholders filled; the body runs until the connection closes.
void sendHTMLServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            Poco::Net::HTTPResponse::HTTPStatus status, const std::string& html);
/// The same for a template whose placeholders (keys of values) take texts
/// from outside: the nonces go into the template first, then every value is
/// HTML-escaped and inserted.
void sendHTMLServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            Poco::Net::HTTPResponse::HTTPStatus status, const std::string& htmlTemplate,
                            const std::map<std::string, std::string>& values);
/// Answers with the web root's page of that name: the page itself for a GET,
/// else 307 with a JSON body naming it. Raises FileModifiedException (message:
/// the file's path) when the page fails its digest check.
void sendRedirectHTMLServerResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                    Poco::Net::HTTPResponse::HTTPStatus status, const std::string& page);

/// The file's text with the sign-in placeholders filled (sign-in pages) or
/// the documentation search forms made to fit the policy ("docs" pages).
/// Raises Poco::FileNotFoundException "Can't open <path>".
std::string readHTML(const Poco::Path& file);
/// The text with every occurrence of each key replaced by its value, keys in
/// ascending order.
std::string translate(const std::map<std::string, std::string>& values, const std::string& text);
/// The text with &, <, >, " and ' written as character references.
std::string htmlEscape(const std::string& text);
/// The text as the inside of a JavaScript string literal in any quotes
/// (', " or `), safe in a script element too: backslash, quotes, "$", "<",
/// ">", "&", control characters, U+2028 and U+2029 become escapes.
std::string javaScriptStringEscape(const std::string& text);
/// The fixed identification comment that opens every HTML reply.
const std::string& htmlIdentificationComment();

} // namespace kiv
