#pragma once
// Two start-up checks made as an HTTP or HTTPS client against this machine:
// whether something already accepts connections on a port, and what server
// answers the server-information request on it.

#include <string>

namespace kiv {

struct kivServerInfo;

/// True when nothing took the probe request on host:port (the port is free);
/// false when something did, logged as "Port '<port>' already used by other
/// application." at critical (critical set) or error level. HTTPS probes use a
/// private client context that does not verify the peer; nothing process-wide
/// changes. Throws Poco::Net::SSLContextException when that context cannot be
/// made.
bool testPortAvailable(unsigned short port, const std::string& host, bool useHTTPS, bool critical);

/// Asks host:port for its server information at pathPrefix + "/svrinfo.html".
/// 0: a server of this kind answered and info is filled; 1: redirected (301 or
/// 307) to its sign-in page; 2: no usable answer (or none within a second);
/// 3: something else answered.
/// Only a failure to make the private TLS client context reaches the caller.
int testServerConnection(bool useHTTPS, const std::string& host, int port, const std::string& pathPrefix,
                         kivServerInfo& info);

} // namespace kiv
