#pragma once
// Certificate-error handler of the server's probe of its own port.

#include <Poco/Net/InvalidCertificateHandler.h>

namespace kiv {

/// Accepts any server certificate. Install it only on a context of its own:
/// the default client context keeps verifying. Runs on the connecting thread.
class CommonUtilsInvalidCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    CommonUtilsInvalidCertificateHandler();
    ~CommonUtilsInvalidCertificateHandler() override;

    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

} // namespace kiv
