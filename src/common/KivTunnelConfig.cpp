/*
 * Builds and takes apart the tunnel's WebSocket path and defines the tunnel's two settings. The
 * parser walks the path segment by segment, puts each one through checkUserURLInput before using
 * it and reports refusals through vhError, so numbers are converted only from text that passed the
 * check.
 */
#include "KivTunnelConfig.h"

#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/NumberParser.h>

namespace kiv {

ConfigBoolValue s_bTunnelEnabled("Server.Tunnel.Enabled", true, 1, 0);
ConfigBoolValue s_bTunnelAllowGuestConnection("Server.Tunnel.AllowGuestConnections", false, 1, 0);

namespace {

// Error lines of the tunnel belong to the USB forwarding component.
void vhError(const std::string& text)
{
    if (compDebugLifted(KIV_COMP_VH))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_VH, false) + ":" + text);
    else
        KivLogger::error(text);
}

} // namespace

std::string generateTunnelWebSocketURI(const std::string& clientId, int type, const std::string& tunnelId,
                                       int serverPort, int clientPort)
{
    return "/ws/tunnel/" + clientId + "/" + std::to_string(type) + "/" + tunnelId + "/" + std::to_string(serverPort) +
           "/" + std::to_string(clientPort);
}

bool checkUserURLInput(std::string segment, int limit)
{
    // The length is tested first, so an oversized segment is refused without a look at its
    // characters. Exactly limit bytes still pass, and so does an empty segment.
    if (segment.size() > static_cast<std::size_t>(limit))
    {
        vhError("Rejecting potentially corrupted input, input length suspicious: " + std::to_string(segment.size()) +
                " bytes.");
        return false;
    }
    for (std::size_t i = 0; i < segment.size(); ++i)
    {
        // As unsigned values, bytes of 128 and above fall outside the three ranges whatever the
        // signedness of char.
        const unsigned char c = static_cast<unsigned char>(segment[i]);
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
        {
            vhError("Rejecting potentially corrupted input, input at postion " + std::to_string(i) +
                    " not an alphabetic letter.");
            return false;
        }
    }
    return true;
}

bool parseTunnelWebSocketURI(std::string uri, std::string& clientId, int& type, std::string& tunnelId, int& serverPort,
                             int& clientPort)
{
    // Indexed by segment number in step with kErrors and the switch below; a new segment means
    // changing all three and the loop bound. A client id may have 32 bytes, a port 6.
    static const int kLimits[7] = {3, 7, 32, 4, 8, 6, 6};
    static const char* const kErrors[7] = {
        "Tunnel URL format error, tag 'ws' not properly formatted",
        "Tunnel URL format error, tag 'tunnel' not properly formatted",
        "Tunnel URL format error, clientID not properly formatted",
        "Tunnel URL format error, tunnel type not properly formatted",
        "Tunnel URL format error, tunnel id not properly formatted",
        "Tunnel URL format error, tunnel server port not properly formatted",
        "Tunnel URL format error, tunnel client port not properly formatted",
    };
    std::size_t pos = uri.empty() ? 0 : 1;
    for (int index = 0; index < 7; ++index)
    {
        std::string segment;
        while (segment.empty())
        {
            if (pos >= uri.size())
                return false;
            std::size_t end = uri.find('/', pos);
            if (end == std::string::npos)
                end = uri.size();
            segment = uri.substr(pos, end - pos);
            // In "/ws/tunnel/..." the first search stops at position 3, giving "ws" and a new pos
            // of 4. After the last segment pos may be size + 1, which the test above catches
            // before find and substr see it.
            pos = end + 1;
        }
        if (!checkUserURLInput(segment, kLimits[index]))
        {
            vhError(kErrors[index]);
            return false;
        }
        // Results are stored as they are found, so a later failure returns false with the earlier
        // outputs already overwritten.
        switch (index)
        {
        case 2:
            clientId = segment;
            break;
        case 3:
            type = Poco::NumberParser::parse(segment, ',');
            break;
        case 4:
            tunnelId = segment;
            break;
        case 5:
            serverPort = Poco::NumberParser::parse(segment, ',');
            break;
        case 6:
            clientPort = Poco::NumberParser::parse(segment, ',');
            break;
        default:
            break;
        }
    }
    return true;
}

void tunnelInitializeConfig() {}

} // namespace kiv
