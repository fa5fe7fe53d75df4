// MD5 digests of texts and files, the version and build texts, the version of
// an outside program, the start-up log and the program folder.

#include "KivBuildInfo.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivOSVersion.h"

#include "TestSupport.h"

#include <Poco/Environment.h>
#include <Poco/RegularExpression.h>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

// An independent MD5 (OpenSSL's) to compare with.
std::string opensslMd5(const std::string& bytes)
{
    // EVP_MAX_MD_SIZE fits the longest digest OpenSSL makes. MD5 fills 16 bytes of it and reports
    // that in length, so the loop gives 32 digits and leaves the unset rest alone.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        // The high half goes first, so byte 0xd4 becomes "d4". The bytes are unsigned, which keeps
        // both indexes within 0 to 15.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

TEST(Digest, Rfc1321TestSuite)
{
    const struct
    {
        const char* text;
        const char* md5;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Both functions must agree on each text. The first row also shows that an empty text has a
    // digest of its own, not an empty result.
    for (const auto& row : rows)
    {
        EXPECT_EQ(kiv::md5sumString(row.text), row.md5) << row.text;
        EXPECT_EQ(kiv::md5sumBuffer(row.text), row.md5) << row.text;
    }
}

TEST(Digest, LongTextWithBlanksIsDigestedWhole)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "word " + std::to_string(i) + " ";
    // The 40 rounds add 10 pieces of 7 characters and 30 of 8, 310 in all. The check keeps the
    // premise of a text above 256 bytes if the loop is changed.
    ASSERT_GT(text.size(), 256u);
    EXPECT_EQ(kiv::md5sumString(text), opensslMd5(text));
    EXPECT_EQ(kiv::md5sumBuffer(text.c_str()), opensslMd5(text));
}

TEST(Digest, TextEndsAtItsFirstZeroByte)
{
    // The explicit length keeps the zero byte and the tail inside the string; without it the
    // constructor itself would stop after "abc". In the second case the zero comes first, so the
    // digest is that of an empty text.
    EXPECT_EQ(kiv::md5sumString(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(kiv::md5sumString(std::string("\0abc", 4)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, Files)
{
    TempDir dir;
    EXPECT_EQ(kiv::md5sumFile(dir.write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(kiv::md5sumFile(dir.write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    // A file that can't be read gives an empty string, which a caller can tell from the digest of
    // an empty file above.
    EXPECT_EQ(kiv::md5sumFile(dir.file("missing")), "");

    // Binary content with zero bytes, larger than any one read.
    std::string binary;
    // As 7 and 256 share no factor, the product runs through all 256 byte values before repeating;
    // zero bytes come at 0, 256, 512 and so on.
    for (int i = 0; i < 300000; ++i)
        binary += static_cast<char>((i * 7) % 256);
    EXPECT_EQ(kiv::md5sumFile(dir.write("binary", binary)), opensslMd5(binary));
    // The path is normalised first.
    EXPECT_EQ(kiv::md5sumFile(dir.path() + "/./abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(BuildInfo, VersionAndPlatform)
{
    EXPECT_EQ(kiv::versionString(), "14.0.0");
    EXPECT_EQ(kiv::getBuildPlatform(), "MacOS 12.7.6");
}

TEST(BuildInfo, BuildEnvironmentText)
{
    const std::string text = kiv::logDevEnvString(false);
    // The date and the time follow each other without a blank, as in "2024" and "10:20:30" giving
    // "202410:20:30". A day below 10 may be padded with a blank, hence the class before the last
    // day digit.
    const Poco::RegularExpression form(
        "(gcc|clang) \\d+\\.\\d+\\.\\d+, c\\+\\+ 201703, poco \\d+\\.\\d+\\.\\d+, "
        "openssl 0x[0-9a-f]+\nBuild: [A-Z][a-z]{2} [ 0-9]\\d \\d{4}\\d\\d:\\d\\d:\\d\\d");
    EXPECT_TRUE(form.match(text)) << text;

    // Poco packs its version one byte per part from the top: 0x01020300 reads as "poco 1.2.3,".
    // The closing comma keeps a longer last number from passing.
    const unsigned poco = Poco::Environment::libraryVersion();
    const std::string pocoText = "poco " + std::to_string((poco >> 24) & 0xff) + "." +
                                 std::to_string((poco >> 16) & 0xff) + "." + std::to_string((poco >> 8) & 0xff) + ",";
    EXPECT_NE(text.find(pocoText), std::string::npos) << text;
    EXPECT_NE(text.find("openssl " + kiv::HEXTOSTD(OPENSSL_VERSION_NUMBER) + "\n"), std::string::npos) << text;

    const std::string verbose = kiv::logDevEnvString(true);
    // The verbose text must extend the short one, so the tool lines can be cut off by length and
    // checked alone: one or more, each starting with a line feed.
    ASSERT_EQ(verbose.compare(0, text.size(), text), 0);
    const std::string tools = verbose.substr(text.size());
    EXPECT_TRUE(Poco::RegularExpression("(\n[A-Za-z ]+: [^\n]+)+").match(tools)) << tools;
}

TEST(BuildInfo, ProgramFolderIsFixedByTheFirstCall)
{
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string expected = std::string(cwd) + "/bin/";
    // This has to be the first call in the process, since its argument settles the folder. The
    // later calls, even with null, return the stored value.
    EXPECT_EQ(kiv::kivAppDir("bin/server"), expected);
    EXPECT_EQ(kiv::kivAppDir("/somewhere/else/program"), expected);
    EXPECT_EQ(kiv::kivAppDir(nullptr), expected);
}

// Points the program folder at a temporary one, so that scripts written there stand in for system
// tools. Both caches are cleared around each test, or an answer found under another folder would
// carry over.
class BuildInfoIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedAppPath = kiv::gAppPath;
        kiv::gAppPath = m_tools.path() + "/";
        kiv::clearCommandPathCache();
        kiv::resetOSVersionCache();
    }
    void TearDown() override
    {
        // These are globals that outlive the fixture, so later tests would otherwise see a deleted
        // folder and a lifted component.
        kiv::gAppPath = m_savedAppPath;
        kiv::clearCommandPathCache();
        kiv::resetOSVersionCache();
        kiv::KivLogger::m_featureDebug = 0;
        kiv::KivLogger::m_featureTrace = 0;
    }

    std::string tool(const std::string& name, const std::string& script)
    {
        const std::string path = m_tools.write(name, "#!/bin/sh\n" + script);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    TempDir m_tools;
    std::string m_savedAppPath;
};

TEST_F(BuildInfoIntegration, VersionOfAnOutsideProgram)
{
    std::string version = "unchanged";
    // The script fails unless its first argument is -version, so success also proves what is
    // passed. Of the two lines printed, the first is the version.
    EXPECT_TRUE(kiv::getVersion(
        "checkToolVersion", tool("enc", "[ \"$1\" = -version ] || exit 1\necho 'enc version 6.1' >&2\necho second\n"),
        version));
    EXPECT_EQ(version, "enc version 6.1"); // standard error is merged

    version = "unchanged";
    // The version is the text before the first line feed. Without one the call still succeeds, but
    // the version is emptied.
    EXPECT_TRUE(kiv::getVersion("v", tool("noline", "printf 'no line feed'\n"), version));
    EXPECT_EQ(version, "");

    version = "unchanged";
    // No output counts as failure even with exit status 0, and the old value is cleared.
    EXPECT_FALSE(kiv::getVersion("v", tool("silent", "exit 0\n"), version));
    EXPECT_EQ(version, "");
}

TEST_F(BuildInfoIntegration, MissingOrNonExecutableProgram)
{
    LogCapture capture("information");
    std::string version = "unchanged";
    // Written without tool(), so it lacks the execute bit. In both cases here the program isn't
    // run and the caller's text stays untouched.
    const std::string plain = m_tools.write("plain", "#!/bin/sh\necho x\n");
    EXPECT_FALSE(kiv::getVersion("v", plain, version));
    EXPECT_EQ(version, "unchanged");
    EXPECT_TRUE(capture.channel().contains("Can't find executable '" + plain + "', '"));
    EXPECT_FALSE(kiv::getVersion("v", m_tools.file("missing"), version));
    EXPECT_TRUE(capture.channel().contains("Can't find executable '" + m_tools.file("missing") +
                                           "', 'No such file or directory'"));
}

TEST_F(BuildInfoIntegration, RealFfmpegVersion)
{
    if (::access("/usr/bin/ffmpeg", X_OK) != 0)
        TESSEL_SKIP("ffmpeg is not installed");
    std::string version;
    EXPECT_TRUE(kiv::getVersion("checkToolVersion", "/usr/bin/ffmpeg", version));
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(version.rfind("ffmpeg version ", 0), 0u) << version;
}

TEST_F(BuildInfoIntegration, StartUpLog)
{
    tool("sw_vers", "echo 14.6.1\n");
    LogCapture capture("trace");
    kiv::logDevEnv();
    auto lines = capture.channel().lines();
    // Poco numbers its levels upwards with detail: 6 is information, 7 debug and 8 trace. The
    // build text is thus the more detailed line of the two.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(capture.channel().texts());
    EXPECT_EQ(lines[0].priority, 8);
    EXPECT_EQ(lines[0].text, kiv::logDevEnvString(false));
    EXPECT_EQ(lines[1].priority, 7);
    EXPECT_EQ(lines[1].text, "Started on 'MacOS 14.6.1'");

    // With CONF lifted both become component lines at information level.
    capture.channel().clear();
    capture.setLevel("information");
    kiv::KivLogger::m_featureTrace = kiv::KIV_COMP_CONF;
    kiv::logDevEnv();
    lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(capture.channel().texts());
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].text, "CONF:" + kiv::logDevEnvString(false));
    EXPECT_EQ(lines[1].priority, 6);
    // The part before the first colon is left open; the comparison starts at the colon.
    EXPECT_EQ(lines[1].text.substr(lines[1].text.find(':')), ":Started on 'MacOS 14.6.1'");

    // Below debug and without CONF nothing is written.
    capture.channel().clear();
    kiv::KivLogger::m_featureTrace = 0;
    kiv::logDevEnv();
    EXPECT_TRUE(capture.channel().lines().empty());
}

} // namespace
