#pragma once
// The users endpoint "/api/users".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The users endpoint "/api/users". Checks the method and answers 501
/// to a request that passes. One object per request.
class UsersRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    UsersRequestHandler() = default;
    ~UsersRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
