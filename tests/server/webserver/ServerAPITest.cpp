// The administration endpoints over real HTTP: the exception-to-reply table,
// the advanced-settings listing and changes (with the configuration file
// written, or not when its folder is read-only), the users list and the
// refusals of the restart endpoint.

#include "AuthTestHelpers.h"
#include "FakeServerExchange.h"
#include "WebHandlerTestSupport.h"

#include "AdvancedSettingsPageHandler.h"
#include "AdvancedSettingsRequestHandler.h"
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "FileDownloadMonitor.h"
#include "FileUploadHandler.h"
#include "KivAuth.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "SSLSupport.h"
#include "ServerAPIRequestHandler.h"
#include "ServiceRestartRequestHandler.h"
#include "StreamAudioSource.h"
#include "TestServers.h"
#include "UserSession.h"
#include "UsersRequestHandler.h"
#include "WebSocketServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/XMLConfiguration.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kiv;
using namespace std::chrono_literals;
using web_handler_test::HandlerServer;
using web_handler_test::readFile;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Text that is not JSON, or whose outermost value is not an object, throws here and so fails the
// calling test.
Poco::JSON::Object::Ptr json(const std::string& text)
{
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The fields go into the body as a form whatever the method is, so a PUT is sent in the same shape
// as a POST.
web_test::Reply send(unsigned short port, const std::string& method, const std::string& uri, const Fields& fields,
                     const Headers& headers = {})
{
    web_test::Request request;
    request.method = method;
    request.uri = uri;
    request.body = auth_test::form(fields);
    request.headers = headers;
    return web_test::fetch(port, request);
}

// Exposed entries of the test's own: a choice and a secret.
ConfigStringValue s_choice("Server.ApiTest.Choice", "a", {"a", "b"}, 2, 0);
ConfigPasswordValue s_secret("Server.ApiTest.Secret", "", 2, 0);

// Gives each test a new configuration file and a running settings endpoint. The settings
// themselves are process-wide objects that outlive a test, which is why SetUp writes their values
// again instead of relying on their initial ones.
class SettingsIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        // The test server speaks plain HTTP. The session cookie's name depends on this choice, so
        // the tests ask for it with getCookieName(false).
        web_test::setValue(Server::m_useHTTPS, false);
        // Sign-in starts switched off; a test that needs it calls signInAdmin, which switches it
        // on.
        web_test::setValue(s_webAuthenticationEnabled, false);
        web_test::setValue(s_advancedSettingsEnabled, true);
        FileUploadHandler::configureInstance();
        s_choice.registerValue(2, false, false, nullptr);
        s_secret.registerValue(2, true, false, nullptr);
        // A test before may have changed the choice to "b", so both entries get their starting
        // values again after being registered.
        web_test::setText(s_choice, "a");
        web_test::setText(s_secret, "hunter2-secret");
        // 100 * 1024 * 1024 bytes, the same number the listing test expects as the default.
        web_test::setValue(s_iFileUploadLimit, 104857600);
        // Started last, so that no request can meet settings that are half prepared.
        m_server = std::make_unique<HandlerServer>([] { return new AdvancedSettingsRequestHandler; });
    }
    void TearDown() override
    {
        // The server goes first, so that no handler is still at work when the session is removed.
        m_server.reset();
        // Empty in tests that did not call signInAdmin.
        if (!m_session.empty())
            UserSession::removeUserSession(m_session);
        // Switched on again for whatever test follows in this process.
        web_test::setValue(s_webAuthenticationEnabled, true);
    }

    /// Sign-in on and a signed-in configuration administrator; its cookie header.
    std::pair<std::string, std::string> signInAdmin()
    {
        web_test::setValue(s_webAuthenticationEnabled, true);
        web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
        web_test::FakeServerResponse response;
        // The role is ROLE_USER, the same as that of 'visitor' in the restart test, who is refused
        // the configuration; the role alone therefore does not make an administrator.
        m_session = UserSession::createSessionID("admin", true, false, request, response, nullptr, ROLE_USER);
        // The token belongs to this session, so it is read back from the stored session for
        // change() to send along.
        m_token = UserSession::lookupUserSession(m_session)->m_csrfToken;
        return {"Cookie", getCookieName(false) + "=" + m_session};
    }

    // Needs signInAdmin first: until then m_token is empty. The cookie is not added here and has
    // to come in through the headers.
    web_test::Reply change(const std::string& key, const std::string& value, const Headers& headers)
    {
        return send(m_server->port(), "POST", "/api/advanced-settings",
                    {{"key", key}, {"value", value}, {"CSRFToken", m_token}}, headers);
    }

    // Starts without any keys, so a value found in the file later was written by the test's own
    // request.
    auth_test::ConfigFile m_config{"<config/>"};
    std::unique_ptr<HandlerServer> m_server;
    std::string m_session;
    std::string m_token;
};

} // namespace

TEST(ServerAPIExceptions, EachKindBecomesOneReply)
{
    // An exception to throw inside a handler and the exact body that must come back for it.
    struct Row
    {
        std::function<void()> raise;
        std::string body;
    };
    const std::string unexpected = "Error calling /api/advanced-settings.  An unexpected error occurred.";
    // The exception type chooses the "error" text and its message becomes "message"; two arguments
    // are joined as "x: y". The last row is different: for an exception of no known kind, what()
    // moves to "error" and the caller's fixed sentence stands in "message". The bodies are
    // compared as text, so the order of the members counts too.
    const std::vector<Row> table = {
        {[] { throw ServerAPIException("x"); },
         "{\"error\":\"ServerAPI Exception\",\"message\":\"x\",\"success\":false}"},
        {[] { throw ServerAPIException("x", "y"); },
         "{\"error\":\"ServerAPI Exception\",\"message\":\"x: y\",\"success\":false}"},
        {[] { throw Poco::InvalidArgumentException("key is required"); },
         "{\"error\":\"Invalid argument\",\"message\":\"key is required\",\"success\":false}"},
        {[] { throw ServerAPIAuthDeniedException("no rights"); },
         "{\"error\":\"ServerAPI Authentication Denied\",\"message\":\"no rights\",\"success\":false}"},
        {[] { throw std::runtime_error("boom"); },
         "{\"error\":\"boom\",\"message\":\"" + unexpected + "\",\"success\":false}"},
    };
    // Captured by reference by the server's factory below. The loop raises it after the reply has
    // come back, so a request is served with the row being checked.
    std::size_t row = 0;
    HandlerServer server([&] {
        struct Thrower : Poco::Net::HTTPRequestHandler
        {
            explicit Thrower(std::function<void()> raise) : m_raise(std::move(raise)) {}
            void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
            {
                try
                {
                    // Thrown inside a handler and caught by reference to the base class, which
                    // keeps the real type for replyAPIException to tell apart.
                    m_raise();
                }
                catch (const std::exception& e)
                {
                    replyAPIException(request, response, "/api/advanced-settings", 0, e,
                                      "Error calling /api/advanced-settings.  An unexpected error occurred.");
                }
            }
            std::function<void()> m_raise;
        };
        return new Thrower(table[row].raise);
    });
    for (; row < table.size(); ++row)
    {
        const web_test::Reply reply = web_test::get(server.port(), "/api/advanced-settings");
        // The status is 500 for every row, the denied and the invalid-argument ones included; a
        // client has to tell them apart by the body.
        EXPECT_EQ(reply.status, 500) << row;
        EXPECT_EQ(reply.body, table[row].body) << row;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }

    try
    {
        throw ServerAPIAuthDeniedException("denied");
    }
    catch (const ServerAPIException& e)
    {
        // Caught as the base class, so the right name shows that name() is overridden in the
        // derived one.
        EXPECT_STREQ(e.name(), "ServerAPI Authentication Denied");
        // clone() hands over a new object that the caller must delete. Without an override of its
        // own in the derived class, the copy would carry the base class's name.
        std::unique_ptr<Poco::Exception> copy(e.clone());
        EXPECT_STREQ(copy->name(), "ServerAPI Authentication Denied");
    }
}

TEST_F(SettingsIntegration, TheListingIsInKeyOrderWithSecretsMasked)
{
    const web_test::Reply reply = web_test::get(m_server->port(), "/api/advanced-settings");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("hunter2-secret"), std::string::npos) << "a secret never leaves the server";
    const auto settings = json(reply.body)->getObject("settings");
    // getObject gives a null pointer for a missing member, so this has to stop the test before the
    // pointer is used.
    ASSERT_TRUE(settings);
    EXPECT_TRUE(json(reply.body)->getValue<bool>("success"));
    EXPECT_EQ(settings->getObject("Server.ApiTest.Secret")->getValue<std::string>("value"),
              AdvancedSettingsRequestHandler::kPasswordMask);
    const auto choice = settings->getObject("Server.ApiTest.Choice");
    EXPECT_EQ(choice->getValue<std::string>("path"), "Server.ApiTest");
    // The two allowed values the entry was built with, "a" and "b".
    EXPECT_EQ(choice->getArray("elements")->size(), 2u);
    const auto limit = settings->getObject("Server.FileUpload.MaxFileSize");
    // A number has no list of choices, so the member is left out instead of being sent empty.
    EXPECT_FALSE(limit->has("elements"));
    EXPECT_EQ(limit->getValue<int>("type"), 1);
    EXPECT_EQ(limit->getValue<std::string>("defaultValue"), "104857600");
    // Members in byte order, in the text itself.
    const std::size_t first = reply.body.find("\"Server.ApiTest.Choice\"");
    // The positions are taken from the raw text because the parsed object no longer tells in which
    // order the members were sent. The lookups above have already shown that the three keys are
    // present.
    const std::size_t second = reply.body.find("\"Server.ApiTest.Secret\"");
    const std::size_t third = reply.body.find("\"Server.FileUpload.MaxFileSize\"");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // find returns the first occurrence, so these positions are those of the first entry listed:
    // defaultValue, expertSetting, path.
    EXPECT_LT(reply.body.find("\"defaultValue\""), reply.body.find("\"expertSetting\""));
    EXPECT_LT(reply.body.find("\"expertSetting\""), reply.body.find("\"path\""));
}

TEST_F(SettingsIntegration, ChangesNeedSignInAnAdministratorAndTheToken)
{
    // Sign-in is still off here. The refusal comes with status 200 and its reason in the body, and
    // the value stays "a".
    const web_test::Reply off =
        send(m_server->port(), "POST", "/api/advanced-settings", {{"key", "Server.ApiTest.Choice"}, {"value", "b"}});
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "{\"error\":\"Can't change advanced settings.\",\"message\":\"Web sign-in must be "
                        "enabled for this change.\",\"success\":false}");
    EXPECT_EQ(s_choice.get(), "a");

    const auto cookie = signInAdmin();
    // Sent without the cookie while sign-in is on, so reading the listing needs a session as well.
    const web_test::Reply anonymous = web_test::get(m_server->port(), "/api/advanced-settings");
    EXPECT_EQ(json(anonymous.body)->getValue<std::string>("message"),
              "User is not signed in.  Please sign out and log in again.");
    // The session is valid and just the token is missing. That is answered with 400, unlike the
    // refusals that come as 200 with a reason.
    const web_test::Reply noToken = send(m_server->port(), "POST", "/api/advanced-settings",
                                         {{"key", "Server.ApiTest.Choice"}, {"value", "b"}}, {cookie});
    EXPECT_EQ(noToken.status, 400);
    EXPECT_EQ(s_choice.get(), "a");

    const web_test::Reply done = change("Server.ApiTest.Choice", "b", {cookie});
    EXPECT_EQ(done.body, "{\"newSessionRequired\":false,\"restartRequired\":false,\"success\":true}");
    EXPECT_EQ(s_choice.get(), "b");
    // The search is for "b" as the whole text of an element. The file began as an empty config
    // element, so the match must come from saving this change.
    EXPECT_NE(readFile(m_config.path()).find(">b<"), std::string::npos) << readFile(m_config.path());
}

TEST_F(SettingsIntegration, ValuesAreCheckedAndSomeKeysChangeOnlyInTheFile)
{
    const auto cookie = signInAdmin();
    // The suffix k counts 1024, so "2k" becomes 2 * 1024 = 2048, and the file holds that number
    // too.
    EXPECT_EQ(change("Server.FileUpload.MaxFileSize", "2k", {cookie}).body,
              "{\"newSessionRequired\":false,\"restartRequired\":false,\"success\":true}");
    EXPECT_EQ(s_iFileUploadLimit.get(), 2048);
    EXPECT_NE(readFile(m_config.path()).find("2048"), std::string::npos);

    // A change that must be refused, with the two texts of the answer.
    struct Row
    {
        std::string key;
        std::string value;
        std::string error;
        std::string message;
    };
    // A refused change is answered 200 with the reason; nothing is changed.
    const std::string refused = "Can't change advanced settings.";
    // These rows fail for different reasons: an unknown key, a value outside the choices "a" and
    // "b", a number below the minimum of 0, and a key that can't be changed at all.
    std::vector<Row> table = {
        {"No.Such.Key", "1", refused, "Can't find config key 'No.Such.Key'"},
        {"Server.ApiTest.Choice", "c", refused,
         "Invalid value 'c' for key 'Server.ApiTest.Choice', only the following values are accepted: 'a', 'b'"},
        {"Server.FileUpload.MaxFileSize", "-1", refused,
         "Value '-1' is too low for 'Server.FileUpload.MaxFileSize', min. allowed value is 0"},
        {"Server.Auth.PAM.Service", "other", refused, "Changing config key 'Server.Auth.PAM.Service' is not allowed"},
    };
    // Registered as the running server registers them, so that only the
    // file-only rule stands between the page and a change.
    KivAuth::configureKivAuthInstance();
    StreamAudioSource::registerVariables();
    FileDownloadMonitor::initInstance();
    const std::string command = "it goes into a command line the server runs";
    const std::string folder = "it names a folder the server writes or reads for remote users";
    // Key, value and the reason given. The values are ones that would do harm if taken, such as
    // extra command-line arguments or a system folder, and the reason tells an administrator why
    // the file is the place for that key.
    const std::vector<std::vector<std::string>> fileOnly = {
        {"Server.LogFile", "/tmp/x.log", "it names the file the server writes its log to"},
        {"openSSL.server.privateKeyFile", "/tmp/k.pem", "it names a certificate or key file"},
        {"Server.Video.StreamVideoSource.Input.custom", "-i x", command},
        {"Server.Audio.Output.Stream.Format", "s16le -f pulse -i evil", command},
        {"Server.Audio.Output.Stream.Device", "x -i /etc/shadow", command},
        {"Server.FileUpload.Directory", "/etc", folder},
        {"Server.FileDownload.Directory", "/root", folder},
        {"Server.FileDownload.MonitorDirectory", "false", "it decides whether the server watches the download folder"},
        {"Server.Auth.TesselAuth.URL", "https://collector.test/", "it names the service passwords are sent to"},
        {"Server.Auth.ExternalSignInPage", "https://collector.test/signin",
         "it names the page users are sent to for signing in"},
        {"Server.Audio.Output.Stream.Encoder.Name", "/bin/sh", "it names a program the server runs"},
    };
    // Turned into ordinary rows, so they go through the same checks as the others; the expected
    // message is put together from the key and its reason.
    for (const auto& row : fileOnly)
        table.push_back({row[0], row[1], refused,
                         "Config key '" + row[0] + "' can only be changed in the configuration file: " + row[2]});
    // Read after the change to 2048 above, so the comparison at the end covers the refused changes
    // alone.
    const std::string before = readFile(m_config.path());
    for (const Row& row : table)
    {
        const web_test::Reply reply = change(row.key, row.value, {cookie});
        EXPECT_EQ(reply.status, 200) << row.key;
        EXPECT_EQ(reply.body,
                  "{\"error\":\"" + row.error + "\",\"message\":\"" + row.message + "\",\"success\":false}");
    }
    EXPECT_EQ(readFile(m_config.path()), before) << "no refused change rewrites the file";

    // Posted with send, because change() puts both key and value into the form. The token is still
    // included, otherwise the request would end at the token check.
    const web_test::Reply noKey =
        send(m_server->port(), "POST", "/api/advanced-settings", {{"value", "1"}, {"CSRFToken", m_token}}, {cookie});
    EXPECT_EQ(json(noKey.body)->getValue<std::string>("message"), "key is required");
    const web_test::Reply noValue = send(m_server->port(), "POST", "/api/advanced-settings",
                                         {{"key", "Server.ApiTest.Choice"}, {"CSRFToken", m_token}}, {cookie});
    EXPECT_EQ(json(noValue.body)->getValue<std::string>("message"), "value is required for key Server.ApiTest.Choice");

    // The mask posted back leaves the secret as it was.
    EXPECT_TRUE(json(change("Server.ApiTest.Secret", AdvancedSettingsRequestHandler::kPasswordMask, {cookie}).body)
                    ->getValue<bool>("success"));
    EXPECT_EQ(s_secret.get(), "hunter2-secret");
}

// Only what the server can start with is saved: each row is refused with its
// reason, the file and the running value unchanged, or taken with the file
// reading back, as the start reads it, to exactly that value.
TEST_F(SettingsIntegration, OnlySettingsTheServerCanStartWithAreSaved)
{
    const auto cookie = signInAdmin();
    tessel_test::SelfSignedCertificate certificate;
    // Held in a named variable, so that the layer lasts to the end of the test; the rows on cipher
    // list and verification mode need a working key and certificate to start from.
    config_test::Layer tls =
        config_test::Layer::properties({{"openSSL.server.privateKeyFile", certificate.privateKeyFile()},
                                        {"openSSL.server.certificateFile", certificate.certificateFile()}});
    web_test::setText(_serverPrivFilePath, certificate.privateKeyFile());
    web_test::setText(_serverCertFilePath, certificate.certificateFile());
    // Has to succeed before any row runs: the later refusals are about one changed value, which
    // means nothing if the TLS settings did not work to begin with.
    ASSERT_TRUE(initializeSSLSupport(nullptr));
    // An entry has to be registered to be found by its key; the loop below stops at a key that
    // getConfigEntry does not know.
    s_webpageSignInCaption.registerValue(2, false, false, nullptr);
    s_sAddress.registerValue(2, true, false, nullptr);
    s_bIPv4Enabled.registerValue(2, true, false, nullptr);
    s_bIPv6Enabled.registerValue(2, true, false, nullptr);
    Server::m_port.registerValue(2, true, false, nullptr);
    Server::m_useHTTPS.registerValue(1, true, false, nullptr);
    Server::m_ipAllowListString.registerValue(2, false, false, nullptr);
    Server::m_ipDenyListString.registerValue(2, false, false, nullptr);
    web_test::setText(s_webpageSignInCaption, "caption");
    web_test::setText(s_sAddress, "");
    web_test::setValue(s_bIPv4Enabled, true);
    web_test::setValue(s_bIPv6Enabled, true);
    // The listener the request arrives on is the running one.
    web_test::setValue(Server::m_port, m_server->port());

    // A port another program listens on, and one nobody holds.
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    // Binding to port 0 lets the system choose a free port, and address() tells which one it was.
    // The socket stays open for the whole test, so the port remains in use.
    const std::string takenPort = std::to_string(taken.address().port());
    std::string freePort;
    {
        // Finds a free port the same way, but the socket closes at the end of this block and so
        // gives the port back before the number is used.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        freePort = std::to_string(probe.address().port());
    }
    // Port 0 means 80 without TLS: held here, unless another program already
    // holds it; either way it is taken.
    int held80 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As a server binds: a connection of a test before in TIME_WAIT on port
    // 80 must not keep it from being held here.
    const int reuse = 1;
    ::setsockopt(held80, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    // Zeroed, so the address part is INADDR_ANY and the socket claims port 80 on every IPv4
    // address of the machine.
    sockaddr_in any80{};
    any80.sin_family = AF_INET;
    any80.sin_port = htons(80);
    if (::bind(held80, reinterpret_cast<sockaddr*>(&any80), sizeof(any80)) == 0)
        ::listen(held80, 1);

    // One change to post. With a refusal text it must fail with exactly that text; without one it
    // must be saved.
    struct Row
    {
        std::string key;
        std::string value;
        std::string refusal; // empty: taken
    };
    // Positions in these messages count from 1: in "a" followed by 0x01 the control character is
    // byte 2.
    const std::string text =
        "The value for config key 'Server.SignInCaption' can't be saved in the configuration file: ";
    // For values that are well formed but can't be listened on, such as an address this machine
    // does not have or a port already in use.
    const std::string noStart = "The server could not start listening with this value: ";
    const std::string shutOut = "This change would shut out the connection making it: ";
    const std::vector<Row> rows = {
        {"Server.SignInCaption", std::string("a\x01") + "b", text + "it holds the control character U+0001 at byte 2"},
        {"Server.SignInCaption", "a\xff", text + "it holds the byte 0xFF at byte 2, which is not UTF-8"},
        {"Server.SignInCaption", "x\xed\xa0\x80", text + "it holds the encoded surrogate U+D800 at byte 2"},
        {"Server.SignInCaption", "\xc0\xaf", text + "it holds an overlong UTF-8 form at byte 1"},
        {"Server.SignInCaption", "a\xef\xbf\xbf", text + "it holds the non-character U+FFFF at byte 2"},
        {"Server.SignInCaption", "  ", text + "it holds only blanks, which the file reads back as an empty value"},
        {"Server.SignInCaption", "first\r\nsecond\rthird", ""},
        {"Server.SignInCaption", "tab\tand\nline feed", ""},
        {"Server.SignInCaption", "  blanks around  ", ""},
        {"Server.SignInCaption", "Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac", ""},
        {"Server.Address", "10.255.255.1", noStart + "'10.255.255.1' is not an address of this machine"},
        {"Server.Address", "[", "The server could not start with Server.Address '[': it is no address"},
        {"Server.Address", "::", ""},
        {"Server.Address", "::1",
         shutOut +
             "after a restart the server would listen only at '::1', and it reached the server at 127.0.0.1 over IPv4"},
        {"Server.Address", "127.0.0.1", ""},
        {"Server.Address", "", ""},
        {"Server.UseIPv4", "false",
         shutOut + "after a restart the server would listen over IPv6 only, and it reached the server at 127.0.0.1 "
                   "over IPv4"},
        {"Server.Port", takenPort, noStart + "port " + takenPort + " is in use by another program"},
        {"Server.Port", "0", noStart + "port 80 is in use by another program"},
        {"Server.Port", "65536", "Port 65536 is no port: give 1 to 65535, or 0 for 443 (80 without Server.Secure)"},
        {"Server.Port", freePort, ""},
        {"Server.Port", std::to_string(m_server->port()), ""},
        {"Server.Security.IPAllowList", "10.0.0.0/8", shutOut + "the allow list does not hold its address 127.0.0.1"},
        {"Server.Security.IPAllowList", "10.0.0.0/8, not-a-network",
         shutOut + "the allow list does not hold its address 127.0.0.1"},
        {"Server.Security.IPAllowList", "10.0.0.0/8, 127.0.0.0/8", ""},
        {"Server.Security.IPAllowList", "", ""},
        {"Server.Security.IPDenyList", "127.0.0.1", shutOut + "the deny list holds its address 127.0.0.1"},
        {"openSSL.server.cipherList", "NO-SUCH-CIPHER",
         "The server could not make its TLS context with this value: the cipher list 'NO-SUCH-CIPHER' selects no "
         "cipher"},
        {"openSSL.server.verificationMode", "sometimes",
         "The server could not make its TLS context with this value: Invalid argument: Invalid verification mode. "
         "Should be relaxed, strict or once but got: sometimes"},
        {"openSSL.server.cipherList", "HIGH:!aNULL", ""},
    };
    for (const Row& row : rows)
    {
        ConfigEntry* entry = KivBaseConfig::getConfigEntry(row.key);
        ASSERT_NE(entry, nullptr) << row.key;
        // Taken anew for each row, because the rows before may have changed the file and the
        // running value.
        const std::string before = readFile(m_config.path());
        const std::string running = entry->value();
        const web_test::Reply reply = change(row.key, row.value, {cookie});
        EXPECT_EQ(reply.status, 200) << row.key << " " << row.value;
        const auto body = json(reply.body);
        if (!row.refusal.empty())
        {
            EXPECT_FALSE(body->getValue<bool>("success")) << row.key << " " << row.value;
            // optValue gives an empty text for a missing member instead of throwing, so a wrong
            // reply fails this one row and the loop goes on.
            EXPECT_EQ(body->optValue<std::string>("error", ""), "Can't change advanced settings.");
            EXPECT_EQ(body->optValue<std::string>("message", ""), row.refusal) << row.key << " " << row.value;
            EXPECT_EQ(readFile(m_config.path()), before) << row.key << " " << row.value;
            EXPECT_EQ(entry->value(), running) << row.key << " " << row.value;
            continue;
        }
        EXPECT_TRUE(body->getValue<bool>("success")) << row.key << " " << row.value << ": " << reply.body;
        // Compared with the text as posted, so line breaks and the blanks around a value must come
        // through unchanged.
        EXPECT_EQ(entry->value(), row.value);
        // Parses the file again from disk, which shows that the XML is still well formed and that
        // its escapes give back the same text. The raw string is read so that Poco does not expand
        // "${...}" references in it.
        Poco::AutoPtr<Poco::Util::XMLConfiguration> file(new Poco::Util::XMLConfiguration(m_config.path()));
        // A value equal to the default is not kept in the file, so the key must be absent there,
        // even if an earlier row had written it.
        if (entry->m_isDefault)
            EXPECT_FALSE(file->has(row.key)) << row.key << " " << row.value;
        else
            EXPECT_EQ(file->getRawString(row.key, "<missing>"), row.value) << row.key;
    }
    ::close(held80);
}

TEST_F(SettingsIntegration, AReadOnlyConfigurationFolderIsReportedAndTheChangeIsNotMade)
{
    // Mounting needs root, and root is not held back by ordinary file permissions. Taking away the
    // write permission of the folder would therefore not make the save fail; a read-only mount
    // does.
    if (::geteuid() != 0)
        TESSEL_SKIP("mounting a read-only tmpfs needs root");
    const auto cookie = signInAdmin();
    // Covers the folder with an empty read-only file system, so the server finds a place where it
    // can't create or write the file. This is done after the sign-in, right before the one request
    // it is meant for.
    if (::mount("tmpfs", m_config.dir().c_str(), "tmpfs", MS_RDONLY, "mode=0755") != 0)
        TESSEL_SKIP(std::string("mount of a read-only tmpfs failed: ") + std::strerror(errno));
    const web_test::Reply reply = change("Server.ApiTest.Choice", "b", {cookie});
    ::umount(m_config.dir().c_str());
    // A save that fails is the answer to the change, not a fault of the
    // server; the running value is put back, so a later save can't write it.
    EXPECT_EQ(reply.status, 200);
    const auto body = json(reply.body);
    EXPECT_FALSE(body->getValue<bool>("success"));
    EXPECT_EQ(body->getValue<std::string>("error"), "Can't change advanced settings.");
    const std::string message = body->getValue<std::string>("message");
    // Just a part of the message is checked, since the rest depends on the path of the temporary
    // folder and on the system's error text.
    EXPECT_NE(message.find("for writing"), std::string::npos) << reply.body;
    EXPECT_NE(message.find("The change of 'Server.ApiTest.Choice' was not made."), std::string::npos) << reply.body;
    // The value must be "a" again although "b" was a valid choice.
    EXPECT_EQ(s_choice.get(), "a");
}

// The administration page is served where its settings are, with the
// session's token; everywhere else a 403 page says what the API would say,
// and a guest never gets it.
TEST_F(SettingsIntegration, TheAdministrationPageGoesWithTheSettings)
{
    s_bConfigurationLoaded.store(true);
    web_handler_test::WebRootCopy root;
    // A second server for the page, beside the fixture's server for the API. Both look at the same
    // settings and sessions, so one sign-in serves both.
    HandlerServer pages([] { return new AdvancedSettingsPageHandler; });
    const auto cookie = signInAdmin();
    const web_test::Reply page = web_test::get(pages.port(), "/advanced-settings.html", {cookie});
    EXPECT_EQ(page.status, 200);
    // On failure the first 400 characters are printed, enough to recognise which page came back.
    EXPECT_NE(page.body.find("<body id=\"admin-page\""), std::string::npos) << page.body.substr(0, 400);
    // The page carries the token of the very session that asked for it, which its later POST
    // requests have to send.
    EXPECT_NE(page.body.find("data-csrf-token=\"" + m_token + "\""), std::string::npos);

    // One request that must get the 403 page, with the text that has to be on it.
    struct Case
    {
        const char* what;
        std::string cookie;
        bool toolOn;
        const char* text;
    };
    web_test::FakeServerRequest request("POST", "/auth/guest-signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    const std::string guest =
        UserSession::createSessionID("guest1", true, false, request, response, nullptr, ROLE_GUEST);
    // Switched on so that the guest's refusal can't be put down to this setting being off.
    web_test::setValue(s_advancedSettingsGuestAccess, true);
    // The pages are HTML, so an apostrophe in the message is expected as "&#39;". The last row
    // uses the administrator's own cookie, so the switch alone is the reason for that refusal.
    const Case cases[] = {
        {
            "a guest, even with guest access on",
            getCookieName(false) + "=" + guest,
            true,
            "Can&#39;t view advanced settings.",
        },
        {"no session", "", true, "User is not signed in.  Please sign out and log in again."},
        {"the tool switched off", cookie.second, false,
         "&#39;Advanced Settings&#39; tool has been disabled in the configuration file."},
    };
    for (const Case& c : cases)
    {
        web_test::setValue(s_advancedSettingsEnabled, c.toolOn);
        // Without a cookie the header is left out altogether instead of being sent empty.
        const web_test::Reply refused = web_test::get(pages.port(), "/advanced-settings.html",
                                                      c.cookie.empty() ? Headers{} : Headers{{"Cookie", c.cookie}});
        EXPECT_EQ(refused.status, 403) << c.what;
        EXPECT_NE(refused.body.find(c.text), std::string::npos) << c.what << ": " << refused.body;
        // Looks for the id of the administration page's body, so a 403 that still carried the page
        // would fail.
        EXPECT_EQ(refused.body.find("admin-page"), std::string::npos) << c.what;
    }
    // The last row left the tool switched off, and the guest still gets the message about access:
    // the user is judged before the switch.
    const web_test::Reply guestPage =
        web_test::get(pages.port(), "/advanced-settings.html", {{"Cookie", getCookieName(false) + "=" + guest}});
    EXPECT_NE(guestPage.body.find("User &#39;guest1&#39; has no access to the configuration."), std::string::npos);
    web_test::setValue(s_advancedSettingsEnabled, true);
    web_test::setValue(s_advancedSettingsGuestAccess, false);
    // This session is not the one in m_session, so TearDown would not remove it.
    UserSession::removeUserSession(guest);
}

TEST(UsersIntegration, ConsoleUserAndNoClients)
{
    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, false);
    web_test::setValue(s_webAuthenticationEnabled, false);
    auth_test::ConsoleState console;
    HandlerServer server([] { return new UsersRequestHandler; });
    // Both lists are present even when empty, so a client can go through them without looking for
    // the members first.
    EXPECT_EQ(web_test::get(server.port(), "/api/users").body, "{\"console\":[],\"service\":[],\"success\":true}");
    console.setUser("carol");
    // POST gives the same listing as GET; PUT, below, is answered with 405.
    EXPECT_EQ(send(server.port(), "POST", "/api/users", {}).body,
              "{\"console\":[{\"username\":\"carol\"}],\"service\":[],\"success\":true}");
    EXPECT_EQ(send(server.port(), "PUT", "/api/users", {}).status, 405);
    // The setting is shared with the tests that follow and is left switched on, as the fixture's
    // TearDown does.
    web_test::setValue(s_webAuthenticationEnabled, true);
}

TEST(RestartIntegration, RefusedWithoutSignInAnAdministratorOrTheToken)
{
    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, false);
    web_test::setValue(s_webAuthenticationEnabled, false);
    web_test::setValue(s_advancedSettingsEnabled, true);
    auth_test::ConfigFile config("<config/>");
    // The login window: a session of a user other than the console's stays valid.
    auth_test::ConsoleState console;
    HandlerServer server([] { return new ServiceRestartRequestHandler; });
    // A restart is an action, so a plain GET is refused by its method before anything else is
    // looked at.
    EXPECT_EQ(web_test::get(server.port(), "/api/service/restart").status, 405);
    const web_test::Reply off = send(server.port(), "POST", "/api/service/restart", {});
    EXPECT_EQ(off.body, "{\"error\":\"Can't restart the service.\",\"message\":\"Web sign-in must be enabled for "
                        "this change.\",\"success\":false}");

    web_test::setValue(s_webAuthenticationEnabled, true);
    web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    // An ordinary user in spite of the variable's name: the role is ROLE_USER, and it is the
    // second argument, false here and true for the administrator below, that differs besides the
    // name.
    const std::string guest =
        UserSession::createSessionID("visitor", false, false, request, response, nullptr, ROLE_USER);
    // Cookie and token are both right, so the missing access to the configuration is the one
    // reason left for the refusal.
    const web_test::Reply noAccess = send(server.port(), "POST", "/api/service/restart",
                                          {{"CSRFToken", UserSession::lookupUserSession(guest)->m_csrfToken}},
                                          {{"Cookie", getCookieName(false) + "=" + guest}});
    EXPECT_EQ(json(noAccess.body)->getValue<std::string>("message"),
              "User 'visitor' has no access to the configuration.");
    const std::string admin = UserSession::createSessionID("admin", true, false, request, response, nullptr, ROLE_USER);
    // The reverse case: an administrator with a valid cookie but without the token, answered with
    // 400 as for the settings.
    const web_test::Reply noToken =
        send(server.port(), "POST", "/api/service/restart", {}, {{"Cookie", getCookieName(false) + "=" + admin}});
    EXPECT_EQ(noToken.status, 400);
    // Still running: none of these armed the timer (the process would be gone in 2 s).
    UserSession::removeUserSession(guest);
    // Sessions are kept for the whole process, so both are removed by hand; this test has no
    // fixture to do it.
    UserSession::removeUserSession(admin);
}
