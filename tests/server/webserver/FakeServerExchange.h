/*
 * Implements Poco's server request and response in memory, so that code which expects a live HTTP
 * exchange can be called without a socket. The request takes its method, URI, headers and client
 * address in the constructor; the response gathers the body in a string stream and notes that
 * something was sent. A request also owns a response, which response() returns, but a test may
 * pass a separate one beside it.
 */
#pragma once
// In-memory HTTP server request and response for tests that call the router
// or the reply functions directly: a request with a method, URI, headers,
// client address and body, and a response that keeps what was sent.

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace web_test {

class FakeServerResponse : public Poco::Net::HTTPServerResponse
{
public:
    void sendContinue() override {}
    // The caller writes the body into the returned stream afterwards, so the response counts as
    // sent before its body is complete.
    std::ostream& send() override
    {
        m_sent = true;
        return m_body;
    }
    // Records the sending alone; the file is not read and body() gains nothing.
    void sendFile(const std::string&, const std::string&) override { m_sent = true; }
    void sendBuffer(const void* buffer, std::size_t length) override
    {
        m_sent = true;
        m_body.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    }
    void redirect(const std::string& uri, HTTPStatus status) override
    {
        setStatusAndReason(status);
        set("Location", uri);
        m_sent = true;
    }
    void requireAuthentication(const std::string&) override {}
    bool sent() const override { return m_sent; }

    std::string body() const { return m_body.str(); }
    /// The "name=value" part of the first Set-Cookie header of that name.
    std::string cookie(const std::string& name) const
    {
        // A response may hold several Set-Cookie headers. The name must stand at the start, and
        // the attributes are cut off: "id=7; Path=/" gives "id=7".
        for (const auto& header : *this)
        {
            if (header.first == "Set-Cookie" && header.second.rfind(name + "=", 0) == 0)
                return header.second.substr(0, header.second.find(';'));
        }
        return "";
    }

private:
    bool m_sent = false;
    std::ostringstream m_body;
};

class FakeServerRequest : public Poco::Net::HTTPServerRequest
{
public:
    FakeServerRequest(const std::string& method, const std::string& uri,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& client = "127.0.0.1:50000")
        : m_client(client), m_server("127.0.0.1:8080"), m_params(new Poco::Net::HTTPServerParams)
    {
        setMethod(method);
        setURI(uri);
        for (const auto& header : headers)
            add(header.first, header.second);
    }

    std::istream& stream() override { return m_body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return m_client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *m_params; }
    Poco::Net::HTTPServerResponse& response() const override { return m_response; }
    bool secure() const override { return false; }

private:
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    Poco::Net::HTTPServerParams::Ptr m_params;
    std::istringstream m_body;
    // Mutable because response() is const in Poco's interface but returns a reference through
    // which the response can be changed.
    mutable FakeServerResponse m_response;
};

} // namespace web_test
