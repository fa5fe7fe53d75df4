#pragma once
// The server's credential checks and the settings they read: the
// configuration-file user, the broker account, OS accounts through PAM (with
// the other-console-user rule), the outside service TesselAuth and the
// sign-in prolog script.

#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <chrono>
#include <string>

struct pam_message;
struct pam_response;

namespace Poco {
namespace Net {
class HTTPClientSession;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Result of every credential check.
enum KivAuthCode : int
{
    AUTH_ACCEPTED = 1,
    AUTH_DENIED = 2,
    AUTH_UNKNOWN_USER = 3,
    AUTH_CONFIG_ERROR = 4,
    AUTH_SERVICE_ERROR = 5,
    AUTH_OTHER_USER = 6,
    AUTH_DISABLED = 7,
};

/// Static-only holder of the back-ends. Runs on the web server's request
/// threads, several at a time: settings are locked entries, the broker
/// warning count is atomic and a reload is serialised.
class KivAuth
{
public:
    KivAuth() = delete;

    /// Result record of newTesselAuthSession.
    struct KivAuthResults
    {
        KivAuthCode m_code = AUTH_CONFIG_ERROR;
    };

    /// Registers the authentication settings once; always true.
    static bool configureKivAuthInstance();
    /// Re-reads the authentication settings from the XML configuration file
    /// when its modification time changed.
    static void reloadAuthConfig();
    /// Whether a broker-related warning may be logged now (shared rate).
    static bool brokerWarningEnabled(int& counter);
    static bool isTesselAuthUsernameAllowed(std::string name);
    /// The name is non-empty and equals Server.Broker.Username exactly.
    static bool isBrokerUserName(std::string name);

    static KivAuthCode checkConfigCredentials(std::string name, std::string password, std::string& runAsUser);
    static KivAuthCode checkBrokerCredentals(std::string name, std::string password, std::string& runAsUser);
    /// The caller's side of an OS-account check: its place in the PAM check
    /// queue, and what the queue and PAM gave back.
    struct OSCheckTicket
    {
        int failures = 0;     ///< failures the caller's address had lately
        int attempts = 0;     ///< attempts the caller's address made lately
        std::string address;  ///< the caller's address
        bool crowded = false; ///< turned away while another check of the address was in the pool
        /// In: the name is no OS account, so the configuration-file user is
        /// tried first, in the same pool turn; PAM only when it does not accept.
        bool configFirst = false;
        bool configChecked = false;                 ///< out: the configuration-file check ran
        KivAuthCode configCode = AUTH_UNKNOWN_USER; ///< out: its result
        std::string configRunAs;                    ///< out: its run-as account
        /// out: how long the refusal's reply waits (0: none): PAM's delay
        /// after a wrong password, or a pace for a check turned away.
        std::chrono::microseconds failDelay{0};
    };

    /// The PAM step runs on the PAM check pool, ordered by the ticket's
    /// failures and attempts; a full pool throws AuthenticationDeniedException with
    /// kPAMBusyText. With configFirst, a password the configuration-file user
    /// accepts ends the check without PAM (AUTH_UNKNOWN_USER); the
    /// configuration-file check thus gets no more turns than PAM would.
    static KivAuthCode checkOSCredentials(std::string name, std::string password, std::string& hostName,
                                          std::string& consoleUser, OSCheckTicket* ticket = nullptr);
    static const char* const kPAMBusyText;
    /// PAM authentication and account check; AUTH_ACCEPTED or AUTH_DENIED.
    /// PAM's delay after a failure is not waited here: failDelay gets it,
    /// for the caller to delay its refusal without holding a check thread.
    static KivAuthCode checkPAMCredentials(std::string name, std::string password,
                                           std::chrono::microseconds& failDelay);
    /// The same, waiting out PAM's failure delay on this thread.
    static KivAuthCode checkPAMCredentials(std::string name, std::string password);
    static bool isAnotherOSUserSignedIn(std::string name, std::string consoleUser, std::string consoleAccount,
                                        std::string& hostName);
    /// Runs the sign-in prolog script; AUTH_ACCEPTED, AUTH_DENIED or AUTH_CONFIG_ERROR.
    static KivAuthCode runAuthProlog(std::string user, std::string& error);

    // TesselAuth client.
    /// A new client session to the service (the caller owns it), or null.
    static Poco::Net::HTTPClientSession* newTesselAuthSession(KivAuthResults& results, std::string& error);
    static KivAuthCode checkTesselAuthCredentials(std::string user, std::string password, std::string& runAsUser,
                                                  std::string& error);
    static KivAuthCode fetchTesselAuthRequestToken(std::string& token, std::string& expiresAt, std::string& error);
    static KivAuthCode verifyTesselAuthToken(std::string email, std::string authToken, std::string requestToken,
                                             std::string& error);

    /// Time-out of the service calls in seconds (the HTTP client's 60 s by default).
    static std::atomic<int> s_tesselAuthTimeoutSec;
    /// Longest run of the sign-in prolog script, in seconds.
    static std::atomic<int> s_prologTimeoutSec;

    static ConfigStringValue s_authUserName;              ///< "Server.Auth.Username"
    static ConfigPasswordValue s_authShadowPassword;      ///< "Server.Auth.ShadowPassword"
    static ConfigStringValue s_brokerUserName;            ///< "Server.Broker.Username"
    static ConfigPasswordValue s_brokerShadowPassword;    ///< "Server.Broker.ShadowPassword"
    static ConfigStringValue s_authOnSignIn;              ///< "Server.Auth.OnSignIn"
    static ConfigStringValue s_authTesselAuthURL;         ///< "Server.Auth.TesselAuth.URL"
    static ConfigPasswordValue s_authTesselAuthApiKey;    ///< "Server.Auth.TesselAuth.ApiKey"
    static ConfigPasswordValue s_authTesselAuthApiSecret; ///< "Server.Auth.TesselAuth.ApiSecret"
    static ConfigStringValue s_authPamService;            ///< "Server.Auth.PAM.Service"

    /// Key prefixes of the user-name lists (items are prefix + "[" + i + "]").
    static const char* const kAllowListKey;
    static const char* const kDenyListKey;

private:
    static bool verifyShadow(const std::string& password, const std::string& shadow, KivAuthCode& code);
};

/// Same length and the same bytes (case-sensitive).
bool isSameUserNameString(const std::string& a, const std::string& b);
/// name equals user or other, or the account (full) name of one equals the other.
bool isSameUser(std::string name, std::string user, std::string other);
/// The PAM conversation: answers echo-off prompts with the password.
int pamconv(int count, const struct pam_message** messages, struct pam_response** responses, void* appData);
/// Turns an error reply of TesselAuth into the sign-in text; false when the
/// reply is unusable.
bool handleUnexpectedTAuthJSON(const Poco::JSON::Object::Ptr& reply, const std::string& what, std::string& error);

} // namespace kiv
