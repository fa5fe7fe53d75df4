#pragma once
// Certificate-error handler of the connection test that looks for another
// running server.

#include <Poco/Net/InvalidCertificateHandler.h>

namespace kiv {

/// Accepts any server certificate. Install it only on a context of its own:
/// the default client context keeps verifying. Runs on the connecting thread.
class MyInvalidCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    MyInvalidCertificateHandler();
    ~MyInvalidCertificateHandler() override;

    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

} // namespace kiv
