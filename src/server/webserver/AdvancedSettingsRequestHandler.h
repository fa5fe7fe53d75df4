#pragma once
// The advanced-settings endpoint "/api/advanced-settings".

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace kiv {

/// Lists the settings shown on the advanced-settings page (GET) and changes
/// one of them, rewriting the configuration file (POST). Secrets are listed
/// masked; a change needs sign-in on, a user session with configuration
/// access and its CSRF token; keys that name programs, scripts, option
/// templates, certificates, keys, sign-in addresses or the log file change
/// only in the file. A refused change (such a key, an unknown key, a value
/// out of range or not allowed, one the setting itself refuses) answers 200
/// with "success" false and the reason; a request without its fields or a
/// configuration file that cannot be written answers 500.
/// One object per request, on a web handler thread; no lock of its own.
class AdvancedSettingsRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    AdvancedSettingsRequestHandler() = default;
    ~AdvancedSettingsRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
    void handleGet(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handlePost(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    /// Why a request may not see the settings: a title and the explanation,
    /// with the log level of the refusal; an empty title when it may.
    struct Refusal
    {
        std::string title;
        std::string message;
        int level = 0;
    };
    /// The checks before any reading or change: the tool switched on and,
    /// with sign-in on, a session with access to the configuration folder.
    static Refusal accessRefusal(Poco::Net::HTTPServerRequest& request);

    /// What a secret's value is listed as; posted back it means "unchanged".
    static const std::string kPasswordMask;
    /// Keys the page may list but never change.
    static bool isFileOnlyKey(const std::string& key);
    /// Why key can only be changed in the configuration file; empty for a
    /// key that can change at run time.
    static std::string fileOnlyReason(const std::string& key);
};

} // namespace kiv
