#pragma once
// The users endpoint "/api/users".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The users endpoint "/api/users". Checks the method; the endpoint's work itself is
/// not available in this build and is answered 501. One object per request.
class UsersRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    UsersRequestHandler() = default;
    ~UsersRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
