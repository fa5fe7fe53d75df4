/*
 * Lets a TLS connection go on despite a certificate error, by marking each reported error as
 * ignored, whatever its cause or depth in the chain.
 */
#include "MyInvalidCertificateHandler.h"

#include <Poco/Net/VerificationErrorArgs.h>

namespace kiv {

// Client side: errors are the server's certificate's.
MyInvalidCertificateHandler::MyInvalidCertificateHandler() : Poco::Net::InvalidCertificateHandler(false) {}

MyInvalidCertificateHandler::~MyInvalidCertificateHandler() = default;

void MyInvalidCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    errorCert.setIgnoreError(true);
}

} // namespace kiv
