#pragma once
// Helpers of the authentication tests: a loopback HTTP server whose requests
// go to the handler a test names by path, cookies of replies, a configuration
// file of the test's own that the sign-in reload reads, and a console user
// driven through the stand-in.

#include "WebTestHelpers.h"

#include "OSSession.h"
#include "Server.h"
#include "StandinConsoleUser.h"
#include "TestServers.h"

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace auth_test {

using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

/// A loopback HTTP server that hands each request to the handler registered
/// for its path (404 otherwise).
class RoutedServer
{
public:
    RoutedServer()
        : m_server([this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
              Handler handler;
              {
                  std::lock_guard<std::mutex> lock(m_mutex);
                  const std::string path = Poco::URI(request.getURI()).getPath();
                  auto it = m_routes.find(path);
                  if (it != m_routes.end())
                      handler = it->second;
              }
              if (handler)
                  handler(request, response);
              else
              {
                  response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                  response.send();
              }
          })
    {
    }

    void route(const std::string& path, Handler handler)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes[path] = std::move(handler);
    }
    /// Routes path to a fresh object of handler class T per request.
    template <typename T>
    void routeTo(const std::string& path)
    {
        route(path, [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            T handler;
            handler.handleRequest(request, response);
        });
    }

    unsigned short port() const { return m_server.port(); }

private:
    std::mutex m_mutex;
    std::map<std::string, Handler> m_routes;
    tessel_test::TestHttpServer m_server;
};

/// Name -> value of the Set-Cookie headers of a reply, and their full texts.
struct Cookies
{
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> lines;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string value(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
    std::string line(const std::string& name) const
    {
        auto it = lines.find(name);
        return it == lines.end() ? std::string() : it->second;
    }
};

inline Cookies cookiesOf(const web_test::Reply& reply)
{
    Cookies cookies;
    for (const auto& line : reply.cookies)
    {
        const auto eq = line.find('=');
        const auto semi = line.find(';');
        if (eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        cookies.values[name] = line.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
        cookies.lines[name] = line;
    }
    return cookies;
}

/// URL-encoded form body.
inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string body;
    for (const auto& field : fields)
    {
        if (!body.empty())
            body += "&";
        std::string key, value;
        Poco::URI::encode(field.first, "&=+ ", key);
        Poco::URI::encode(field.second, "&=+ ", value);
        body += key + "=" + value;
    }
    return body;
}

/// A TCP connection to 127.0.0.1:port from a loopback source address.
inline Poco::Net::StreamSocket connectFrom(const std::string& source, unsigned short port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.impl()->bind(Poco::Net::SocketAddress(source, 0), false);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    return socket;
}

/// One request to 127.0.0.1:port sent from the loopback address source
/// (127.0.0.x), so that tests of per-address state do not share an address.
inline web_test::Reply fetchFrom(const std::string& source, unsigned short port, const std::string& method,
                                 const std::string& uri, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers)
{
    Poco::Net::HTTPClientSession session(connectFrom(source, port));
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest out(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    out.setHost("127.0.0.1", port);
    for (const auto& header : headers)
        out.set(header.first, header.second);
    if (method == "POST")
    {
        out.setContentType("application/x-www-form-urlencoded");
        out.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session.sendRequest(out) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    web_test::Reply reply;
    reply.status = response.getStatus();
    for (const auto& header : response)
    {
        if (Poco::icompare(header.first, "Set-Cookie") == 0)
            reply.cookies.push_back(header.second);
        reply.headers.add(header.first, header.second);
    }
    std::ostringstream text;
    Poco::StreamCopier::copyStream(in, text);
    reply.body = text.str();
    return reply;
}

/// A loopback address of its own for each call: 127.0.0.10, .11, ...
inline std::string freshLoopbackSource()
{
    static std::atomic<int> next{10};
    const int n = next++;
    return "127.0." + std::to_string(n / 250) + "." + std::to_string(10 + n % 240);
}

inline web_test::Reply post(unsigned short port, const std::string& uri, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {})
{
    web_test::Request request;
    request.method = "POST";
    request.uri = uri;
    request.body = body;
    request.headers = std::move(headers);
    return web_test::fetch(port, request);
}

/// A configuration file of the test's own (application.configDir and
/// application.baseName point at it) whose text is also a configuration
/// layer. Every write gives the file a new modification time, so the
/// sign-in reload sees each change.
class ConfigFile
{
public:
    explicit ConfigFile(const std::string& xml)
        : m_paths(config_test::Layer::properties(
              {{"application.configDir", m_dir.path() + "/"}, {"application.baseName", "tessel-test"}}))
    {
        write(xml);
    }

    void write(const std::string& xml)
    {
        m_layer.reset();
        const std::string path = m_dir.write("tessel-test.xml", xml);
        static std::atomic<long> s_mtime{1000000000};
        struct utimbuf times;
        times.actime = times.modtime = s_mtime.fetch_add(7);
        utime(path.c_str(), &times);
        m_layer = std::make_unique<config_test::Layer>(config_test::Layer::xml(xml));
    }

    std::string path() const { return m_dir.file("tessel-test.xml"); }
    const std::string& dir() const { return m_dir.path(); }

private:
    tessel_test::TempDir m_dir;
    config_test::Layer m_paths;
    std::unique_ptr<config_test::Layer> m_layer;
};

/// The console view driven through the stand-in's state folder.
class ConsoleState
{
public:
    ConsoleState()
    {
        kiv::OSSession::setConsoleUserSource(std::make_unique<kiv::StandinConsoleUser>(m_dir.path()));
        setUser("");
    }
    ~ConsoleState()
    {
        kiv::OSSession::setConsoleUserSource(nullptr);
        kiv::OSSession::resetForTest();
    }
    /// Empty user: the login window. Refreshes the view at once.
    void setUser(const std::string& user, const std::string& longName = "", int uid = 4242)
    {
        kiv::StandinConsoleUser::writeState(m_dir.path(), kiv::StandinConsoleUser::recordFor(user, longName, uid));
        kiv::OSSession::checkCurrentSessionState();
    }

private:
    tessel_test::TempDir m_dir;
};

// Users and PAM services of a test's own: they change the machine (root
// only) and are removed again, also when a check fails.

inline int run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

inline std::string uniqueName(const std::string& stem)
{
    static int counter = 0;
    return stem + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
}

/// A user of the test's own; removed with the object.
class TestUser
{
public:
    TestUser(const std::string& password, const std::string& options = "") : m_name(uniqueName("tdxu"))
    {
        m_ok = run("useradd -M " + options + " " + m_name) == 0 &&
               run("echo '" + m_name + ":" + password + "' | chpasswd -c SHA512") == 0;
    }
    ~TestUser() { run("userdel " + m_name); }
    const std::string& name() const { return m_name; }
    bool ok() const { return m_ok; }

private:
    std::string m_name;
    bool m_ok = false;
};

/// A PAM service file of the test's own in /etc/pam.d; removed with the object.
class TestPamService
{
public:
    explicit TestPamService(const std::string& text = "auth required pam_unix.so\naccount required pam_unix.so\n")
        : m_name(uniqueName("tessel-test-")), m_path("/etc/pam.d/" + m_name)
    {
        std::ofstream file(m_path);
        file << text;
        m_ok = static_cast<bool>(file);
    }
    ~TestPamService() { std::remove(m_path.c_str()); }
    const std::string& name() const { return m_name; }
    bool ok() const { return m_ok; }

private:
    std::string m_name;
    std::string m_path;
    bool m_ok = false;
};

inline bool canChangeTheMachine(std::string& why)
{
    if (geteuid() != 0)
    {
        why = "needs root to add users, groups and a PAM service";
        return false;
    }
    if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/chpasswd", X_OK) != 0)
    {
        why = "useradd or chpasswd is missing";
        return false;
    }
    return true;
}

} // namespace auth_test
