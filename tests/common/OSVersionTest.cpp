// The macOS version and platform text, read through sw_vers stand-ins: fake
// tools in a temp folder and the staged stand-in of the bundle.

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivOSVersion.h"

#include "TestSupport.h"

#include <Poco/Exception.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

// Runs the version code against fake sw_vers scripts. m_tools is the extra folder, which is
// searched first and from which programs may start; m_app stands in for the application folder and
// stays empty. The version, the platform text and the found path are all cached in the process, so
// each test has to begin and end with them dropped.
class OSVersionIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedAppPath = kiv::gAppPath;
        m_savedDebug = kiv::KivLogger::m_featureDebug.load();
        kiv::gAppPath = m_app.path() + "/";
        kiv::setExtraCommandFolder(m_tools.path());
        kiv::resetOSVersionCache();
    }
    // Undoes everything here and not in the test bodies, so a test that stops at a failed
    // assertion still leaves no folder, debug mask or TESSEL_MACOS_VERSION behind.
    void TearDown() override
    {
        kiv::resetOSVersionCache();
        kiv::setExtraCommandFolder("");
        kiv::gAppPath = m_savedAppPath;
        kiv::KivLogger::m_featureDebug = m_savedDebug;
        ::unsetenv("TESSEL_MACOS_VERSION");
    }

    // A fake sw_vers that prints text for -productVersion.
    void fakeTool(const std::string& text)
    {
        // The text becomes printf's format inside single quotes, so it must hold no quote and no
        // percent sign. Callers write \\n in C++, which reaches the script as \n and is turned
        // into a line break by printf.
        const std::string path =
            m_tools.write("sw_vers", "#!/bin/sh\n[ \"$1\" = -productVersion ] || exit 1\nprintf '" + text + "'\n");
        ::chmod(path.c_str(), 0755);
        // Drops only the cached path of the tool. A version already read stays cached, which
        // VersionIsReadOnce relies on.
        kiv::clearCommandPathCache();
    }

    TempDir m_tools;
    TempDir m_app;
    std::string m_savedAppPath;
    uint64_t m_savedDebug = 0;
};

TEST_F(OSVersionIntegration, VersionNumbersAndFeatureTests)
{
    // A missing or empty patch number counts as 0, so "10.15" gives 10, 15, 0. The bigSur column
    // holds for major 11 alone, while the other three are lower bounds: 12.0 is false for bigSur
    // and true for the rest.
    const struct
    {
        const char* output;
        int major, minor, patch;
        const char* text;
        bool mojave, catalina, bigSur, monterey;
    } rows[] = {
        {"11.7.10\\n", 11, 7, 10, "11.7.10", true, true, true, false},
        {"10.14.6\\n", 10, 14, 6, "10.14.6", true, false, false, false},
        {"10.13.6\\n", 10, 13, 6, "10.13.6", false, false, false, false},
        {"10.15\\n", 10, 15, 0, "10.15.0", true, true, false, false},
        {"12.0\\n", 12, 0, 0, "12.0.0", true, true, false, true},
        {"14.6.1\\n", 14, 6, 1, "14.6.1", true, true, false, true},
        {"13.5.", 13, 5, 0, "13.5.0", true, true, false, true}, // an empty patch number
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.text);
        // Without the reset each row after the first would get the first row's version.
        kiv::resetOSVersionCache();
        fakeTool(row.output);
        int major = 0, minor = 0, patch = 0;
        kiv::getOSVersion(&major, &minor, &patch);
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, row.minor);
        EXPECT_EQ(patch, row.patch);
        // The string is built from the three numbers and is not the tool's own text: "12.0" comes
        // back as "12.0.0".
        EXPECT_EQ(kiv::getOSVersionString(), row.text);
        EXPECT_EQ(kiv::isMojaveOrAbove(), row.mojave);
        EXPECT_EQ(kiv::isCatalinaOrAbove(), row.catalina);
        EXPECT_EQ(kiv::isBigSur(), row.bigSur);
        EXPECT_EQ(kiv::isMontereyOrAbove(), row.monterey);
    }
}

TEST_F(OSVersionIntegration, VersionIsReadOnce)
{
    fakeTool("11.7.10\\n");
    EXPECT_EQ(kiv::getOSVersionString(), "11.7.10");
    fakeTool("12.1.0\\n");
    // The new script is in place and its path would be found, but the known version is returned
    // without running it.
    EXPECT_EQ(kiv::getOSVersionString(), "11.7.10");
}

TEST_F(OSVersionIntegration, PlatformText)
{
    fakeTool("14.6.1\\n");
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS 14.6.1");
    // Fixed by the first call.
    fakeTool("15.0\\n");
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS 14.6.1");
}

TEST_F(OSVersionIntegration, PlatformTextSkipsShortLinesAndTrims)
{
    // The two empty lines are passed over, the third is trimmed of blanks and the carriage return
    // to 13.4, and 9.9 is not reached because the first usable line wins.
    fakeTool("\\n\\n  13.4  \\r\\n9.9\\n");
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS 13.4");
}

TEST_F(OSVersionIntegration, ToolWithoutOutput)
{
    fakeTool("");
    // An unknown version reads as -1 in all three places, while the platform text simply leaves
    // the number out.
    EXPECT_EQ(kiv::getOSVersionString(), "-1.-1.-1");
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS");
    // Started but silent: no complaint about starting it.
    fakeTool("12.3.1\\n");
    EXPECT_EQ(kiv::getOSVersionString(), "12.3.1"); // retried while unknown
}

TEST_F(OSVersionIntegration, MissingTool)
{
    // The search goes on to the system folders, so on a machine with a real sw_vers, such as a
    // Mac, the tool cannot be made to be missing.
    if (!kiv::getCommandPath(kiv::OSCMD_SW_VERS).empty())
        TESSEL_SKIP("a sw_vers is installed in a system folder: " + kiv::getCommandPath(kiv::OSCMD_SW_VERS));
    LogCapture capture("information");
    EXPECT_EQ(kiv::getOSVersionString(), "-1.-1.-1");
    // With -1 as the major number the lower bounds fail too, so an unknown system counts as an old
    // one.
    EXPECT_FALSE(kiv::isMojaveOrAbove());
    EXPECT_FALSE(kiv::isCatalinaOrAbove());
    EXPECT_FALSE(kiv::isBigSur());
    EXPECT_FALSE(kiv::isMontereyOrAbove());
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS");
    bool critical = false;
    // Looks through all lines, since other messages may have been captured around the expected
    // one.
    for (const auto& line : capture.channel().lines())
        critical = critical || (line.priority == 2 && line.text == "getOSPlatform: Can't search OS version.");
    EXPECT_TRUE(critical) << ::testing::PrintToString(capture.channel().texts());

    // A tool that appears later is read for the numbers; the platform stays.
    fakeTool("11.2.3\\n");
    EXPECT_EQ(kiv::getOSVersionString(), "11.2.3");
    // The bare "MacOS" from the failed attempt was fixed by the first call, unlike the numbers,
    // which are asked for again while unknown.
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS");
}

TEST_F(OSVersionIntegration, StartFailureIsAComponentLineWhenConfIsOn)
{
    // A tool in a folder that is searched but from which nothing may start.
    TempDir outside;
    const std::string real = outside.write("sw_vers", "#!/bin/sh\necho 14.6.1\n");
    ::chmod(real.c_str(), 0755);
    // The search follows the link and finds an executable file, but the start check judges the
    // link's target, which lies in neither allowed folder. The tool is therefore found and yet not
    // started.
    ASSERT_EQ(::symlink(real.c_str(), m_tools.file("sw_vers").c_str()), 0);
    kiv::clearCommandPathCache();
    // Turns on this one component, which gives the message its CONF: prefix.
    kiv::KivLogger::m_featureDebug = kiv::KIV_COMP_CONF;
    LogCapture capture("information");
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS");
    EXPECT_TRUE(capture.channel().contains("CONF:getOSPlatform: Can't search OS version."))
        << ::testing::PrintToString(capture.channel().texts());
}

TEST_F(OSVersionIntegration, TextThatIsNoNumberThrows)
{
    fakeTool("ProductVersion: x\\n");
    EXPECT_THROW(kiv::getOSVersionString(), Poco::SyntaxException);
    // No version reset is needed in between: the failed parse left no version to return, so the
    // tool is run again. Here the major number is readable and the second part is what throws.
    fakeTool("11.beta\\n");
    EXPECT_THROW(kiv::getOSVersionString(), Poco::SyntaxException);
}

// The stand-in shipped in the bundle, found in the application folder.
TEST_F(OSVersionIntegration, BundleStandIn)
{
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    std::string folder(self, static_cast<size_t>(length));
    // <build>/tests/common/test_common -> <build>/stage/tessel-desk.app/Contents/MacOS/
    for (int i = 0; i < 3; ++i)
        folder = folder.substr(0, folder.rfind('/'));
    folder += "/stage/tessel-desk.app/Contents/MacOS/";
    if (::access((folder + "sw_vers").c_str(), X_OK) != 0)
        TESSEL_SKIP("the staged bundle is not built: " + folder);
    // The extra folder would be searched before the application folder, so it is switched off to
    // let the bundle's tool be found.
    kiv::setExtraCommandFolder("");
    kiv::gAppPath = folder;
    kiv::clearCommandPathCache();
    ASSERT_EQ(kiv::getCommandPath(kiv::OSCMD_SW_VERS), folder + "sw_vers");

    ::unsetenv("TESSEL_MACOS_VERSION");
    EXPECT_EQ(kiv::getOSVersionString(), "14.6.1");
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS 14.6.1");

    // Both the version and the platform text are remembered from the default run. The reset has to
    // drop both, or the new environment value would not show in either.
    kiv::resetOSVersionCache();
    ::setenv("TESSEL_MACOS_VERSION", "10.14.6", 1);
    EXPECT_EQ(kiv::getOSVersionString(), "10.14.6");
    EXPECT_TRUE(kiv::isMojaveOrAbove());
    EXPECT_FALSE(kiv::isCatalinaOrAbove());
    EXPECT_EQ(kiv::getOSPlatform(), "MacOS 10.14.6");
}

TEST(OSVersion, UsageInfoDoesNothing)
{
    // Trace is POCO's lowest level, so a line of whatever priority would be seen.
    LogCapture capture("trace");
    kiv::logUsageInfo();
    EXPECT_TRUE(capture.channel().lines().empty());
}

} // namespace
