// The authentication back-ends without PAM: broker warning rate, user-name
// lists, name comparison, the TesselAuth client against a fake service on
// loopback, and the token sign-in handler.

#include "AuthTestHelpers.h"

#include "AuthRequestHandler.h"
#include "KivAuth.h"
#include "RestartGuids.h"
#include "TokenAuthRequestHandler.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/OAuth10Credentials.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <functional>
#include <mutex>

using namespace kiv;
using auth_test::cookiesOf;
using auth_test::form;

// The check runs through 1000 calls in one child process and records the number of each call that
// may warn. Seven do: the first three, then from call 240 on up to call 960, so a broken broker is
// reported at once and afterwards at a low rate.
TEST(KivAuth, BrokerWarningRate)
{
    // Fresh count in a child, so that other tests' warnings do not interfere.
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        std::vector<int> warned;
        for (int i = 1; i <= 1000; ++i)
        {
            // A fresh -1 on each pass carries nothing over from the call before, so the sequence
            // 1, 3, 240, 960 can come only from a count that KivAuth itself keeps.
            int counter = -1;
            if (KivAuth::brokerWarningEnabled(counter))
                warned.push_back(i);
        }
        CHILD_EQ(checks, warned.size(), 7u);
        CHILD_EQ(checks, warned[0], 1);
        CHILD_EQ(checks, warned[2], 3);
        CHILD_EQ(checks, warned[3], 240);
        CHILD_EQ(checks, warned[6], 960);
        // A caller's own counter only follows.
        int counter = 5;
        // A counter that already holds a value takes the other path: 5 goes in, no warning is
        // allowed, and it comes back as 1000. The shared count is still the 1000 reached by the
        // loop, so this call did not add one to it.
        CHILD_FALSE(checks, KivAuth::brokerWarningEnabled(counter));
        CHILD_EQ(checks, counter, 1000);
    });
}

TEST(KivAuth, SameUserNameString)
{
    EXPECT_TRUE(isSameUserNameString("alice", "alice"));
    EXPECT_TRUE(isSameUserNameString("", ""));
    EXPECT_FALSE(isSameUserNameString("alice", "Alice"));
    EXPECT_FALSE(isSameUserNameString("alice", "alice "));
    // Either of the other two names may match the first: here the second differs and the third
    // agrees. In the next line the second agrees and the empty third does no harm.
    EXPECT_TRUE(isSameUser("alice", "bob", "alice"));
    EXPECT_TRUE(isSameUser("alice", "alice", ""));
}

namespace {

/// A fake TesselAuth: each path answers with the reply a test scripts, and
/// the request-token call checks its OAuth 1.0 signature.
class FakeTesselAuth
{
public:
    struct Answer
    {
        int status = 200;
        std::string body;
    };

    // The handler runs on the server's side for each request, while the test's thread scripts
    // answers and reads the record. It captures this, so the object must stay at its address while
    // the server lives. The port and scheme are filled in after the server has started; a client
    // learns them through url(), which can be called only once construction is done.
    explicit FakeTesselAuth(const tessel_test::SelfSignedCertificate* certificate = nullptr)
    {
        auto handler = [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            std::string body;
            // The body is read in full before the lock is taken, so a slow sender does not block a
            // test that calls answer() or seen().
            Poco::StreamCopier::copyToString(request.stream(), body);
            // Answers are looked up by path alone, whereas the record below keeps the whole
            // request URI, so a query string would show up in seen() without changing the answer
            // chosen.
            const std::string path = Poco::URI(request.getURI()).getPath();
            Answer answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Each request becomes one line of text that tests compare as a whole. A missing
                // X-Auth-Token header is written as "-", which tells it apart from a header that
                // was sent.
                m_seen.push_back(request.getMethod() + " " + request.getURI() +
                                 " token=" + request.get("X-Auth-Token", "-") + " body=" + body);
                if (path == "/v1.0/auth/request_token")
                {
                    Poco::Net::OAuth10Credentials credentials(request);
                    credentials.setConsumerSecret("api-secret");
                    const std::string scheme = m_secure ? "https" : "http";
                    m_signatureOk = credentials.getConsumerKey() == "api-key" &&
                                    credentials.verify(
                                        request, Poco::URI(scheme + "://127.0.0.1:" + std::to_string(m_port) + path));
                }
                // The user id is the last part of this path, so /v1.0/user/view/77 is answered by
                // the entry for /v1.0/user/view. Other paths must match exactly, and one that no
                // test has scripted gets 404 with an empty body.
                auto it = m_answers.find(path.rfind("/v1.0/user/view", 0) == 0 ? "/v1.0/user/view" : path);
                if (it != m_answers.end())
                    answer = it->second;
                else
                    answer.status = 404;
            }
            // This also sets the standard reason phrase for the status. The client quotes it in
            // its error text, as in "500: Internal Server Error", so the phrase matters to
            // PasswordCheck.
            response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
            response.setContentType("application/json");
            response.sendBuffer(answer.body.data(), answer.body.size());
        };
        if (certificate)
            m_server = std::make_unique<tessel_test::TestHttpServer>(handler, *certificate);
        else
            m_server = std::make_unique<tessel_test::TestHttpServer>(handler);
        m_port = m_server->port();
        m_secure = certificate != nullptr;
    }

    // An answer stays in force for later requests to the same path until another call replaces it.
    // Tests use this to script the sign-in once and then vary the user view.
    void answer(const std::string& path, int status, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[path] = Answer{status, body};
    }
    std::vector<std::string> seen()
    {
        // The caller gets a copy made under the lock, so it can go through the record while
        // further requests are being added. A later request does not appear in a copy taken
        // earlier.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    bool signatureOk()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signatureOk;
    }
    std::string url() const
    {
        return std::string(m_secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
    }

private:
    // Guards the answers, the record and the signature result, which the handler and the test's
    // thread both use.
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_seen;
    bool m_signatureOk = false;
    unsigned short m_port = 0;
    bool m_secure = false;
    // Declared last so that it is destroyed first. The handler uses the mutex, the answers and the
    // record, and these must still exist while the server shuts down.
    std::unique_ptr<tessel_test::TestHttpServer> m_server;
};

// Builds a configuration that allows each name through "*" and then denies those starting with
// "blocked", so a refused name shows that a deny entry wins over a matching allow entry. The key
// and secret must equal those the fake checks. The extra text lands inside Auth, after the
// TesselAuth element, which is where OnSignIn belongs.
std::string tesselConfig(const std::string& url, const std::string& extra = "")
{
    return "<config><Server><Auth><TesselAuth><URL>" + url +
           "</URL><ApiKey>api-key</ApiKey><ApiSecret>api-secret</ApiSecret><Allow><Username>*</Username></Allow>"
           "<Deny><Username>blocked*</Username></Deny></TesselAuth>" +
           extra + "</Auth></Server></config>";
}

// Gives each test its own fake service and a configuration file that points to it. The test
// scripts answers on the fake, calls KivAuth directly or through a handler, and then compares the
// result and what the fake has recorded.
class TesselAuthTest : public ::testing::Test
{
protected:
    // The configuration needs the fake's port, so m_fake must be declared before m_config: members
    // are built in the order of their declaration, not in the order of this list.
    TesselAuthTest() : m_config(tesselConfig(m_fake.url())) {}

    void SetUp() override
    {
        KivAuth::configureKivAuthInstance();
        KivAuth::reloadAuthConfig();
        // The timeout is a static that TokenSignInServiceTimeout lowers to 1, so each test starts
        // by setting it back.
        KivAuth::s_tesselAuthTimeoutSec = 60;
    }
    void TearDown() override
    {
        // The entries keep their last values after the file is gone.
        KivAuth::s_authTesselAuthURL.set("");
        KivAuth::s_authOnSignIn.set("");
    }

    FakeTesselAuth m_fake;
    auth_test::ConfigFile m_config;
};

} // namespace

TEST_F(TesselAuthTest, UserNameLists)
{
    EXPECT_TRUE(KivAuth::isTesselAuthUsernameAllowed("Someone"));
    EXPECT_FALSE(KivAuth::isTesselAuthUsernameAllowed("blockedUser"));
    EXPECT_FALSE(KivAuth::isTesselAuthUsernameAllowed("BLOCKEDuser")) << "patterns ignore case";
    // This replaces the whole file, so both the "*" entry and the deny entry are gone. What
    // remains shows that a name must match one of the allow patterns: "b?b" takes bob, since ?
    // stands for one character, and carol matches neither.
    m_config.write("<config><Server><Auth><TesselAuth><URL>" + m_fake.url() +
                   "</URL><Allow><Username>alice</Username><Username>b?b</Username></Allow></TesselAuth></Auth>"
                   "</Server></config>");
    KivAuth::reloadAuthConfig();
    EXPECT_TRUE(KivAuth::isTesselAuthUsernameAllowed("ALICE"));
    EXPECT_TRUE(KivAuth::isTesselAuthUsernameAllowed("bob"));
    EXPECT_FALSE(KivAuth::isTesselAuthUsernameAllowed("carol"));
}

TEST_F(TesselAuthTest, PasswordCheck)
{
    // The marker value shows whether the call writes to runAs. An empty string would not tell
    // "left alone" from "set to empty".
    std::string runAs = "unchanged";
    std::string error;
    // The name lists are checked before the service is contacted, so a denied user's password
    // never leaves the server. The empty record below confirms it.
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("blockedX", "pw", runAs, error), AUTH_DENIED);
    EXPECT_EQ(error, "Blocked TesselAuth username blockedX");
    EXPECT_TRUE(m_fake.seen().empty()) << "a refused name sends nothing";

    m_fake.answer("/v1.0/auth/authenticate", 200,
                  R"({"success":true,"data":{"authentication_token":"t1","userid":"42"}})");
    // The space and the ampersand in the password must be escaped, as %20 and %26. A bare & would
    // end the password field early and start another one.
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("alice", "pw d&", runAs, error), AUTH_ACCEPTED);
    EXPECT_EQ(runAs, "unchanged") << "without a prolog no system account is fetched";
    ASSERT_EQ(m_fake.seen().size(), 1u);
    EXPECT_EQ(m_fake.seen()[0], "POST /v1.0/auth/authenticate token=- body=login=alice&password=pw%20d%26");

    // A well-formed "success": false is the service's own verdict, so it counts as a denial. The
    // rows below are replies that give no verdict, and they must be reported as service errors and
    // not as a wrong password.
    m_fake.answer("/v1.0/auth/authenticate", 200, R"({"success":false})");
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("alice", "bad", runAs, error), AUTH_DENIED);
    EXPECT_EQ(error, "Denied TesselAuth password for alice");

    struct Row
    {
        int status;
        const char* body;
        KivAuthCode code;
        std::string error;
    };
    // The rows run from transport to content: an unexpected status, a body that is not JSON, a
    // JSON object with a msg, and one with neither msg nor success. The host-permission msg gets a
    // text of its own; others are quoted. "Invalid signature" gains a full stop in the result
    // while "Busy." keeps its single one, so the stop is added only where it is missing.
    const Row rows[] = {
        {500, "{}", AUTH_SERVICE_ERROR,
         "/v1.0/auth/authenticate returned unexpected status 500: Internal Server Error"},
        {200, "<html>oops</html>", AUTH_SERVICE_ERROR,
         "/v1.0/auth/authenticate replied with a non-JSON message.  See log file for details."},
        {200, R"({"msg":"Login not permitted from this host."})", AUTH_SERVICE_ERROR,
         "Server doesn't have permission to call /v1.0/auth/authenticate.  Contact a system administrator for "
         "assistance."},
        {200, R"({"msg":"OAuth Error: Invalid signature"})", AUTH_SERVICE_ERROR,
         "/v1.0/auth/authenticate returned unexpected message: OAuth Error: Invalid signature.  Contact a system "
         "administrator for assistance."},
        {200, R"({"msg":"Busy."})", AUTH_SERVICE_ERROR,
         "/v1.0/auth/authenticate returned unexpected message: Busy.  Contact a system administrator for assistance."},
        {200, R"({"other":1})", AUTH_SERVICE_ERROR,
         "/v1.0/auth/authenticate JSON message is missing expected 'success' value.  Contact a system administrator "
         "for assistance."},
    };
    for (const auto& row : rows)
    {
        m_fake.answer("/v1.0/auth/authenticate", row.status, row.body);
        // A new capture for each row keeps the log check below from being met by a message of an
        // earlier row.
        tessel_test::LogCapture capture("error");
        EXPECT_EQ(KivAuth::checkTesselAuthCredentials("alice", "pw", runAs, error), row.code) << row.body;
        EXPECT_EQ(error, row.error) << row.body;
        if (std::string(row.body) == "<html>oops</html>")
        {
            // The user's text only points to the log, so the reply itself has to be found there.
            // The expected text stops inside the preview, which leaves its exact end open.
            EXPECT_TRUE(capture.channel().contains(
                "Can't authenticate TesselAuth credentials.  TesselAuth /v1.0/auth/authenticate replied with a "
                "non-JSON message.  Message preview: '<html>oops'"));
        }
    }
}

TEST_F(TesselAuthTest, SystemAccountWithProlog)
{
    // With a sign-in prolog configured, a good password is no longer enough: the client makes a
    // second call to learn which system account to use. The user id and the token from the first
    // reply go into that call.
    m_config.write(tesselConfig(m_fake.url(), "<OnSignIn>/bin/true</OnSignIn>"));
    KivAuth::reloadAuthConfig();
    m_fake.answer("/v1.0/auth/authenticate", 200,
                  R"({"success":true,"data":{"authentication_token":"tok9","userid":"77"}})");
    m_fake.answer("/v1.0/user/view", 200,
                  R"({"success":true,"data":{"user":{"system_accounts":[{"username":"localbob"},{"username":"x"}]}}})");
    std::string runAs;
    std::string error;
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("bob", "pw", runAs, error), AUTH_ACCEPTED) << error;
    // The reply lists two accounts, and the first one is taken.
    EXPECT_EQ(runAs, "localbob");
    const auto seen = m_fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], "GET /v1.0/user/view/77 token=tok9 body=");

    // The password call still succeeds from here on, since its scripted answer has not changed.
    // Each failure therefore comes from the account lookup, and it turns the whole check into a
    // service error: an empty list, a refusal with a reason, and data without a user each have
    // their own text.
    m_fake.answer("/v1.0/user/view", 200, R"({"success":true,"data":{"user":{"system_accounts":[]}}})");
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("bob", "pw", runAs, error), AUTH_SERVICE_ERROR);
    EXPECT_EQ(error, "/v1.0/user/view returned zero system accounts");
    m_fake.answer("/v1.0/user/view", 200, R"({"success":false,"error":"no such user"})");
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("bob", "pw", runAs, error), AUTH_SERVICE_ERROR);
    EXPECT_EQ(error, "/v1.0/user/view failed: no such user");
    m_fake.answer("/v1.0/user/view", 200, R"({"success":true,"data":{}})");
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("bob", "pw", runAs, error), AUTH_SERVICE_ERROR);
    EXPECT_EQ(error, "/v1.0/user/view internal error");
}

TEST_F(TesselAuthTest, RequestTokenIsSignedAndVerificationSendsIt)
{
    m_fake.answer("/v1.0/auth/request_token", 200,
                  R"({"success":true,"authentication_token":"req-1","expires_at_utc":"2030-01-01T00:00:00Z"})");
    std::string token, expires, error;
    EXPECT_EQ(KivAuth::fetchTesselAuthRequestToken(token, expires, error), AUTH_ACCEPTED) << error;
    EXPECT_EQ(token, "req-1");
    EXPECT_EQ(expires, "2030-01-01T00:00:00Z");
    EXPECT_TRUE(m_fake.signatureOk()) << "the OAuth 1.0 signature verifies";

    // A refusal without an error text breaks the expected reply format and is a service error. The
    // same refusal with a text, as in the next case, is a proper denial that quotes it.
    m_fake.answer("/v1.0/auth/request_token", 200, R"({"success":false})");
    EXPECT_EQ(KivAuth::fetchTesselAuthRequestToken(token, expires, error), AUTH_SERVICE_ERROR);
    EXPECT_EQ(error, "/v1.0/auth/request_token JSON message is missing expected 'error' value.  Contact a system "
                     "administrator for assistance.");
    m_fake.answer("/v1.0/auth/request_token", 200, R"({"success":false,"error":"nope"})");
    EXPECT_EQ(KivAuth::fetchTesselAuthRequestToken(token, expires, error), AUTH_DENIED);
    EXPECT_EQ(error, "Can't get TesselAuth request-token.  Error: 'nope'");

    m_fake.answer("/v1.0/auth/verify_token", 200, R"({"success":true})");
    EXPECT_EQ(KivAuth::verifyTesselAuthToken("carol", "user-token", "", error), AUTH_ACCEPTED);
    EXPECT_EQ(m_fake.seen().back(), "POST /v1.0/auth/verify_token token=- body=email=carol&auth_token=user-token")
        << "an empty request token sends no header";
    m_fake.answer("/v1.0/auth/verify_token", 200, R"({"success":false,"error":"bad token"})");
    EXPECT_EQ(KivAuth::verifyTesselAuthToken("carol", "x", "req-1", error), AUTH_DENIED);
    EXPECT_EQ(error, "Denied TesselAuth token for  carol (bad token)");
    // The prefix "POST /v1.0/auth/verify_token " is 29 characters long, so finding the token at
    // position 29 means that it stands in the header's place in the record and not somewhere in
    // the body.
    EXPECT_EQ(m_fake.seen().back().find("token=req-1"), std::string("POST /v1.0/auth/verify_token ").size());
    // A name refused by the lists has no reason in brackets, unlike the service's "(bad token)"
    // above.
    EXPECT_EQ(KivAuth::verifyTesselAuthToken("blockedZ", "x", "", error), AUTH_DENIED);
    EXPECT_EQ(error, "Denied TesselAuth token for  blockedZ");
}

TEST_F(TesselAuthTest, PlainHttpOnlyOnLoopbackAndInvalidUrls)
{
    // The fake also speaks plain http, and the other tests accept it because it is on 127.0.0.1.
    // With a remote host the same scheme is a configuration error, found before the password is
    // sent.
    m_config.write(tesselConfig("http://tesselauth.example.com:8080"));
    KivAuth::reloadAuthConfig();
    std::string runAs, error;
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("alice", "pw", runAs, error), AUTH_CONFIG_ERROR);
    EXPECT_EQ(error, "Server.Auth.TesselAuth.URL must use https unless the service runs on this machine");
    // The host contains a space and the port is above 65535, the highest possible, so the text
    // cannot be used as a URL.
    m_config.write(tesselConfig("http://exa mple:99999"));
    KivAuth::reloadAuthConfig();
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("alice", "pw", runAs, error), AUTH_CONFIG_ERROR);
    EXPECT_EQ(error, "Server.Auth.TesselAuth.URL is invalid");
}

TEST_F(TesselAuthTest, HttpsServiceWithTheDefaultClientContext)
{
    // Declared before the fake that is given a reference to it, so it is destroyed after that
    // server.
    tessel_test::SelfSignedCertificate certificate;
    FakeTesselAuth secure(&certificate);
    // The certificate signs itself, so its own file is passed as the CA location; otherwise
    // verification would find no issuer it knows. The reject handler turns a failed verification
    // into a failed connection, so the accepted sign-in below shows that the certificate was
    // really verified.
    Poco::Net::Context::Ptr context(new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", certificate.certificateFile(), Poco::Net::Context::VERIFY_RELAXED));
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject(new Poco::Net::RejectCertificateHandler(false));
    // This sets the process-wide default client context and must come before the sign-in, which is
    // given no context of its own.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, context);
    m_config.write(tesselConfig(secure.url()));
    KivAuth::reloadAuthConfig();
    secure.answer("/v1.0/auth/authenticate", 200, R"({"success":true})");
    std::string runAs, error;
    EXPECT_EQ(KivAuth::checkTesselAuthCredentials("alice", "pw", runAs, error), AUTH_ACCEPTED) << error;
    EXPECT_EQ(secure.seen().size(), 1u);
}

TEST_F(TesselAuthTest, TokenSignInHandler)
{
    Server::m_useHTTPS.get();
    Server::m_useHTTPS.set(false);
    s_bSessionMigrationEnabled.get();
    s_bSessionMigrationEnabled.set(true);
    s_failAttempts.get();
    // A limit of one failure lets the end of this test reach the lock with a single refused token.
    // It also means that a request wrongly counted as a failure earlier would show up at once.
    s_failAttempts.set(1);
    s_failDelaySec.get();
    s_failDelaySec.set(30);
    auth_test::RoutedServer server;
    server.routeTo<TokenAuthRequestHandler>("/auth/token-signin");
    // The whole test posts from one source address because failed attempts are counted by address.
    // A fresh one keeps failures from other tests out of the count.
    const std::string source = auth_test::freshLoopbackSource();
    // The origin of the configured TesselAuth URL is accepted without an entry in the list of
    // allowed origins, which this test does not set.
    const std::string origin = m_fake.url();
    auto post = [&](const std::string& body, const std::string& from) {
        return auth_test::fetchFrom(source, server.port(), "POST", "/auth/token-signin", body, {{"Origin", from}});
    };
    m_fake.answer("/v1.0/auth/request_token", 200,
                  R"({"success":true,"authentication_token":"req-2","expires_at_utc":"2030"})");
    m_fake.answer("/v1.0/auth/verify_token", 200, R"({"success":true})");

    // The name is sent with a space on each side, and the session below holds "dora", so it is
    // trimmed before use.
    const web_test::Reply ok = post(form({{"username", " dora "}, {"auth_token", "good"}}), origin);
    EXPECT_EQ(ok.body, "{\"success\":true}");
    EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "POST, GET");
    EXPECT_EQ(ok.header("Access-Control-Max-Age"), "20");
    EXPECT_EQ(ok.header("Vary"), "Origin");
    const auto cookies = cookiesOf(ok);
    ASSERT_TRUE(cookies.has("httpSID"));
    EXPECT_TRUE(cookies.has("RID"));
    const auto session = UserSession::lookupUserSession(cookies.value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->m_userName, "dora");
    EXPECT_TRUE(session->m_isServerAdmin);

    // Another origin gets no CORS headers and no session.
    const web_test::Reply foreign = post(form({{"username", "dora"}, {"auth_token", "good"}}), "https://evil.example");
    EXPECT_EQ(foreign.body, "{\"error\":\"Origin https://evil.example is not allowed\",\"success\":false}");
    EXPECT_FALSE(foreign.has("Access-Control-Allow-Origin"));
    EXPECT_TRUE(foreign.cookies.empty());

    // The method is refused but the CORS header is still sent, so a page from the permitted origin
    // can read the 405.
    const web_test::Reply get =
        auth_test::fetchFrom(source, server.port(), "GET", "/auth/token-signin", "", {{"Origin", origin}});
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("Access-Control-Allow-Origin"), origin);

    // A reply without an error member gives an empty string, so an unexpected success fails the
    // comparison and does not throw.
    auto errorOf = [](const web_test::Reply& reply) {
        Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        return object->optValue<std::string>("error", "");
    };
    // Three malformed requests follow: a name that is empty once trimmed, a token of 256
    // characters, the first length refused, and a missing field. None of them counts toward the
    // lock, since with a limit of one the "expired" refusal further down could not be reached
    // otherwise.
    EXPECT_EQ(errorOf(post(form({{"username", "   "}, {"auth_token", "x"}}), origin)),
              "Invalid argument: Username can't be empty.");
    EXPECT_EQ(errorOf(post(form({{"username", "dora"}, {"auth_token", std::string(256, 't')}}), origin)),
              "Invalid argument: TesselAuth tokens must have fewer than 256 characters.");
    EXPECT_EQ(errorOf(post(form({{"username", "dora"}}), origin)),
              "Invalid argument: username and auth_token are required");

    // Refused tokens count toward the address's lock (one allowed here).
    m_fake.answer("/v1.0/auth/verify_token", 200, R"({"success":false,"error":"expired"})");
    EXPECT_EQ(errorOf(post(form({{"username", "dora"}, {"auth_token", "old"}}), origin)),
              "TesselAuth error: Denied TesselAuth token for  dora (expired)");
    EXPECT_EQ(errorOf(post(form({{"username", "dora"}, {"auth_token", "old"}}), origin)),
              "Denied authentication: Too many attempts.  Try again in 30 seconds");
    // The service would now accept the token, but the address is still locked, so the lock is
    // checked before the outcome of the token can matter.
    m_fake.answer("/v1.0/auth/verify_token", 200, R"({"success":true})");
    EXPECT_EQ(errorOf(post(form({{"username", "dora"}, {"auth_token", "good"}}), origin)),
              "Denied authentication: Too many attempts.  Try again in 30 seconds");
    s_failAttempts.set(6);
    Server::m_useHTTPS.set(true);
}

TEST_F(TesselAuthTest, TokenSignInServiceTimeout)
{
    tessel_test::SilentTcpListener silent;
    m_config.write(tesselConfig("http://127.0.0.1:" + std::to_string(silent.port())));
    // Shortened so that the test waits about a second, not a minute, for a service that does not
    // answer.
    KivAuth::s_tesselAuthTimeoutSec = 1;
    Server::m_useHTTPS.get();
    Server::m_useHTTPS.set(false);
    TokenAuthRequestHandler::s_allowedOrigins.get();
    // The portal's origin differs from the TesselAuth URL, so it has to be listed here. Otherwise
    // the request would be refused for its origin before the service was tried.
    TokenAuthRequestHandler::s_allowedOrigins.set("https://portal.example");
    auth_test::RoutedServer server;
    server.routeTo<TokenAuthRequestHandler>("/auth/token-signin");
    tessel_test::LogCapture capture("error");
    const web_test::Reply reply =
        auth_test::fetchFrom(auth_test::freshLoopbackSource(), server.port(), "POST", "/auth/token-signin",
                             form({{"username", "erin"}, {"auth_token", "t"}}), {{"Origin", "https://portal.example"}});
    EXPECT_EQ(reply.body, "{\"error\":\"Can't authenticate because server can't connect to TesselAuth authentication "
                          "service.  Please contact your system administrator for assistance.\",\"success\":false}");
    // The service's address and the reason go to the error log, while the reply above has a
    // general text without them.
    EXPECT_TRUE(capture.channel().contains(
        "Can't authenticate because server can't connect to TesselAuth authentication service at http://127.0.0.1:" +
        std::to_string(silent.port()) + ".  Reason: '"));
    KivAuth::s_tesselAuthTimeoutSec = 60;
    TokenAuthRequestHandler::s_allowedOrigins.set("");
    Server::m_useHTTPS.set(true);
}
