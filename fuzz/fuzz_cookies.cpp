// Cookies of a browser request: the session cookie lookup, the reconnect
// cookie ("RID") with its user name, flags and keyed hash, the reconnect
// handler that turns a good one into a new session, and the SameSite policy
// read from the User-Agent. Input as for the router target; "{SESSION}" and
// "{RID}" stand for a live session cookie and the reconnect cookie of a live
// sign-in of this client.

#include "FuzzRequest.h"
#include "FuzzSupport.h"

#include "KivCommonGlobals.h"
#include "RestartGuids.h"
#include "SameSitePolicy.h"
#include "ServerWebHub.h"
#include "SessionReConnectHandler.h"
#include "UserSession.h"

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/NameValueCollection.h>

#include <exception>
#include <memory>
#include <string>

using namespace kiv;

namespace {

const std::string kClient = "127.0.0.1:50000";
std::string s_sessionCookie;
std::string s_rid;

/// The session ids a response's Set-Cookie headers created.
void removeCreatedSessions(const web_test::FakeServerResponse& response, const std::string& keep)
{
    const std::string name = getCookieName(false) + "=";
    for (const auto& header : response)
    {
        if (header.first != "Set-Cookie" || header.second.rfind(name, 0) != 0)
            continue;
        const std::string id = header.second.substr(name.size(), header.second.find(';') - name.size());
        if (!id.empty() && name + id != keep)
            UserSession::removeUserSession(id);
    }
}

/// The reconnect cookie a sign-in of user from kClient is given.
std::string reconnectCookieOfASignIn(const std::string& user)
{
    web_test::FakeServerRequest request("POST", "/signin", {}, kClient);
    web_test::FakeServerResponse response;
    const std::string id = UserSession::createSessionID(user, false, true, request, response, nullptr, ROLE_USER);
    web_test::FakeServerResponse withCookie;
    createSessionRestartID(id, request, withCookie);
    const std::string name = std::string(kReconnectCookieName) + "=";
    for (const auto& header : withCookie)
        if (header.first == "Set-Cookie" && header.second.rfind(name, 0) == 0)
            return header.second.substr(name.size(), header.second.find(';') - name.size());
    return std::string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    ServerWebHub::install();
    s_bSessionMigrationEnabled.get();
    s_bSessionMigrationEnabled.set(true);
    s_sessionCookie = fuzz::signedInCookie("alice");
    s_rid = reconnectCookieOfASignIn("alice");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::RequestText text = fuzz::readRequest(data, size, {{"{SESSION}", s_sessionCookie}, {"{RID}", s_rid}});
    std::unique_ptr<web_test::FakeServerRequest> request;
    try
    {
        request = fuzz::makeRequest(text, kClient);
    }
    catch (const std::exception&)
    {
        return 0;
    }

    fuzz::quietly([&] {
        std::shared_ptr<UserSession> session;
        UserSession::checkSessionCookie(*request, session);
    });
    fuzz::quietly([&] { validateReconnectCookie(*request); });
    fuzz::quietly([&] {
        Poco::Net::NameValueCollection cookies;
        request->getCookies(cookies);
        for (const auto& cookie : cookies)
        {
            getUserName(cookie.second);
            getIsConfigFileUser(cookie.second);
            getIsOSAuthUser(cookie.second);
            checkClientToken(kClient, cookie.second);
        }
    });
    for (const auto& header : text.headers)
    {
        if (header.first == "X-Forwarded-For" || header.first == "Address")
            clientHostOf(header.second);
        if (header.first == "User-Agent")
        {
            shouldSendSameSiteNone(header.second);
            fuzz::quietly([&] {
                Poco::Net::HTTPCookie cookie("TDSID", "x");
                setSameSiteOption(cookie, *request);
                cookie.toString();
            });
        }
    }
    web_test::FakeServerResponse response;
    try
    {
        SessionReConnectHandler().handleRequest(*request, response);
    }
    catch (const std::exception&)
    {
    }
    // A reconnect made a session; the store would fill up over a long run.
    removeCreatedSessions(response, s_sessionCookie);
    return 0;
}
