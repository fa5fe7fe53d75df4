/*
 * Runs the handler behind a real HTTP server and checks the status and body of its replies. The
 * server callback builds a new handler for each request, and one helper writes the query string,
 * leaving out parameters given as empty. An accepted query is answered with a JSON record, in part
 * filled from the global server record that the test sets beforehand. A refused query still gets
 * status 200, with a fixed body, so the tests have to compare the body to tell the two apart.
 */
#include "ServerInfoRequestHandler.h"

#include "KivServerGlobals.h"
#include "KvlCSCom.h"
#include "Server.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "WebTestHelpers.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

std::unique_ptr<tessel_test::TestHttpServer> infoServer()
{
    return std::make_unique<tessel_test::TestHttpServer>(
        [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            ServerInfoRequestHandler handler;
            handler.handleRequest(request, response);
        });
}

// Values go into the URI without escaping, so a broken sequence such as "%zz" reaches the server
// as it stands.
std::string query(const std::string& type, const std::string& net, const std::string& client)
{
    std::string text = "/svrinfo.html?";
    if (!type.empty())
        text += KvlCSCom::KIV_MSG_TYPE + "=" + type + "&";
    if (!net.empty())
        text += KvlCSCom::KIV_NET_VERSION + "=" + net + "&";
    if (!client.empty())
        text += KvlCSCom::KIV_CLNT_VERSION + "=" + client;
    return text;
}

} // namespace

TEST(ServerInfoRequestHandler, AnswersTheServerRecord)
{
    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, false);
    // Known values are put in the global record before the request, because the reply is compared
    // with them below.
    g_serverInfo.m_version = "14.0.0";
    g_serverInfo.m_osName = "MacOS";
    g_serverInfo.m_processId = "4711";
    const auto server = infoServer();
    const web_test::Reply reply = web_test::get(server->port(), query("1201", "4.3", "14.0.0"));
    EXPECT_EQ(reply.status, 200);
    Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    // Pins the number of fields, so adding one to the record fails here even though only four are
    // checked by name.
    EXPECT_EQ(object->size(), 7u);
    EXPECT_EQ(object->getValue<std::string>("SvrInfoOS"), "MacOS");
    EXPECT_EQ(object->getValue<std::string>("SvrInfoVersion"), "14.0.0");
    EXPECT_EQ(object->getValue<std::string>("SvrInfoPID"), "4711");
    const std::string started = object->getValue<std::string>("SvrInfoStartTime");
    // The form is that of ctime: 24 characters of date and time plus a newline. The assertion also
    // keeps back() from being called on an empty string.
    ASSERT_EQ(started.size(), 25u);
    EXPECT_EQ(started.back(), '\n');
    // Lower versions, 4.0 and 14.0, are accepted too, and the start time must not change between
    // requests.
    const web_test::Reply again = web_test::get(server->port(), query("1201", "4.0", "14.0"));
    EXPECT_EQ(Poco::JSON::Parser()
                  .parse(again.body)
                  .extract<Poco::JSON::Object::Ptr>()
                  ->getValue<std::string>("SvrInfoStartTime"),
              started);
    web_test::setValue(Server::m_useHTTPS, true);
}

TEST(ServerInfoRequestHandler, RefusesOtherAskers)
{
    config_test::layered();
    const auto server = infoServer();
    tessel_test::LogCapture capture("warning");
    // Each query departs from the accepted one in a single point: net version too high, client
    // version absent, type absent, net version not a number, other type.
    for (const std::string& uri : {query("1201", "5.0", "14.0.0"), query("1201", "4.3", ""), query("", "4.3", "14.0.0"),
                                   query("1201", "x", "14.0.0"), query("1200", "4.3", "14.0.0")})
    {
        const web_test::Reply reply = web_test::get(server->port(), uri);
        EXPECT_EQ(reply.status, 200) << uri;
        EXPECT_EQ(reply.body, "{\"success\":false}") << uri;
    }
    EXPECT_TRUE(capture.channel().contains("Request not supported '1200'"));
    // The query is one that GET accepts, so the 405 can only come from the method.
    web_test::Request post;
    post.method = "POST";
    post.uri = query("1201", "4.3", "14.0.0");
    EXPECT_EQ(web_test::fetch(server->port(), post).status, 405);
}

TEST(ServerInfoRequestHandler, AQueryThatCannotBeReadIsAnsweredWithTheRefusal)
{
    config_test::layered();
    const auto server = infoServer();
    tessel_test::LogCapture capture("error");
    // The third query is complete and valid but for an extra parameter; one unreadable part is
    // enough to refuse the whole. The last two end in a percent sign with no digits after it.
    for (const std::string& uri :
         {query("%zz", "4.3", "14.0.0"), query("1201", "4.%zz", "14.0.0"), query("1201", "4.3", "14.0.0") + "&%zz=1",
          std::string("/svrinfo.html?type=1201%"), std::string("/svrinfo.html?%")})
    {
        const web_test::Reply reply = web_test::get(server->port(), uri);
        EXPECT_EQ(reply.status, 200) << uri;
        EXPECT_EQ(reply.body, "{\"success\":false}") << uri;
    }
    EXPECT_TRUE(capture.channel().contains(" from 127.0.0.1:")) << "the failure is still logged";
}
