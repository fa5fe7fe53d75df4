// KivAuth's client of the outside authentication service TesselAuth.

#include "KivAuth.h"

#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/OAuth10Credentials.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <memory>
#include <sstream>

namespace kiv {

namespace {

// Each path is both the request target on the configured host and the name used for that call in
// log lines and error texts, so changing one also changes what users read.
const char kAuthenticatePath[] = "/v1.0/auth/authenticate";
const char kUserViewPath[] = "/v1.0/user/view";
const char kRequestTokenPath[] = "/v1.0/auth/request_token";
const char kVerifyTokenPath[] = "/v1.0/auth/verify_token";

// These prefixes go only into the log line for a non-JSON reply. They end in a space because the
// path follows directly, as in "TesselAuth /v1.0/auth/authenticate replied with".
const char kPasswordPrefix[] = "Can't authenticate TesselAuth credentials.  TesselAuth ";
const char kRequestTokenPrefix[] = "Can't get TesselAuth request-token.  TesselAuth ";
const char kVerifyPrefix[] = "Can't verify TesselAuth token.  TesselAuth ";

// Lines that follow the AUTH convention: information with the component
// prefix when its debug or trace output is on, else debug.
void authDebug(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_AUTH, text);
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    Poco::Net::IPAddress address;
    std::string bare = host;
    // IPv6 hosts may come in URL brackets, which the address parser does not take: "[::1]" is
    // tried as "::1".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    return Poco::Net::IPAddress::tryParse(bare, address) && address.isLoopback();
}

/// Reads fields of a reply while remembering the one being read, so that a
/// missing value can be named.
struct FieldReader
{
    // Name of the last field asked for; the catch blocks pass it to missingText.
    std::string field;

    template <typename T>
    T get(const Poco::JSON::Object::Ptr& object, const std::string& name)
    {
        // Must be set before the lookup, because getValue throws InvalidAccessException on an
        // absent or null value and the handler then needs this name.
        field = name;
        if (object.isNull())
            throw Poco::InvalidAccessException("no object");
        return object->getValue<T>(name);
    }
    // Unlike get, gives a null pointer instead of throwing when the member is absent or no object,
    // so the caller has to test the result.
    Poco::JSON::Object::Ptr object(const Poco::JSON::Object::Ptr& parent, const std::string& name)
    {
        field = name;
        return parent.isNull() ? Poco::JSON::Object::Ptr() : parent->getObject(name);
    }
};

/// Sends one request and reads one JSON object; on any unusable answer the
/// result is AUTH_SERVICE_ERROR with error set.
KivAuthCode exchange(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request, const std::string& body,
                     const std::string& path, const char* prefix, Poco::JSON::Object::Ptr& reply, std::string& error)
{
    // Network failures are not turned into a result code here; they leave as Poco exceptions, and
    // the callers' handlers for InvalidAccessException do not catch them.
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    KIV_DEBUG(path + ": status = " + std::to_string(static_cast<int>(response.getStatus())) + ": " +
              response.getReason());
    std::string text;
    // The body is read to its end before anything is judged. On a keep-alive session, unread bytes
    // would otherwise be taken for the start of the next reply.
    Poco::StreamCopier::copyToString(in, text);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
    {
        error = path + " returned unexpected status " + std::to_string(static_cast<int>(response.getStatus())) + ": " +
                response.getReason();
        return AUTH_SERVICE_ERROR;
    }
    // Both parser exceptions leave this value empty, so malformed text ends in the single isEmpty
    // branch below.
    Poco::Dynamic::Var parsed;
    try
    {
        parsed = Poco::JSON::Parser().parse(text);
    }
    catch (const Poco::JSON::JSONException&)
    {
        parsed.empty();
    }
    catch (const Poco::SyntaxException&)
    {
        parsed.empty();
    }
    if (parsed.isEmpty())
    {
        // The log gets at most the first ten characters of the reply, and the caller's error text
        // gets none of them.
        KivLogger::error(std::string(prefix) + path + " replied with a non-JSON message.  Message preview: '" +
                         text.substr(0, 10) + "'");
        error = path + " replied with a non-JSON message.  See log file for details.";
        return AUTH_SERVICE_ERROR;
    }
    reply = parsed.extract<Poco::JSON::Object::Ptr>();
    if (!handleUnexpectedTAuthJSON(reply, path, error))
        return AUTH_SERVICE_ERROR;
    // Accepted means only that a usable JSON object arrived. Whether the service said yes is in
    // its "success" field, which each caller reads for itself.
    return AUTH_ACCEPTED;
}

// For example, a reply without "userid" gives "/v1.0/auth/authenticate JSON message is missing
// expected 'userid' value." plus the contact hint.
std::string missingText(const std::string& path, const std::string& field)
{
    return path + " JSON message is missing expected '" + field +
           "' value.  Contact a system administrator for assistance.";
}

} // namespace

// Sorts out replies that carry "msg" but no "success". Any other object passes, even an empty one;
// the caller's read of "success" then throws and is reported as a missing value.
bool handleUnexpectedTAuthJSON(const Poco::JSON::Object::Ptr& reply, const std::string& what, std::string& error)
{
    if (reply.isNull())
    {
        KivLogger::error("Invalid pointer at " + std::to_string(__LINE__));
        error = what + " internal error";
        return false;
    }
    if (reply->has("success") || !reply->has("msg"))
        return true;
    const std::string msg = reply->getValue<std::string>("msg");
    // The first text must match in full, the second may stand anywhere in the message; everything
    // else is quoted to the user unchanged.
    if (msg == "Login not permitted from this host.")
        error = "Server doesn't have permission to call " + what + ".  Contact a system administrator for assistance.";
    else if (msg.find("Invalid signature") != std::string::npos)
        error = what + " returned unexpected message: OAuth Error: Invalid signature.  Contact a system administrator "
                       "for assistance.";
    else
        error = what + " returned unexpected message: " + msg + "  Contact a system administrator for assistance.";
    return false;
}

// Builds the session from the scheme, host and port of the setting; no request is sent yet. On a
// null return both the code and the error text are filled in.
Poco::Net::HTTPClientSession* KivAuth::newTesselAuthSession(KivAuthResults& results, std::string& error)
{
    Poco::URI uri;
    try
    {
        uri = Poco::URI(s_authTesselAuthURL.get());
    }
    catch (const Poco::SyntaxException&)
    {
        results.m_code = AUTH_CONFIG_ERROR;
        error = "Server.Auth.TesselAuth.URL is invalid";
        return nullptr;
    }
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    // A URL without a port gets its scheme's default, 443 for https. Every scheme other than https
    // falls to the branch below and is held to the loopback rule.
    if (uri.getScheme() == "https")
        session.reset(new Poco::Net::HTTPSClientSession(uri.getHost(), uri.getPort(),
                                                        Poco::Net::SSLManager::instance().defaultClientContext()));
    else
    {
        // Passwords and tokens must not cross the network in the clear.
        if (!isLoopbackHost(uri.getHost()))
        {
            results.m_code = AUTH_CONFIG_ERROR;
            error = "Server.Auth.TesselAuth.URL must use https unless the service runs on this machine";
            return nullptr;
        }
        session.reset(new Poco::Net::HTTPClientSession(uri.getHost(), uri.getPort()));
    }
    // checkTesselAuthCredentials may send two requests over one session, and this lets the second
    // reuse the connection.
    session->setKeepAlive(true);
    // The arguments are seconds and microseconds. The limit applies to single socket operations,
    // not to the whole exchange, and is read once per session, so a changed setting reaches the
    // next session.
    session->setTimeout(Poco::Timespan(s_tesselAuthTimeoutSec.load(), 0));
    results.m_code = AUTH_ACCEPTED;
    // Ownership passes to the caller; the callers here put the pointer into a unique_ptr at once.
    return session.release();
}

// Checks the name rule first, so a blocked name never reaches the service. Then it posts the
// password and, if a sign-in prolog is configured, looks up the system account with a second
// request. runAsUser is written only in that second case.
KivAuthCode KivAuth::checkTesselAuthCredentials(std::string user, std::string password, std::string& runAsUser,
                                                std::string& error)
{
    authDebug("Attempting TesselAuth authentication for " + user);
    error.clear();
    if (!isTesselAuthUsernameAllowed(user))
    {
        error = "Blocked TesselAuth username " + user;
        return AUTH_DENIED;
    }
    KivAuthResults results;
    std::unique_ptr<Poco::Net::HTTPClientSession> session(newTesselAuthSession(results, error));
    if (!session)
        return AUTH_CONFIG_ERROR;

    // Not const, because it moves on to the second call's path; the handler at the end then names
    // the call that was under way.
    std::string path = kAuthenticatePath;
    FieldReader reader;
    try
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTMLForm form;
        form.add("login", user);
        form.add("password", password);
        form.prepareSubmit(request);
        std::ostringstream body;
        form.write(body);
        Poco::JSON::Object::Ptr reply;
        KivAuthCode code = exchange(*session, request, body.str(), path, kPasswordPrefix, reply, error);
        if (code != AUTH_ACCEPTED)
            return code;
        // A refusal arrives as status 200 with "success" false. That is a denied password, whereas
        // a bad status or unusable reply has already returned AUTH_SERVICE_ERROR.
        if (!reader.get<bool>(reply, "success"))
        {
            error = "Denied TesselAuth password for " + user;
            return AUTH_DENIED;
        }
        // Without a prolog setting the password alone decides, and runAsUser keeps the value the
        // caller passed in.
        if (!s_authOnSignIn.inConfigSet())
            return AUTH_ACCEPTED;
        Poco::JSON::Object::Ptr data = reader.object(reply, "data");
        // Throwing here leads to the common handler, which reports 'data' as the missing value.
        if (data.isNull())
            throw Poco::InvalidAccessException("no data");
        const std::string token = reader.get<std::string>(data, "authentication_token");
        const std::string userId = reader.get<std::string>(data, "userid");

        path = kUserViewPath;
        // User id 42 requests "/v1.0/user/view/42", while path stays without the id, so error
        // texts do not show it.
        Poco::Net::HTTPRequest view(Poco::Net::HTTPRequest::HTTP_GET, path + "/" + userId,
                                    Poco::Net::HTTPMessage::HTTP_1_1);
        // The token from the first reply authorises this lookup, so the two calls cannot be
        // swapped.
        view.set("X-Auth-Token", token);
        code = exchange(*session, view, "", path, kPasswordPrefix, reply, error);
        if (code != AUTH_ACCEPTED)
            return code;
        if (!reader.get<bool>(reply, "success"))
        {
            error = path + " failed: " + reader.get<std::string>(reply, "error");
            return AUTH_SERVICE_ERROR;
        }
        Poco::JSON::Object::Ptr viewData = reply->getObject("data");
        Poco::JSON::Object::Ptr userObject = viewData.isNull() ? nullptr : viewData->getObject("user");
        Poco::JSON::Array::Ptr accounts = userObject.isNull() ? nullptr : userObject->getArray("system_accounts");
        if (viewData.isNull() || userObject.isNull() || accounts.isNull())
        {
            KivLogger::error("Invalid pointer at " + std::to_string(__LINE__));
            error = path + " internal error";
            return AUTH_SERVICE_ERROR;
        }
        if (accounts->size() == 0)
        {
            error = path + " returned zero system accounts";
            return AUTH_SERVICE_ERROR;
        }
        // Only the first entry counts: accounts "op1" and "op2" give "op1", so the service's order
        // decides.
        Poco::JSON::Object::Ptr first = accounts->getObject(0);
        if (first.isNull())
        {
            KivLogger::error("Invalid pointer at " + std::to_string(__LINE__));
            error = path + " internal error";
            return AUTH_SERVICE_ERROR;
        }
        runAsUser = reader.get<std::string>(first, "username");
        authDebug("System account: " + runAsUser);
        return AUTH_ACCEPTED;
    }
    catch (const Poco::InvalidAccessException&)
    {
        error = missingText(path, reader.field);
        return AUTH_SERVICE_ERROR;
    }
}

// Gets a request token with an OAuth-signed POST that has no body. The outputs are valid only with
// AUTH_ACCEPTED: token is already written when "expires_at_utc" turns out to be missing.
KivAuthCode KivAuth::fetchTesselAuthRequestToken(std::string& token, std::string& expiresAt, std::string& error)
{
    KivAuthResults results;
    std::unique_ptr<Poco::Net::HTTPClientSession> session(newTesselAuthSession(results, error));
    if (!session)
        return AUTH_CONFIG_ERROR;
    const std::string path = kRequestTokenPath;
    // The signature covers the full URI, while the request line carries only the path. The path
    // begins with a slash, so the setting should not end in one.
    const std::string signedText = s_authTesselAuthURL.get() + path;
    Poco::URI signedURI;
    try
    {
        signedURI = Poco::URI(signedText);
    }
    catch (const Poco::SyntaxException&)
    {
        error = "Can't fetch TesselAuth request token because '" + signedText + "' is not a valid URI.";
        return AUTH_CONFIG_ERROR;
    }
    FieldReader reader;
    try
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
        // A POST with neither a length nor chunked encoding would not tell the service where its
        // body ends.
        request.setContentLength(0);
        Poco::Net::OAuth10Credentials credentials(s_authTesselAuthApiKey.get(), s_authTesselAuthApiSecret.get());
        // Adds the Authorization header. The secret is only the key of the signature and is not
        // sent itself.
        credentials.authenticate(request, signedURI);
        Poco::JSON::Object::Ptr reply;
        const KivAuthCode code = exchange(*session, request, "", path, kRequestTokenPrefix, reply, error);
        if (code != AUTH_ACCEPTED)
            return code;
        if (reader.get<bool>(reply, "success"))
        {
            token = reader.get<std::string>(reply, "authentication_token");
            expiresAt = reader.get<std::string>(reply, "expires_at_utc");
            return AUTH_ACCEPTED;
        }
        error = "Can't get TesselAuth request-token.  Error: '" + reader.get<std::string>(reply, "error") + "'";
        return AUTH_DENIED;
    }
    catch (const Poco::InvalidAccessException&)
    {
        error = missingText(path, reader.field);
        return AUTH_SERVICE_ERROR;
    }
}

// Asks the service whether authToken belongs to email. The name rule is applied first, as for
// passwords, so a blocked address is denied without a request.
KivAuthCode KivAuth::verifyTesselAuthToken(std::string email, std::string authToken, std::string requestToken,
                                           std::string& error)
{
    if (!isTesselAuthUsernameAllowed(email))
    {
        error = "Denied TesselAuth token for  " + email;
        return AUTH_DENIED;
    }
    KivAuthResults results;
    std::unique_ptr<Poco::Net::HTTPClientSession> session(newTesselAuthSession(results, error));
    if (!session)
        return AUTH_CONFIG_ERROR;
    const std::string path = kVerifyTokenPath;
    FieldReader reader;
    try
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
        // The request token is optional; with an empty one the header is left out altogether.
        if (!requestToken.empty())
            request.set("X-Auth-Token", requestToken);
        Poco::Net::HTMLForm form;
        form.add("email", email);
        form.add("auth_token", authToken);
        form.prepareSubmit(request);
        std::ostringstream body;
        form.write(body);
        Poco::JSON::Object::Ptr reply;
        const KivAuthCode code = exchange(*session, request, body.str(), path, kVerifyPrefix, reply, error);
        if (code != AUTH_ACCEPTED)
            return code;
        if (reader.get<bool>(reply, "success"))
            return AUTH_ACCEPTED;
        // Reading "error" can throw as well; the result is then AUTH_SERVICE_ERROR with 'error'
        // named as missing, not AUTH_DENIED.
        error = "Denied TesselAuth token for  " + email + " (" + reader.get<std::string>(reply, "error") + ")";
        return AUTH_DENIED;
    }
    catch (const Poco::InvalidAccessException&)
    {
        error = missingText(path, reader.field);
        return AUTH_SERVICE_ERROR;
    }
}

} // namespace kiv
