/*
 * Exercises the reading and building of tunnel WebSocket paths, which carry client id, type,
 * tunnel id, server port and client port after two leading segments. The values are stored one by
 * one as they are read, so a failed parse can leave some outputs changed. Failure shows as false
 * or, for a type that is no number, as an exception.
 */
#include "KivTunnelConfig.h"

#include "TestSupport.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using namespace kiv;
using tessel_test::LogCapture;

namespace {

// The defaults are values no test path contains, so a field that still holds one was not written
// by the parser.
struct Parsed
{
    bool ok = false;
    std::string clientId = "unset";
    int type = -7;
    std::string tunnelId = "unset";
    int serverPort = -7;
    int clientPort = -7;
};

Parsed parse(const std::string& uri)
{
    Parsed out;
    out.ok = parseTunnelWebSocketURI(uri, out.clientId, out.type, out.tunnelId, out.serverPort, out.clientPort);
    return out;
}

} // namespace

TEST(KivTunnelConfig, ParsesTheSevenSegments)
{
    // The second path shows that empty segments from doubled or trailing slashes are skipped, the
    // third that the first two segments are not compared with "ws" and "tunnel".
    for (const char* uri : {"/ws/tunnel/Client_1a/1/VHTun-3/17570/17574",
                            "/ws//tunnel/Client_1a/1/VHTun-3/17570/17574/", "/xy/abc/Client_1a/1/VHTun-3/17570/17574"})
    {
        const Parsed p = parse(uri);
        EXPECT_TRUE(p.ok) << uri;
        EXPECT_EQ(p.clientId, "Client_1a") << uri;
        EXPECT_EQ(p.type, 1) << uri;
        EXPECT_EQ(p.tunnelId, "VHTun-3") << uri;
        EXPECT_EQ(p.serverPort, 17570) << uri;
        EXPECT_EQ(p.clientPort, 17574) << uri;
    }
    EXPECT_EQ(generateTunnelWebSocketURI("Client_1a", 0, "VHTun-1", 17570, 17574),
              "/ws/tunnel/Client_1a/0/VHTun-1/17570/17574");
}

TEST(KivTunnelConfig, MissingOrMalformedSegments)
{
    LogCapture capture("debug");
    // Six segments, with the client port missing.
    const Parsed shortPath = parse("/ws/tunnel/Client_1a/1/VHTun-3/17570");
    EXPECT_FALSE(shortPath.ok);
    EXPECT_EQ(shortPath.serverPort, 17570) << "stored before the missing segment";
    EXPECT_EQ(shortPath.clientPort, -7);
    EXPECT_TRUE(capture.channel().lines().empty());

    EXPECT_FALSE(parse("/ws/tunnel/" + std::string(33, 'a') + "/1/VHTun-3/1/2").ok);
    EXPECT_TRUE(
        capture.channel().contains("Rejecting potentially corrupted input, input length suspicious: 33 bytes."));
    EXPECT_TRUE(capture.channel().contains("Tunnel URL format error, clientID not properly formatted"));

    EXPECT_FALSE(parse("/ws/tunnel/Client.1/1/VHTun-3/1/2").ok);
    // The position counts from 0: in "Client.1" the dot has index 6.
    EXPECT_TRUE(capture.channel().contains("input at postion 6 not an alphabetic letter."));
    EXPECT_FALSE(parse("/ws/tunnel/Client_1/1/VHTun-100/1/2").ok);
    EXPECT_TRUE(capture.channel().contains("Tunnel URL format error, tunnel id not properly formatted"));

    // A malformed type does not return false like the cases above, so callers have to handle both
    // ways of failing.
    EXPECT_THROW(parse("/ws/tunnel/Client_1/1a/VHTun-1/1/2"), Poco::SyntaxException);
}
