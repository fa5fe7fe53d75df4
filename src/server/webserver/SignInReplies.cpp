/*
 * Builds each sign-in answer as a Poco JSON object and passes it to one local helper, which turns
 * it into text and sends it with status 200. The caller learns the outcome from the "success"
 * member, not from the HTTP status. A separate helper trims blanks from text.
 */
#include "SignInReplies.h"

#include "WebServerResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>

namespace kiv {

namespace {

void send(Poco::Net::HTTPServerResponse& response, Poco::JSON::Object& reply)
{
    std::ostringstream out;
    reply.stringify(out);
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, out.str());
}

} // namespace

void sendSignInSuccess(Poco::Net::HTTPServerResponse& response)
{
    Poco::JSON::Object reply;
    reply.set("success", true);
    send(response, reply);
}

void sendSignInError(Poco::Net::HTTPServerResponse& response, const std::string& error)
{
    Poco::JSON::Object reply;
    reply.set("error", error);
    reply.set("success", false);
    send(response, reply);
}

void sendSignInSuccessWith(Poco::Net::HTTPServerResponse& response, const std::string& key, const std::string& value)
{
    Poco::JSON::Object reply;
    reply.set("success", true);
    // set() replaces a member of the same name, so a key of "success" would overwrite the flag.
    reply.set(key, value);
    send(response, reply);
}

void sendSignInErrorWith(Poco::Net::HTTPServerResponse& response, const std::string& error, const std::string& key,
                         const std::string& value)
{
    Poco::JSON::Object reply;
    reply.set("error", error);
    reply.set("success", false);
    reply.set(key, value);
    send(response, reply);
}

std::string trimAsciiSpace(const std::string& text)
{
    // A fixed list, unlike std::isspace, depends on no locale and takes negative char values, such
    // as UTF-8 bytes.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(text[first]))
        ++first;
    while (last > first && isSpace(text[last - 1]))
        --last;
    // For " a b\t" first is 1 and last is 4, giving "a b"; for blanks alone both meet and the
    // result is empty.
    return text.substr(first, last - first);
}

} // namespace kiv
