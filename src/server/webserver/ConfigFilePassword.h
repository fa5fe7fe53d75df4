#pragma once
// Shadow passwords of the configuration file: reading a password from the
// terminal, making a "$6$" shadow password, and the interactive change of a
// stored one.

#include <string>

namespace kiv {

/// Operations behind the one-shot password options. No state; the server
/// application has it as a base so the operations are at hand there.
class ConfigFilePassword
{
public:
    /// The line typed at the terminal, without echo. Throws
    /// Poco::ApplicationException "Unable to turn off terminal echo (1)" / "(2)".
    std::string readPassword(std::string prompt);
    /// A new shadow password ("$6$" + 16-character salt + "$" + hash).
    std::string genShadowPassword(std::string password);
    /// The interactive dialogue for "Server.Auth.ShadowPassword" or
    /// "Server.Broker.ShadowPassword": false when the new shadow password was
    /// saved, true when nothing was saved.
    bool changePassword(std::string key);
};

} // namespace kiv
