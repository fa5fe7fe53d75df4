#pragma once
// The TLS settings of the HTTPS listener and of the server's HTTPS clients:
// every "openSSL.server." and "openSSL.client." property that POCO's TLS
// manager reads, with the system's defaults, put into the application
// configuration before the manager builds its default contexts.

#include "ConfigConfPathValue.h"
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"

#include <string>
#include <vector>

namespace kiv {

class KivBaseConfig;

/// "openSSL.server.privateKeyFile", "defaultKey.pem" in the configuration folder.
extern ConfigConfPathValue _serverPrivFilePath;
/// "openSSL.server.certificateFile", "defaultCert.pem" in the configuration folder.
extern ConfigConfPathValue _serverCertFilePath;
/// The text and password entries from "openSSL.client.verificationMode" to
/// "openSSL.fips", and their write levels.
extern std::vector<ConfigStringValue*> _OPENSSL_CONFIG_DEFAULTS_ARRAY;
extern const std::vector<int> _OPENSSL_CONFIG_DEFAULTS_MODE_ARRAY;
/// The client keys that take the server's value when the file leaves them out.
extern const std::vector<std::string> OPENSSL_CLIENT_COPIED_VALUES;

/// Registers the entries (once), writes the key and certificate paths and
/// every default the configuration leaves out into the application
/// configuration, and copies server values to the client keys. False (logged)
/// on any error. Start-up threads only, before the TLS manager is used.
bool initializeSSLSupport(KivBaseConfig* configuration);

} // namespace kiv
