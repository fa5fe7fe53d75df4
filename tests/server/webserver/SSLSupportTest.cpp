/*
 * Checks which openSSL.server and openSSL.client values initializeSSLSupport leaves in the
 * configuration, and that two certificate handlers mark a verification error as ignored. The
 * configuration tests run inside EXPECT_CHILD_PASSES: they put up a Layer with the keys under
 * test, call initializeSSLSupport and read the outcome back through property(). The Layer has to
 * exist before the call, because the call decides between a configured value and a default by what
 * it finds there. Log text is checked as well, so a LogCapture is opened ahead of the call where
 * messages matter.
 */
#include "SSLSupport.h"

#include "CommonUtilsInvalidCertificateHandler.h"
#include "KivBaseConfig.h"
#include "MyInvalidCertificateHandler.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "WebTestHelpers.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

using namespace kiv;
using config_test::Layer;

namespace {

// The fallback text turns a missing key into an ordinary value that can be compared, where
// getString without a default would throw. KeyFileAloneHoldsTheCertificate relies on it to show
// that a key was left unset.
std::string property(const std::string& key)
{
    return config_test::layered().getString(key, "(absent)");
}

} // namespace

TEST(SSLSupport, DefaultsWithoutAnyTlsKey)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        // The application's configuration has a writeable layer, as here.
        Layer layer = Layer::properties({});
        // Opened before the call, since the messages checked below are logged while
        // initializeSSLSupport runs.
        tessel_test::LogCapture capture("trace");
        CHILD_TRUE(checks, initializeSSLSupport(KivBaseConfig::m_baseConfig.load()));
        CHILD_FALSE(checks, capture.channel().contains("Error setting up SSL"));
        const std::string key = property("openSSL.server.privateKeyFile");
        const std::string cert = property("openSSL.server.certificateFile");
        // The folder of the default files depends on the installation, so just the file name and
        // the leading slash of an absolute path are checked.
        CHILD_TRUE(checks, hasEnding(key, "/defaultKey.pem") && key[0] == '/');
        CHILD_TRUE(checks, hasEnding(cert, "/defaultCert.pem") && cert[0] == '/');
        CHILD_TRUE(checks, capture.channel().contains("openSSL.server.privateKeyFile not defined in config file, "
                                                      "using default"));
        CHILD_TRUE(checks, capture.channel().contains("openSSL.server.certificateFile not defined in config file, "
                                                      "using default"));
        CHILD_EQ(checks, property("openSSL.server.verificationMode"), "none");
        CHILD_EQ(checks, property("openSSL.server.requireTLSv1_2"), "true");
        CHILD_EQ(checks, property("openSSL.server.cacheSessions"), "false");
        CHILD_EQ(checks, property("openSSL.server.invalidCertificateHandler.name"), "RejectCertificateHandler");
        CHILD_EQ(checks, property("openSSL.server.privateKeyPassphraseHandler.name"), "KeyFileHandler");
        CHILD_EQ(checks, property("openSSL.server.privateKeyPassphraseHandler.options.password"), "");
        CHILD_EQ(checks, property("openSSL.fips"), "false");
        // Client keys take the server's values, except the verification mode.
        CHILD_EQ(checks, property("openSSL.client.verificationMode"), "relaxed");
        // Compared with the server's path read above instead of a literal, which shows the copy
        // whatever folder the default lies in.
        CHILD_EQ(checks, property("openSSL.client.privateKeyFile"), key);
        CHILD_EQ(checks, property("openSSL.client.certificateFile"), cert);
        CHILD_EQ(checks, property("openSSL.client.cipherList"),
                 "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH:!RC4:!aNULL:!SSLv3:!EDH:+AES256:+RSA");
        CHILD_EQ(checks, property("openSSL.client.invalidCertificateHandler.name"), "RejectCertificateHandler");
        CHILD_EQ(checks, property("openSSL.client.requireTLSv1_2"), "true");
        CHILD_EQ(checks, property("openSSL.client.verificationDepth"), "9");
        CHILD_TRUE(checks, capture.channel().contains("  Copy openSSL.server.cipherList to openSSL.client.cipherList"));
        CHILD_TRUE(checks, capture.channel().contains("OpenSSL 3"));
        // Pins the table sizes: adding or removing a default or a copied key fails here until the
        // expected values above have been looked at again.
        CHILD_EQ(checks, _OPENSSL_CONFIG_DEFAULTS_ARRAY.size(), std::size_t(15));
        CHILD_EQ(checks, OPENSSL_CLIENT_COPIED_VALUES.size(), std::size_t(12));
    });
}

TEST(SSLSupport, KeyFileAloneHoldsTheCertificate)
{
    tessel_test::TempDir dir;
    // The content is plain text and no PEM, yet the call below is expected to succeed:
    // initializeSSLSupport settles the paths and does not parse the key file.
    const std::string pem = dir.write("both.pem", "unused");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        Layer layer = Layer::xml("<config><openSSL><server><privateKeyFile>" + pem +
                                 "</privateKeyFile></server></openSSL></config>");
        tessel_test::LogCapture capture("trace");
        CHILD_TRUE(checks, initializeSSLSupport(KivBaseConfig::m_baseConfig.load()));
        CHILD_EQ(checks, property("openSSL.server.privateKeyFile"), pem);
        // With a key file configured, no default certificate is filled in. Pairing the user's key
        // with defaultCert.pem would join a certificate to a key it was not made for.
        CHILD_EQ(checks, property("openSSL.server.certificateFile"), "(absent)");
        CHILD_EQ(checks, property("openSSL.client.certificateFile"), "(absent)");
        CHILD_FALSE(checks, capture.channel().contains("not defined in config file"));
    });
}

TEST(SSLSupport, CipherListsOfServerAndClient)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        Layer layer = Layer::xml("<config><openSSL><server><cipherList>HIGH</cipherList></server></openSSL></config>");
        CHILD_TRUE(checks, initializeSSLSupport(KivBaseConfig::m_baseConfig.load()));
        // A cipher list set for the server stays as it is and is also what the client gets, in
        // place of the long default list.
        CHILD_EQ(checks, property("openSSL.server.cipherList"), "HIGH");
        CHILD_EQ(checks, property("openSSL.client.cipherList"), "HIGH");
    });
    // The copy is decided key by key: the client's own MEDIUM stays, while the depth 4, set for
    // the server alone, still reaches the client.
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        Layer layer = Layer::xml("<config><openSSL><client><cipherList>MEDIUM</cipherList></client><server>"
                                 "<verificationDepth>4</verificationDepth></server></openSSL></config>");
        CHILD_TRUE(checks, initializeSSLSupport(KivBaseConfig::m_baseConfig.load()));
        CHILD_EQ(checks, property("openSSL.client.cipherList"), "MEDIUM");
        CHILD_EQ(checks, property("openSSL.client.verificationDepth"), "4");
    });
}

TEST(SSLSupport, ProbeCertificateHandlersIgnoreTheError)
{
    tessel_test::SelfSignedCertificate certificate;
    const Poco::Net::X509Certificate x509(certificate.certificateFile());
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED);
    MyInvalidCertificateHandler connectionTest;
    CommonUtilsInvalidCertificateHandler portProbe;
    // Both handlers are called through their common Poco base class, the way Poco itself reports a
    // bad certificate.
    for (Poco::Net::InvalidCertificateHandler* handler :
         std::initializer_list<Poco::Net::InvalidCertificateHandler*>{&connectionTest, &portProbe})
    {
        // Made anew for each handler, because the ignore flag stays set once a handler has set it;
        // shared arguments would let the second handler pass on the work of the first.
        Poco::Net::VerificationErrorArgs args(context, x509, 0, 18, "self-signed certificate");
        EXPECT_FALSE(args.getIgnoreError());
        handler->onInvalidCertificate(nullptr, args);
        EXPECT_TRUE(args.getIgnoreError());
    }
}
