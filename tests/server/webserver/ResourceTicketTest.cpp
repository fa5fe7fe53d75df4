/*
 * Checks the tickets that a POST to /resource-ticket issues for one path: how long they last, how
 * old ones are swept out and what the handler answers. Tickets live in a process-wide map guarded
 * by a mutex, so tests that count or look up entries clear the map first, and the helpers here
 * lock it for each access. The first tests call the ticket functions directly with fixed times;
 * the integration tests send requests to a real server and then look into the same map.
 */
#include "ResourceTicket.h"

#include "KivServerGlobals.h"
#include "ResourceTicketRequestHandler.h"
#include "Server.h"
#include "WebHandlerTestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

using namespace kiv;
using tessel_test::LogCapture;
using web_handler_test::HandlerServer;

namespace {

// Tickets left by another test would upset the counts.
void clearTickets()
{
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    mapResourceTickets.clear();
}

// Takes the lock itself, so it must not be called by code that already holds it: a std::mutex
// cannot be locked twice by one thread.
bool hasTicket(const std::string& token)
{
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    return mapResourceTickets.count(token) != 0;
}

// Throws on text that is not JSON or whose top level is not an object, which fails the calling
// test.
Poco::JSON::Object::Ptr parseObject(const std::string& text)
{
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The body goes out as given; encoding the form value is up to the caller.
web_test::Reply postTicket(unsigned short port, const std::string& body)
{
    web_test::Request request;
    request.method = "POST";
    request.uri = "/resource-ticket";
    request.body = body;
    return web_test::fetch(port, request);
}

} // namespace

TEST(ResourceTicket, ExpiryFollowsTheConnectTimeout)
{
    config_test::layered();
    s_iWSConnectTimeout.get();
    const Poco::Timestamp issued;
    // The setting is in seconds and Poco's timestamps are in microseconds, so 8.0 gives 8000000,
    // and 1.5 gives 1500000 with its fraction kept.
    ASSERT_TRUE(s_iWSConnectTimeout.set(8.0));
    EXPECT_EQ(resourceTicketExpiry(issued) - issued, 8000000);
    ASSERT_TRUE(s_iWSConnectTimeout.set(1.5));
    EXPECT_EQ(resourceTicketExpiry(issued) - issued, 1500000);
    s_iWSConnectTimeout.set(8.0);

    const ResourceTicket ticket("/ws/desktop/ctrl", "t", issued + 8000000);
    // The expiry moment itself no longer counts: 7.9 seconds after issue the ticket is valid, at
    // 8.0 it is not.
    EXPECT_TRUE(ticket.isValid(issued + 7900000));
    EXPECT_FALSE(ticket.isValid(issued + 8000000));
}

TEST(ResourceTicket, SweepRemovesExpiredAndInvalidEntriesOnly)
{
    clearTickets();
    LogCapture capture("debug");
    // One fixed time for storing and sweeping makes the case of a ticket that expires exactly now
    // repeatable.
    const Poco::Timestamp now;
    storeResourceTicket(std::make_unique<ResourceTicket>("/a", "expired", now - 1));
    storeResourceTicket(std::make_unique<ResourceTicket>("/b", "at-now", now));
    storeResourceTicket(std::make_unique<ResourceTicket>("/c", "valid", now + 1000000));
    {
        // The braces release the lock before the sweep runs.
        std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
        mapResourceTickets["null"] = nullptr;
    }
    // Three go: the one past its time, the one that expires at this very moment and the null
    // entry.
    EXPECT_EQ(sweepResourceTickets(now), 3u);
    EXPECT_EQ(resourceTicketCount(), 1u);
    EXPECT_TRUE(hasTicket("valid"));
    EXPECT_TRUE(capture.channel().contains("Found invalid entry in ResourceTicket map"));
    clearTickets();
}

TEST(ResourceTicketIntegration, PostIssuesATicketForThePathAlone)
{
    config_test::layered();
    clearTickets();
    HandlerServer server([] { return new ResourceTicketRequestHandler(); });

    const web_test::Reply reply =
        postTicket(server.port(), "uri=https%3A%2F%2Fhost.test%3A4443%2Fws%2Fdesktop%2Fctrl%3Fx%3D1");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // Members in alphabetical order.
    EXPECT_EQ(reply.body.find("{\"success\":true,\"token\":\""), 0u) << reply.body;
    const Poco::JSON::Object::Ptr object = parseObject(reply.body);
    const std::string token = object->getValue<std::string>("token");
    EXPECT_EQ(token.size(), 43u);
    // These are the characters of URL-safe base64 without "=" padding, so a token can stand in a
    // URL unescaped.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(object->getValue<std::string>("uri"), "/ws/desktop/ctrl");
    ASSERT_TRUE(hasTicket(token));
    {
        // The lock ends with the braces, before the next request, whose handler works on the same
        // map.
        std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
        EXPECT_EQ(mapResourceTickets[token]->m_uri, "/ws/desktop/ctrl");
        // Sign-in off: no session to belong to.
        EXPECT_EQ(mapResourceTickets[token]->m_sessionID, "");
    }

    const web_test::Reply second = postTicket(server.port(), "uri=%2Fws%2Fdesktop%2Fctrl");
    const std::string other = parseObject(second.body)->getValue<std::string>("token");
    // A second request for the same path gets a ticket of its own and leaves the first one in
    // place.
    EXPECT_NE(other, token);
    EXPECT_TRUE(hasTicket(token));
    EXPECT_TRUE(hasTicket(other));
    clearTickets();
}

TEST(ResourceTicketIntegration, RefusalsAndFailures)
{
    config_test::layered();
    clearTickets();
    LogCapture capture("debug");
    HandlerServer server([] { return new ResourceTicketRequestHandler(); });

    // The address names a usable path, so the method alone is the reason for the refusal.
    const web_test::Reply get = web_test::get(server.port(), "/resource-ticket?uri=/ws/desktop/ctrl");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(resourceTicketCount(), 0u);

    const web_test::Reply noUri = postTicket(server.port(), "other=1");
    // A failed request is still answered with 200; the client has to read "success" in the body.
    EXPECT_EQ(noUri.status, 200);
    const Poco::JSON::Object::Ptr object = parseObject(noUri.body);
    EXPECT_FALSE(object->getValue<bool>("success"));
    EXPECT_NE(object->getValue<std::string>("error").find("uri"), std::string::npos);
    EXPECT_EQ(noUri.body.find("{\"error\":"), 0u);
    EXPECT_EQ(resourceTicketCount(), 0u);
    EXPECT_TRUE(capture.channel().contains("Error creating ResourceTicket: "));
}

TEST(ResourceTicketIntegration, NextRequestSweepsExpiredTickets)
{
    config_test::layered();
    clearTickets();
    HandlerServer server([] { return new ResourceTicketRequestHandler(); });
    const Poco::Timestamp now;
    storeResourceTicket(std::make_unique<ResourceTicket>("/ws/desktop/ctrl", "old", now - 1));
    // A minute ahead, so it cannot expire while the test runs.
    storeResourceTicket(std::make_unique<ResourceTicket>("/ws/desktop/ctrl", "young", now + 60000000));

    const web_test::Reply reply = postTicket(server.port(), "uri=/ws/desktop/ctrl");
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(hasTicket("old"));
    EXPECT_TRUE(hasTicket("young"));
    // The young ticket and the one just issued; the old one went while the request was handled.
    EXPECT_EQ(resourceTicketCount(), 2u);
    clearTickets();
}
