/*
 * Fetches the server and service log pages over HTTP and checks what reaches the browser. The
 * fixture sends the log files to a temporary folder, opens the viewer, turns sign-in off and
 * serves the handler from a small server; tests write the log files themselves and then request a
 * page. One test checks that logged text is escaped, the other that each refusal comes in its
 * place. Settings are process-wide, so a test that changes one for a single request sets it back
 * before the next.
 */
#include "LogFileRequestHandler.h"

#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "UserSession.h"
#include "WebHandlerTestSupport.h"
#include "WebSocketServer.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::TempDir;
using web_handler_test::HandlerServer;
using web_handler_test::writeFile;

namespace {

// The exact start of the server log page. The escaping test cuts the body after it, so a change to
// the page's head must be made here too.
const char* const kServerPageHead = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tessel Desk "
                                    "server log</title><body><PRE>";

// The server and service log files in a folder of the test's own.
class LogViewerIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        ::setenv("TESSEL_LOG_DIR", m_dir.path().c_str(), 1);
        // Points the logger's own path into the temporary folder. The page shows that file, which
        // the test then fills.
        KivLogger::processConfiguration(m_dir.file("tessel-desk.log"));
        Server::m_useHTTPS.get();
        Server::m_useHTTPS.set(false);
        Server::m_pathPrefix.get();
        Server::m_pathPrefix.setString("");
        s_logViewerEnabled.get();
        s_logViewerEnabled.set(true);
        s_webAuthenticationEnabled.get();
        s_webAuthenticationEnabled.set(false);
        // Started last, so that the first request already finds the settings above in place. The
        // factory makes a new handler each time it is called.
        m_server = std::make_unique<HandlerServer>([] { return new LogFileRequestHandler(); });
    }
    void TearDown() override
    {
        // The server stops before sign-in is turned on again and the folder variable is removed,
        // so no request is handled with half of the settings restored.
        m_server.reset();
        s_webAuthenticationEnabled.set(true);
        ::unsetenv("TESSEL_LOG_DIR");
    }
    unsigned short port() const { return m_server->port(); }

    // Declared before the server, so the folder is removed after the server has gone.
    TempDir m_dir;
    std::unique_ptr<HandlerServer> m_server;
};

} // namespace

TEST_F(LogViewerIntegration, ServesBothLogsEscaped)
{
    ASSERT_EQ(KivLogger::getLogFilePath(), m_dir.file("tessel-desk.log"));
    // One line holds the three cases that matter: a script tag, an ampersand and a placeholder
    // word that the page templates would otherwise replace.
    const std::string line = "Denied request for /<script>alert(document.cookie)</script>&x=1 XXX_PATH_PREFIX_XXX\n";
    writeFile(m_dir.file("tessel-desk.log"), line);
    writeFile(m_dir.file("service.log"), "service started <ok>\n");

    const web_test::Reply server = web_test::get(port(), "/server-log.html");
    ASSERT_EQ(server.status, 200);
    const std::size_t head = server.body.find(kServerPageHead);
    ASSERT_NE(head, std::string::npos);
    // The rest of the body is compared whole, so any markup after the log text would fail the
    // test. In the placeholder just the first underscore is written as &#95;, which is enough to
    // break the word for the replacement while the browser shows it unchanged.
    const std::string text = server.body.substr(head + std::string(kServerPageHead).size());
    // A placeholder word in the log stays as it was ("&#95;" shows as "_").
    EXPECT_EQ(text, "Denied request for /&lt;script&gt;alert(document.cookie)&lt;/script&gt;&amp;x=1 "
                    "XXX&#95;PATH_PREFIX_XXX\n");
    // Logged text never becomes a script that carries the page's nonce.
    EXPECT_EQ(server.body.find("<script"), std::string::npos);

    const web_test::Reply service = web_test::get(port(), "/service-log.html");
    ASSERT_EQ(service.status, 200);
    EXPECT_NE(service.body.find("Tessel Desk service log</title><body><PRE>service started &lt;ok&gt;\n"),
              std::string::npos);
}

TEST_F(LogViewerIntegration, AccessRulesInTheirOrder)
{
    LogCapture capture("debug");
    writeFile(m_dir.file("tessel-desk.log"), "line\n");

    web_test::Request put;
    // The log exists and the viewer is on at this point, so the 405 is due to the method alone.
    put.method = "PUT";
    put.uri = "/server-log.html";
    EXPECT_EQ(web_test::fetch(port(), put).status, 405);

    s_logViewerEnabled.set(false);
    const web_test::Reply disabled = web_test::get(port(), "/server-log.html");
    EXPECT_EQ(disabled.status, 403);
    EXPECT_NE(disabled.body.find("Log viewer is disabled in advanced settings."), std::string::npos);
    EXPECT_TRUE(capture.channel().contains("Can't view logs. Log viewer is disabled in advanced settings."));
    s_logViewerEnabled.set(true);

    // With sign-in on, a browser without a session cookie is refused.
    s_webAuthenticationEnabled.set(true);
    // A missing cookie and a cookie with an unknown session both give 403 but with different
    // texts. The second contains an apostrophe, which the page writes as &#39;.
    const web_test::Reply anonymous = web_test::get(port(), "/server-log.html");
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_NE(anonymous.body.find("User must authenticate with os credentials or the admin account."),
              std::string::npos);
    const web_test::Reply unknown = web_test::get(port(), "/server-log.html", {{"Cookie", "httpSID=unknown"}});
    EXPECT_EQ(unknown.status, 403);
    EXPECT_NE(unknown.body.find("User isn&#39;t signed in."), std::string::npos);
    s_webAuthenticationEnabled.set(false);

    // The service page needs the server log too; a missing service log is a 500.
    const web_test::Reply missingService = web_test::get(port(), "/service-log.html");
    // The server log exists here and service.log was never written, so the request passes the
    // first check and fails on the second file. Once the server log is removed, the same address
    // gives 404, although service.log is still missing: the server log is looked for first.
    EXPECT_EQ(missingService.status, 500);
    EXPECT_NE(missingService.body.find("service.log"), std::string::npos);
    Poco::File(m_dir.file("tessel-desk.log")).remove();
    const web_test::Reply missing = web_test::get(port(), "/service-log.html");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Log file not found."), std::string::npos);
}
