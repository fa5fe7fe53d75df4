#pragma once
// An HTTP request read from a fuzz input: the first line "METHOD URI", then
// header lines "Name: value" up to an empty line. Placeholders let the seeds
// carry what only this process can make: "{SESSION}" becomes the
// "name=value" of a live session cookie, "{RID}" the value of a reconnect
// cookie that this client address would be given now.

#include "FakeServerExchange.h"
#include "UserSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

inline void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

struct RequestText
{
    std::string method = "GET";
    std::string uri = "/";
    std::vector<std::pair<std::string, std::string>> headers;
};

inline RequestText readRequest(const uint8_t* data, std::size_t size,
                               const std::vector<std::pair<std::string, std::string>>& placeholders)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& placeholder : placeholders)
        replaceAll(text, placeholder.first, placeholder.second);
    RequestText request;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= text.size())
    {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first)
        {
            first = false;
            const std::size_t space = line.find(' ');
            request.method = line.substr(0, space);
            request.uri = space == std::string::npos ? std::string() : line.substr(space + 1);
            continue;
        }
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
}

/// The fake request of a request text; a URI POCO refuses is kept as text
/// only by the request, as a real server's parser would keep it.
inline std::unique_ptr<web_test::FakeServerRequest> makeRequest(const RequestText& text,
                                                                const std::string& client = "127.0.0.1:50000")
{
    return std::make_unique<web_test::FakeServerRequest>(text.method, text.uri, text.headers, client);
}

/// Signs one browser in and returns the "name=value" of its session cookie.
inline std::string signedInCookie(const std::string& user)
{
    web_test::FakeServerRequest request("POST", "/signin");
    web_test::FakeServerResponse response;
    kiv::UserSession::createSessionID(user, false, false, request, response, nullptr, kiv::ROLE_USER);
    for (const auto& header : response)
        if (header.first == "Set-Cookie")
            return header.second.substr(0, header.second.find(';'));
    return std::string();
}

} // namespace fuzz
