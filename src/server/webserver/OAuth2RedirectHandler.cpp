/*
 * Finishes a sign-in when the browser returns from the authorization server. The state is checked
 * against its cookie and used up first; only then is the code exchanged for an access token, the
 * token for a user name, and the name for a session. Both exchanges run one after the other over a
 * single HTTPS client session. Work before the session exists only needs an error reply on
 * failure, while work after it must also remove the session and its cookies, which is why the
 * handler has two separate try blocks.
 */
#include "OAuth2RedirectHandler.h"

#include "CSRFTokens.h"
#include "KivAuth.h"
#include "KivLogger.h"
#include "OAuth2AccessTokenResponseException.h"
#include "OAuth2LinkRequestHandler.h"
#include "OAuth2TokenInfoResponseException.h"
#include "RestartGuids.h"
#include "ServerRunConfig.h"
#include "Sha512Crypt.h"
#include "SignInReplies.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <exception>
#include <memory>
#include <sstream>

namespace kiv {

// Atomic because request threads read it while another thread may set it. Each request reads it
// once, so a change counts from the next sign-in on.
std::atomic<int> OAuth2RedirectHandler::s_timeoutSec{60};

namespace {

// The path the state cookie was set for: the folder of the redirect path the
// browser came back to.
std::string cookiePathOf(const Poco::Net::HTTPServerRequest& request)
{
    std::string path;
    try
    {
        // Taking only the path drops the query, whose values could contain slashes:
        // "/auth/redirect?x=a/b" must give "/auth/", not a piece of the query.
        path = Poco::URI(request.getURI()).getPath();
    }
    catch (const Poco::Exception&)
    {
        // A request URI that can't be parsed still gets a valid cookie path, and the request goes
        // on to the normal checks.
        path = "/";
    }
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

std::string stateCookieOf(const Poco::Net::HTTPServerRequest& request)
{
    Poco::Net::NameValueCollection cookies;
    request.getCookies(cookies);
    // A missing cookie gives an empty string, which isValidState() refuses.
    return cookies.get(OAuth2LinkRequestHandler::STATE_COOKIE_NAME, "");
}

Poco::JSON::Object::Ptr parseObject(const std::string& body)
{
    Poco::JSON::Parser parser;
    // Malformed text makes the parser throw, and valid JSON that isn't an object, such as an
    // array, makes extract() throw. Both are POCO exceptions, which handleRequest() turns into an
    // error reply.
    return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

// The client session to the authorization server ends with the request,
// whichever way the handler leaves.
struct SessionCloser
{
    // A reference to the handler's own pointer, so the closer also sees a session created after
    // the closer itself.
    std::unique_ptr<Poco::Net::HTTPClientSession>& session;
    ~SessionCloser()
    {
        if (session)
        {
            // Closes the connection; the next line destroys the session object.
            session->reset();
            session.reset();
        }
    }
};

} // namespace

OAuth2RedirectHandler::OAuth2RedirectHandler(const std::string& clientID, const std::string& clientSecret,
                                             const std::string& host, const std::string& tokenPath,
                                             const std::string& tokenInfoPath)
    : m_clientID(clientID), m_clientSecret(clientSecret), m_host(host), m_tokenPath(tokenPath),
      m_tokenInfoPath(tokenInfoPath)
{
}

OAuth2RedirectHandler::~OAuth2RedirectHandler() = default;

void OAuth2RedirectHandler::initialize()
{
    KivAuth::reloadAuthConfig();
}

bool OAuth2RedirectHandler::isValidState(const std::string& state, const std::string& stateCookie)
{
    KIV_TRACE("OAuth2RedirectHandler::isValidState()");
    if (state.empty() || stateCookie.empty())
        return false;
    // Only a state this server handed to this browser matches its cookie, so
    // a page's or a session's token is never consumed here.
    if (!constantTimeEquals(OAuth2LinkRequestHandler::stateCookieValue(state), stateCookie))
        return false;
    // Consuming comes last, so an attempt with the wrong cookie doesn't use up somebody else's
    // state. The result is false for a state that has expired or was already used.
    return consumeCSRFToken(state);
}

// Has to run before the form's prepareSubmit(), which looks at the method: for a POST it puts the
// fields into the body, for a GET it would append them, secret included, to the URI.
void OAuth2RedirectHandler::initializeOAuthRequest(const std::string& path, const std::string& token,
                                                   Poco::Net::HTTPRequest& request)
{
    request.setMethod(Poco::Net::HTTPRequest::HTTP_POST);
    request.setURI(path);
    request.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Authorization", "Bearer " + token);
    request.set("Accept", "application/json");
}

int OAuth2RedirectHandler::receiveJSONResponse(Poco::Net::HTTPClientSession* session, std::string& body)
{
    KIV_TRACE("OAuth2RedirectHandler::receiveJSONResponse()");
    Poco::Net::HTTPResponse reply;
    std::istream& in = session->receiveResponse(reply);
    const int status = static_cast<int>(reply.getStatus());
    KIV_DEBUG("Response status = " + std::to_string(status) + ": " + reply.getReason());
    std::ostringstream text;
    // The body is read to its end because the next request may go over the same kept-alive
    // connection, where unread bytes would be in the way.
    Poco::StreamCopier::copyStream(in, text);
    body = text.str();
    // An unexpected status is logged but doesn't throw, since OAuth2 servers send their error
    // details as JSON with a status such as 400. The callers judge the reply by its members.
    if (status != Poco::Net::HTTPResponse::HTTP_OK)
        KivLogger::error("Response returned unexpected status " + std::to_string(status) + ": " + reply.getReason());
    return status;
}

// Writes accessToken only on success; on failure it throws and leaves the argument as it was.
void OAuth2RedirectHandler::fetchAccessToken(Poco::Net::HTTPClientSession* session, const std::string& code,
                                             std::string& accessToken)
{
    KIV_TRACE("OAuth2RedirectHandler::fetchAccessToken()");
    Poco::Net::HTTPRequest request;
    initializeOAuthRequest(m_tokenPath, accessToken, request);
    Poco::Net::HTMLForm form;
    form.add("client_id", m_clientID);
    form.add("client_secret", m_clientSecret);
    form.add("grant_type", "authorization_code");
    form.add("code", code);
    form.prepareSubmit(request);
    KIV_DEBUG("OAuth2RedirectHandler::fetchAccessToken() - sendRequest");
    form.write(session->sendRequest(request));
    KIV_DEBUG("OAuth2RedirectHandler::fetchAccessToken() - receiveJSON");
    std::string body;
    receiveJSONResponse(session, body);
    const Poco::JSON::Object::Ptr reply = parseObject(body);
    // An "error" member decides before anything else, so a reply that has both an error and a
    // token counts as a failure.
    if (!reply->has("error"))
    {
        if (!reply->has("access_token"))
            throw OAuth2AccessTokenResponseException("Can't find access token in JSON response");
        accessToken = reply->getValue<std::string>("access_token");
        return;
    }
    // The description is optional in the reply and defaults to an empty string: "invalid_grant"
    // alone is shown as 'invalid_grant: '.
    throw OAuth2AccessTokenResponseException("Can't fetch access token.  Server replied: '" +
                                             reply->getValue<std::string>("error") + ": " +
                                             reply->optValue<std::string>("error_description", "") + "'");
}

// Sends the token both in the Authorization header and as a form field, and sets userName only
// when the reply holds a well-formed user_id.
void OAuth2RedirectHandler::fetchTokenInfo(Poco::Net::HTTPClientSession* session, const std::string& accessToken,
                                           std::string& userName)
{
    KIV_TRACE("OAuth2RedirectHandler::fetchTokenInfo()");
    Poco::Net::HTTPRequest request;
    initializeOAuthRequest(m_tokenInfoPath, accessToken, request);
    Poco::Net::HTMLForm form;
    form.add("client_id", m_clientID);
    form.add("client_secret", m_clientSecret);
    form.add("token", accessToken);
    form.prepareSubmit(request);
    KIV_DEBUG("OAuth2RedirectHandler::fetchTokenInfo() - sendRequest");
    form.write(session->sendRequest(request));
    KIV_DEBUG("OAuth2RedirectHandler::fetchTokenInfo() - receiveJSON");
    std::string body;
    receiveJSONResponse(session, body);
    const Poco::JSON::Object::Ptr reply = parseObject(body);
    if (!reply->has("error"))
    {
        if (!reply->has("user_id"))
            throw OAuth2TokenInfoResponseException("Can't find user_id in JSON response");
        const std::string userID = reply->getValue<std::string>("user_id");
        const std::string::size_type at = userID.find('@');
        // Exactly one "@" is required. "jo@site" has it at index 2 and gives "jo"; "jo" and
        // "jo@site@x" are refused. "@site" passes here with an empty name, which handleRequest()
        // then rejects.
        if (at == std::string::npos || userID.find('@', at + 1) != std::string::npos)
            throw OAuth2TokenInfoResponseException("user_id must be in the form of <user>@<domain>.  Found: " + userID);
        userName = userID.substr(0, at);
        return;
    }
    throw OAuth2TokenInfoResponseException("Can't fetch token info.  Server replied: '" +
                                           reply->getValue<std::string>("error") + ": " +
                                           reply->optValue<std::string>("error_description", "") + "'");
}

void OAuth2RedirectHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    KIV_TRACE("OAuth2RedirectHandler::handleRequest()");
    KivAuth::reloadAuthConfig();
    // Worked out before the try blocks because the failure path at the end needs it again.
    const std::string cookiePath = cookiePathOf(request);
    std::unique_ptr<Poco::Net::HTTPClientSession> client;
    // Declared after the pointer it refers to, so it is destroyed first, while that pointer still
    // exists.
    SessionCloser closer{client};

    // Logs in every case but answers only while no reply has been sent, so it can be called at any
    // point of the request.
    auto fail = [&](const std::string& text) {
        KivLogger::error("Error with OAuth2 redirect: " + text);
        if (!response.sent())
            sendSignInError(response, text);
    };

    // Lives outside the first try block because the clean-up at the end needs it to remove the
    // session.
    std::string sessionID;
    try
    {
        Poco::Net::HTMLForm form(request, request.stream());
        // A state is good for one attempt, so its cookie goes with every answer.
        OAuth2LinkRequestHandler::clearStateCookie(request, response, cookiePath);
        if (!checkHTTPMethod(request, response, {"POST"}))
            return;
        if (!form.has("state"))
            throw Poco::InvalidArgumentException("Argument 'state' is required");
        if (!form.has("code"))
            throw Poco::InvalidArgumentException("Argument 'code' is required");
        const std::string state = form.get("state");
        const std::string code = form.get("code");
        // The state is used up here, before the server is contacted. If a later step fails, the
        // browser needs a new link to try again.
        if (!isValidState(state, stateCookieOf(request)))
        {
            KivLogger::error("OAuth2RedirectHandler found mismatching 'state' values  from " +
                             request.clientAddress().toString());
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
            // With a length of zero the client knows that the reply ends with its headers.
            response.setContentLength(0);
            response.send();
            return;
        }

        // The client secret, the code and the token never travel in the
        // clear, whatever scheme the browser used.
        const Poco::URI server("https://" + m_host);
        // The configured host may carry a port: "auth:8443" connects to 8443, and "auth" alone to
        // 443, the default for the https scheme.
        client.reset(new Poco::Net::HTTPSClientSession(server.getHost(), server.getPort(),
                                                       Poco::Net::SSLManager::instance().defaultClientContext()));
        // Lets the token info request reuse the connection of the token request, without a second
        // TLS handshake.
        client->setKeepAlive(true);
        // The two arguments are seconds and microseconds, so the initial value gives 60 s.
        client->setTimeout(Poco::Timespan(s_timeoutSec.load(), 0));

        std::string accessToken;
        fetchAccessToken(client.get(), code, accessToken);
        std::string userName;
        fetchTokenInfo(client.get(), accessToken, userName);
        if (userName.empty())
            throw Poco::InvalidArgumentException("Username can't be empty.");
        // The last step of this block: any failure before it leaves no session to remove.
        sessionID = UserSession::createSessionID(userName, true, false, request, response, nullptr, ROLE_USER);
    }
    catch (const Poco::Exception& e)
    {
        fail(e.displayText());
        return;
    }
    catch (const std::exception& e)
    {
        fail(e.what());
        return;
    }

    std::string error;
    try
    {
        if (s_bSessionMigrationEnabled)
            createSessionRestartID(sessionID, request, response);
        // The page is read completely before sending starts, so a failure to read it can still be
        // answered with an error.
        const std::string page = readHTML(Poco::Path(ServerRunConfig::webPath() + "oauth2-redirect.html"));
        sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_OK, page);
        return;
    }
    catch (const Poco::Exception& e)
    {
        error = e.displayText();
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    // A failed sign-in leaves nothing behind: the session goes, and its
    // cookies are taken back out of the reply before it is sent.
    UserSession::removeUserSession(sessionID, &request);
    if (!response.sent())
    {
        // Erases every Set-Cookie header, including the one that clears the state cookie, so that
        // one is added again right after.
        response.erase("Set-Cookie");
        OAuth2LinkRequestHandler::clearStateCookie(request, response, cookiePath);
    }
    // Runs after the clean-up, because its reply carries whatever cookies the response holds at
    // that moment.
    fail(error);
}

} // namespace kiv
