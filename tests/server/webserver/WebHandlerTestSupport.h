#pragma once
// Helpers of the page, error-page, ticket, WebSocket, log-viewer and
// redirect tests: the shipped web client's folder, a web root named
// "wwwroot" made from it, and a loopback server that runs one handler kind.

#include "TestServers.h"
#include "TestSupport.h"
#include "WebTestHelpers.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Path.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace web_handler_test {

/// resources/wwwroot of the source tree (the files the build ships).
inline std::string shippedWebRoot()
{
    // Named by the build: __FILE__ may be relative to the build folder (ccache
    // rewrites paths), which is not the folder the tests run in.
    return TESSEL_SHIPPED_WWWROOT;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

/// A copy of the shipped web client in <temp>/<name>/ (default "wwwroot"),
/// installed as the server's web root.
class WebRootCopy
{
public:
    explicit WebRootCopy(const std::string& name = "wwwroot")
    {
        m_root = m_dir.path() + "/" + name + "/";
        Poco::File(shippedWebRoot()).copyTo(m_dir.path() + "/" + name);
        web_test::setWebRoot(m_root);
    }
    /// Folder path ending with "/".
    const std::string& root() const { return m_root; }
    std::string file(const std::string& name) const { return m_root + name; }

private:
    tessel_test::TempDir m_dir;
    std::string m_root;
};

/// A loopback HTTP server whose every request runs a new handler of one kind.
class HandlerServer
{
public:
    using Factory = std::function<Poco::Net::HTTPRequestHandler*()>;

    explicit HandlerServer(Factory factory)
        : m_server([factory](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
              std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory());
              handler->handleRequest(request, response);
          })
    {
    }
    unsigned short port() const { return m_server.port(); }

private:
    tessel_test::TestHttpServer m_server;
};

} // namespace web_handler_test
