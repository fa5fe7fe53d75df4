/*
 * Lets a client TLS connection go on despite certificate errors, by marking each error Poco
 * reports to this handler as ignored.
 */
#include "CommonUtilsInvalidCertificateHandler.h"

#include <Poco/Net/VerificationErrorArgs.h>

namespace kiv {

// Client side: errors are the server's certificate's.
CommonUtilsInvalidCertificateHandler::CommonUtilsInvalidCertificateHandler()
    : Poco::Net::InvalidCertificateHandler(false)
{
}

CommonUtilsInvalidCertificateHandler::~CommonUtilsInvalidCertificateHandler() = default;

void CommonUtilsInvalidCertificateHandler::onInvalidCertificate(const void*,
                                                                Poco::Net::VerificationErrorArgs& errorCert)
{
    // Poco reads this flag after the callback; false would fail the handshake.
    errorCert.setIgnoreError(true);
}

} // namespace kiv
