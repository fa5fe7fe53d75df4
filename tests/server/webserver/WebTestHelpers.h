#pragma once
// Helpers of the web server tests: the process's configuration object, a web
// root of our own, and a small HTTP(S) client that returns status, headers
// and the (inflated) body of one request.

#include "../../common/ConfigTestHelpers.h"

#include "ConfigShellPathValue.h"
#include "ServerRunConfig.h"

#include <Poco/InflatingStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace web_test {

/// Points ServerRunConfig::webPath at folder (made to end with "/").
inline void setWebRoot(const std::string& folder)
{
    config_test::layered();
    kiv::ConfigShellPathValue* entry = kiv::ServerRunConfig::m_webPath.load();
    if (entry == nullptr)
    {
        entry = new kiv::ConfigShellPathValue("Server.Paths.WebPath", folder, 1, 0);
        kiv::ServerRunConfig::m_webPath.store(entry);
    }
    entry->setString(folder.back() == '/' ? folder : folder + "/");
}

/// Sets a setting for a test. The value is loaded first, so that the first
/// read afterwards does not replace the test's value with the configured one.
template <typename Entry>
void setText(Entry& entry, const std::string& text)
{
    entry.get();
    entry.setString(text);
}

template <typename Entry, typename Value>
void setValue(Entry& entry, Value value)
{
    entry.get();
    entry.set(value);
}

struct Reply
{
    int status = 0;
    Poco::Net::NameValueCollection headers;
    std::string body;
    std::vector<std::string> cookies;

    bool has(const std::string& name) const { return headers.has(name); }
    std::string header(const std::string& name) const { return headers.get(name, ""); }
};

struct Request
{
    std::string method = "GET";
    std::string uri = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/x-www-form-urlencoded";
    bool noHost = false;
};

/// One request to 127.0.0.1:port; a gzip body is inflated. With a context the
/// session speaks TLS.
inline Reply fetch(unsigned short port, const Request& request, Poco::Net::Context::Ptr tls = nullptr)
{
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (tls)
        session.reset(new Poco::Net::HTTPSClientSession("127.0.0.1", port, tls));
    else
        session.reset(new Poco::Net::HTTPClientSession("127.0.0.1", port));
    session->setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest out(request.method, request.uri, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& header : request.headers)
        out.set(header.first, header.second);
    if (request.noHost)
        out.erase("Host");
    if (!request.body.empty() || request.method == "POST")
    {
        out.setContentType(request.contentType);
        out.setContentLength(static_cast<std::streamsize>(request.body.size()));
    }
    if (request.noHost)
    {
        // HTTPClientSession adds Host when the request has none; send by hand.
        out.setHost("");
    }
    std::ostream& body = session->sendRequest(out);
    body << request.body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    for (const auto& header : response)
    {
        if (Poco::icompare(header.first, "Set-Cookie") == 0)
            reply.cookies.push_back(header.second);
        reply.headers.add(header.first, header.second);
    }
    std::ostringstream text;
    if (response.get("Content-Encoding", "") == "gzip")
    {
        Poco::InflatingInputStream inflate(in, Poco::InflatingStreamBuf::STREAM_GZIP);
        Poco::StreamCopier::copyStream(inflate, text);
    }
    else
        Poco::StreamCopier::copyStream(in, text);
    reply.body = text.str();
    return reply;
}

inline Reply get(unsigned short port, const std::string& uri,
                 std::vector<std::pair<std::string, std::string>> headers = {})
{
    Request request;
    request.uri = uri;
    request.headers = std::move(headers);
    return fetch(port, request);
}

} // namespace web_test
