/*
 * Fills in the TLS properties in three passes that build on each other: the key and certificate
 * paths, then a table of text defaults, then client keys copied from server keys. Settings with a
 * default are namespace-level entry objects, and each is registered before it is asked whether the
 * configuration sets it. The copy comes last so that client keys can also inherit defaults just
 * written for the server. A failure in any pass ends in a log line and a false result.
 */
#include "SSLSupport.h"

#include "KivBaseConfig.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <openssl/crypto.h>

#include <exception>

namespace kiv {

ConfigConfPathValue _serverPrivFilePath("openSSL.server.privateKeyFile", "defaultKey.pem", 2, 0);
ConfigConfPathValue _serverCertFilePath("openSSL.server.certificateFile", "defaultCert.pem", 2, 0);

namespace {

// Numbers and booleans are given as text like the rest. The client mode has a default of its own,
// so the server's "none" never reaches it: the copy pass skips client keys that already have a
// value.
ConfigStringValue s_clientVerificationMode("openSSL.client.verificationMode", "relaxed", {}, 6, 0);
ConfigStringValue s_serverVerificationMode("openSSL.server.verificationMode", "none", {}, 6, 0);
ConfigStringValue s_serverVerificationDepth("openSSL.server.verificationDepth", "9", {}, 6, 0);
ConfigStringValue s_serverLoadDefaultCAFile("openSSL.server.loadDefaultCAFile", "true", {}, 6, 0);
// In OpenSSL's list syntax "!" removes suites for good, "@STRENGTH" sorts what is left by key
// length, and "+" moves matching suites to the end rather than adding any. The order of the parts
// therefore matters.
ConfigStringValue s_serverCipherList("openSSL.server.cipherList",
                                     "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH:!RC4:!aNULL:!SSLv3:!EDH:+AES256:+RSA", {}, 6,
                                     0);
ConfigStringValue s_serverPreferServerCiphers("openSSL.server.preferServerCiphers", "true", {}, 6, 0);
// No built-in pass phrase: a key file that needs one must have it configured.
ConfigPasswordValue s_serverKeyPassword("openSSL.server.privateKeyPassphraseHandler.options.password", "", 1, 0);
ConfigPasswordValue s_serverKeyPassphraseHandler("openSSL.server.privateKeyPassphraseHandler.name", "KeyFileHandler", 1,
                                                 0);
ConfigStringValue s_serverInvalidCertHandler("openSSL.server.invalidCertificateHandler.name",
                                             "RejectCertificateHandler", {}, 6, 0);
ConfigStringValue s_serverCacheSessions("openSSL.server.cacheSessions", "false", {}, 6, 0);
ConfigStringValue s_serverExtendedVerification("openSSL.server.extendedVerification", "false", {}, 6, 0);
ConfigStringValue s_serverRequireTLSv1_0("openSSL.server.requireTLSv1_0", "false", {}, 6, 0);
ConfigStringValue s_serverRequireTLSv1_1("openSSL.server.requireTLSv1_1", "false", {}, 6, 0);
ConfigStringValue s_serverRequireTLSv1_2("openSSL.server.requireTLSv1_2", "true", {}, 6, 0);
ConfigStringValue s_fips("openSSL.fips", "false", {}, 6, 0);

// Appended directly to a key, hence the leading space.
const char* const kNotDefined = " not defined in config file, using default";

} // namespace

// Holds the addresses of the objects above and owns none of them. Position matters: entry i is
// registered with element i of the mode array below.
std::vector<ConfigStringValue*> _OPENSSL_CONFIG_DEFAULTS_ARRAY = {
    &s_clientVerificationMode,  &s_serverVerificationMode,     &s_serverVerificationDepth,
    &s_serverLoadDefaultCAFile, &s_serverCipherList,           &s_serverPreferServerCiphers,
    &s_serverKeyPassword,       &s_serverKeyPassphraseHandler, &s_serverInvalidCertHandler,
    &s_serverCacheSessions,     &s_serverExtendedVerification, &s_serverRequireTLSv1_0,
    &s_serverRequireTLSv1_1,    &s_serverRequireTLSv1_2,       &s_fips,
};

// Must stay as long as the entry array and in the same order. The loop indexes it without a bounds
// check, so a new entry needs its mode inserted at the same position.
const std::vector<int> _OPENSSL_CONFIG_DEFAULTS_MODE_ARRAY = {2, 2, 2, 2, 2, 2, 1, 2, 1, 2, 2, 2, 2, 1, 2};

// Each name must contain ".client.", because the server key to copy from is derived by replacing
// that part.
const std::vector<std::string> OPENSSL_CLIENT_COPIED_VALUES = {
    "openSSL.client.privateKeyFile",
    "openSSL.client.certificateFile",
    "openSSL.client.verificationMode",
    "openSSL.client.verificationDepth",
    "openSSL.client.loadDefaultCAFile",
    "openSSL.client.cipherList",
    "openSSL.client.privateKeyPassphraseHandler.name",
    "openSSL.client.privateKeyPassphraseHandler.options.password",
    "openSSL.client.invalidCertificateHandler.name",
    "openSSL.client.requireTLSv1_0",
    "openSSL.client.requireTLSv1_1",
    "openSSL.client.requireTLSv1_2",
};

// Nothing is rolled back on failure: values written before an exception stay in the configuration
// although the result is false.
bool initializeSSLSupport(KivBaseConfig* configuration)
{
    try
    {
        // A null argument selects the shared base configuration. If that is null too, the
        // exception is caught below and becomes a logged false.
        if (configuration == nullptr)
            configuration = KivBaseConfig::m_baseConfig.load();
        if (configuration == nullptr)
            throw Poco::IllegalStateException("no configuration");
        Poco::Util::LayeredConfiguration& config = configuration->m_config;

        _serverPrivFilePath.registerValue(0, true, true, nullptr);
        _serverCertFilePath.registerValue(0, true, true, nullptr);

        // Remembered before the path is written, because the certificate step needs to know what
        // the configuration itself said about the key.
        const bool keySet = _serverPrivFilePath.inConfigSet();
        if (!keySet)
            KivLogger::notice(_serverPrivFilePath.m_key + kNotDefined);
        _serverPrivFilePath.writeToConfig();

        // Four cases: a configured certificate is written whether or not a key is configured; with
        // neither configured, both defaults are written; with only the key configured, no
        // certificate path is written. Falling back to the default certificate in that last case
        // would pair it with a foreign key.
        if (_serverCertFilePath.inConfigSet())
            _serverCertFilePath.writeToConfig();
        else if (!keySet)
        {
            KivLogger::notice(_serverCertFilePath.m_key + kNotDefined);
            _serverCertFilePath.writeToConfig();
        }
        // A key file given alone holds the certificate too: the TLS manager
        // reads it from there when no certificate file is set.

        KIV_TRACE("SSL config settings: ");
        for (std::size_t i = 0; i < _OPENSSL_CONFIG_DEFAULTS_ARRAY.size(); ++i)
        {
            ConfigStringValue* entry = _OPENSSL_CONFIG_DEFAULTS_ARRAY[i];
            entry->registerValue(_OPENSSL_CONFIG_DEFAULTS_MODE_ARRAY[i], true, true, nullptr);
            // A configured value is left untouched; only a missing one gets the default.
            if (!entry->inConfigSet())
            {
                KIV_TRACE("  Use default " + entry->m_key);
                entry->writeToConfig();
            }
        }

        for (const std::string& clientKey : OPENSSL_CLIENT_COPIED_VALUES)
        {
            // Both parts are 8 characters long, so "openSSL.client.cipherList" becomes
            // "openSSL.server.cipherList".
            std::string serverKey = clientKey;
            const std::string::size_type at = serverKey.find(".client.");
            if (at != std::string::npos)
                serverKey.replace(at, 8, ".server.");
            // A client key that has a value wins over the server's, and a server key without a
            // value leaves the client key unset.
            if (!config.has(serverKey) || config.has(clientKey))
                continue;
            // The registered entry's value is preferred; the configuration text is read directly
            // only for a server key that has no entry.
            ConfigEntry* serverEntry = KivBaseConfig::getConfigEntry(serverKey);
            const std::string value = serverEntry != nullptr ? serverEntry->value() : config.getString(serverKey);
            config.setString(clientKey, value);
            KIV_TRACE("  Copy " + serverKey + " to " + clientKey);
        }

        // Names the OpenSSL library loaded at run time, which can differ from the headers used to
        // build.
        KivLogger::information(OpenSSL_version(OPENSSL_VERSION));
        return true;
    }
    catch (const Poco::Exception& e)
    {
        // This handler must precede the next one, since Poco::Exception derives from
        // std::exception; displayText() gives the message along with the exception's name.
        KivLogger::error("Error setting up SSL, " + e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("Error setting up SSL, ") + e.what());
    }
    catch (...)
    {
        KivLogger::error("Error setting up SSL, unknown exception received");
    }
    return false;
}

} // namespace kiv
