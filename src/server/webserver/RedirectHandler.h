#pragma once
// The router's redirect: 307 Temporary Redirect to a fixed location.

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace kiv {

/// Answers one request with a redirect to its target; one object per request.
class RedirectHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit RedirectHandler(std::string target) : m_target(std::move(target)) {}
    ~RedirectHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    const std::string& target() const { return m_target; }

private:
    std::string m_target;
};

} // namespace kiv
