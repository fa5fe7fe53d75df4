#pragma once
// "/auth/signin": the password sign-in form, checked against the broker
// account, OS accounts, the configuration-file user and TesselAuth, with a
// retry lock per client address.

#include <Poco/Net/HTTPRequestHandler.h>

#include <cstddef>
#include <string>

namespace Poco::Net {
class HTMLForm;
}

namespace kiv {

struct SignInAttempt;

/// One sign-in request; every outcome is answered with status 200 and a JSON
/// object (method and CSRF refusals excepted). The retry-lock table is
/// process-wide under one mutex that the guest and token sign-ins share.
class AuthRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    AuthRequestHandler() = default;
    ~AuthRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Re-reads the authentication settings; logs inconsistent credential
    /// settings once per process.
    void initialize();
    /// Throws Poco::InvalidArgumentException for an empty or too long user
    /// name or a too long password.
    void testConfigFileCredentialConstraints(std::string userName, std::string password);
    /// The same constraints as a yes or no, without throwing.
    static bool meetsConfigFileCredentialConstraints(const std::string& userName, const std::string& password);

    // The retry lock, keyed by the client's IP address (no port).
    /// The key of a request: its client address without the port.
    static std::string signInAddressKey(const Poco::Net::HTTPServerRequest& request);
    /// True while the address is locked.
    static bool signInLocked(const std::string& key);
    /// Counts one failure; true when the address is now locked.
    static bool countSignInFailure(const std::string& key);
    /// A successful sign-in clears the counts.
    static void resetSignInFailures(const std::string& key);
    /// Counts one sign-in attempt, answered or refused; returns the attempts
    /// the address made before this one since its last success, and sets
    /// failures (when given) to the failures counted since then.
    static int countSignInAttempt(const std::string& key, int* failures = nullptr);
    /// Drops records that have expired (lock over and no change for an hour).
    static void cleanSignInRecords();
    /// Records kept (tests and diagnosis).
    static std::size_t signInRecordCount();
    /// Most records kept at once.
    static constexpr std::size_t kMaxSignInRecords = 65536;

private:
    // The steps of handleRequest, in order. A refusal is thrown as the
    // exception whose answer handleRequest sends.

    /// Reads user and password from the form, refuses a locked address and
    /// counts the attempt.
    void beginAttempt(const Poco::Net::HTTPServerRequest& request, const Poco::Net::HTMLForm& form,
                      SignInAttempt& attempt);
    /// The broker account: accepted, or refused by a throw.
    void checkBroker(SignInAttempt& attempt);
    /// An OS account, else the configuration-file user, else TesselAuth.
    void checkAccounts(SignInAttempt& attempt);
    void checkConfigFileUser(SignInAttempt& attempt);
    void checkTesselAuth(SignInAttempt& attempt);
    /// Counts a failure or clears the count, runs the sign-in prolog and
    /// opens the web session.
    void completeSignIn(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        SignInAttempt& attempt);
};

} // namespace kiv
