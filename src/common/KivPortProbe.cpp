/*
 * Asks over HTTP or HTTPS whether something already listens on a port, and whether a listener is
 * another server of this kind. testPortAvailable only tries to send a request and takes success as
 * a port in use. testServerConnection requests the server information page, reads the JSON answer
 * into kivServerInfo and sums up the outcome as a number from 0 to 3. Both build a context only
 * for HTTPS and let its presence choose the session type. Short timeouts bound the waiting, since
 * start-up depends on it.
 */
#include "KivPortProbe.h"

#include "KivLogger.h"
#include "KivServerInfo.h"
#include "KvlCSCom.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace kiv {

namespace {

// The version this program announces when it asks another server who it is.
const char* const s_clientVersion = "14.0.0";

std::string errnoText(int err)
{
    char buffer[256];
    // This strerror_r returns the text, which need not lie in buffer, so the returned pointer is
    // what gets copied.
    return std::string(strerror_r(err, buffer, sizeof(buffer)));
}

/// Both probes talk to this machine, where the certificate is whatever the
/// local server was given; they need a connection, not an identity. The
/// context is their own, so the process's default client context (used by
/// the clients of outside services) keeps verifying its peers.
Poco::Net::Context::Ptr makeProbeContext()
{
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    return new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params);
}

std::unique_ptr<Poco::Net::HTTPClientSession> makeSession(const std::string& host, unsigned short port,
                                                          const Poco::Net::Context::Ptr& context)
{
    // A null context means plain HTTP. The HTTPS session is returned through its base class, so
    // callers treat both alike.
    if (context)
        return std::make_unique<Poco::Net::HTTPSClientSession>(host, port, context);
    return std::make_unique<Poco::Net::HTTPClientSession>(host, port);
}

// Gives 0 when info is filled, 2 when the JSON is no object and 3 when the instance name is absent
// or unreadable. Broken JSON throws, and testServerConnection turns that into 2.
int readServerInfo(std::istream& body, kivServerInfo& info)
{
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler);
    const Poco::Dynamic::Var value = parser.parse(body);
    if (value.type() != typeid(Poco::JSON::Object::Ptr))
        return 2;
    const Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();

    if (!object->has(KvlCSCom::KIV_HTTP_SERVERINFO_INSTANCE))
        return 3;
    // Has its own catch so that a null instance name gives 3, like a missing one, instead of
    // reaching the caller's catch-all as 2.
    try
    {
        info.m_instance = object->get(KvlCSCom::KIV_HTTP_SERVERINFO_INSTANCE).convert<std::string>();
    }
    catch (const Poco::Exception&)
    {
        return 3;
    }

    // Pairs each JSON key with the text field it fills. Numbers are stored as text, a process id
    // 4711 as "4711". An absent member leaves its field as the caller passed it.
    const struct
    {
        const std::string& key;
        std::string kivServerInfo::*field;
    } members[] = {
        {KvlCSCom::KIV_HTTP_SERVERINFO_OS, &kivServerInfo::m_osName},
        {KvlCSCom::KIV_HTTP_SERVERINFO_VERSION, &kivServerInfo::m_version},
        {KvlCSCom::KIV_HTTP_SERVERINFO_TIME, &kivServerInfo::m_startTime},
        {KvlCSCom::KIV_HTTP_SERVERINFO_PID, &kivServerInfo::m_processId},
        {KvlCSCom::KIV_HTTP_SERVERINFO_CONFIGFILE, &kivServerInfo::m_configFile},
        {KvlCSCom::KIV_HTTP_SERVERINFO_LOGDIR, &kivServerInfo::m_logDir},
    };
    // A member that cannot be read as text throws: the caller makes that 2.
    for (const auto& member : members)
        if (object->has(member.key))
            info.*member.field = object->get(member.key).convert<std::string>();
    return 0;
}

} // namespace

bool testPortAvailable(unsigned short port, const std::string& host, bool useHTTPS, bool critical)
{
    Poco::Net::Context::Ptr context;
    if (useHTTPS)
    {
        // Kept apart from the probing try below, whose catch-all would report a failed context as
        // a free port.
        try
        {
            context = makeProbeContext();
        }
        catch (const Poco::Net::SSLContextException& e)
        {
            // A context error points to the server's key or certificate settings, so it is logged
            // with that hint and passed on. Other failures count as port not available.
            KivLogger::error(e.displayText());
            KivLogger::error("Verify openSSL.server.privateKeyFile and openSSL.server.certificateFile are "
                             "correct and try again");
            throw;
        }
        catch (...)
        {
            KivLogger::error("Unexpected error while testing server port: '" + errnoText(errno) + "'");
            return false;
        }
    }

    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = makeSession(host, port, context);
        // A firewall that drops silently may delay start-up only briefly.
        session->setTimeout(Poco::Timespan(0, 250 * 1000));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "test-if-port-is-available.html",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // The answer is not awaited; that a listener took the request is enough.
        session->sendRequest(request);
    }
    catch (...)
    {
        // Nothing took the request: the port is free.
        return true;
    }

    const std::string text = "Port '" + std::to_string(port) + "' already used by other application.";
    // critical changes only the log level; the result is false either way.
    if (critical)
        KivLogger::critical(text);
    else
        KivLogger::error(text);
    return false;
}

// Returns 0 for a server that identified itself, 1 for a redirect to its sign-in page, 2 when the
// exchange or the reading failed, and 3 for an answer that does not fit. Callers should go by this
// number: after a 2, m_instance may already be filled if a later member could not be read.
int testServerConnection(bool useHTTPS, const std::string& host, int port, const std::string& pathPrefix,
                         kivServerInfo& info)
{
    Poco::Net::Context::Ptr context;
    // Outside the try, so a context that cannot be built reaches the caller as an exception, not
    // as 2.
    if (useHTTPS)
        context = makeProbeContext();

    // Keeps a name from an earlier probe from surviving a failed one.
    info.m_instance.clear();
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session =
            makeSession(host, static_cast<unsigned short>(port), context);
        session->setKeepAlive(true);
        // Asked only to name another local server: one that never answers
        // must not hold start-up for POCO's default minute.
        session->setTimeout(Poco::Timespan(1, 0));

        // The slash is added here: the prefix "/abc" gives "/abc/svrinfo.html", and an empty one
        // "/svrinfo.html".
        Poco::URI uri(pathPrefix + "/" + "svrinfo.html");
        uri.addQueryParameter(KvlCSCom::KIV_MSG_TYPE, std::to_string(static_cast<int>(KvlCSCom::HTTP_SERVERINFO)));
        uri.addQueryParameter(KvlCSCom::KIV_NET_VERSION,
                              std::to_string(KvlCSCom::KIV_NET_MAJOR) + "." + std::to_string(KvlCSCom::KIV_NET_MINOR));
        uri.addQueryParameter(KvlCSCom::KIV_CLNT_VERSION, s_clientVersion);
        // Only path and query go into the request line; the host was given to the session.
        const std::string requestUri = uri.getPathAndQuery();

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, requestUri, Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        // The stream belongs to the session, so the body has to be read before the session goes
        // out of scope.
        std::istream& body = session->receiveResponse(response);

        switch (response.getStatus())
        {
        case Poco::Net::HTTPResponse::HTTP_OK:
            return readServerInfo(body, info);
        case Poco::Net::HTTPResponse::HTTP_MOVED_PERMANENTLY:
        case Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT:
        {
            // Location may be relative. Resolved against "/abc/svrinfo.html", "signin.html"
            // becomes "/abc/signin.html", which contains the slash the search needs. Without the
            // header the target stays the request itself.
            Poco::URI target(requestUri);
            if (response.has("Location"))
                target.resolve(response.get("Location"));
            return target.toString().find("/signin.html") != std::string::npos ? 1 : 3;
        }
        default:
            return 3;
        }
    }
    catch (...)
    {
        // A refused connection, a timeout and unreadable JSON all end here.
        return 2;
    }
}

} // namespace kiv
