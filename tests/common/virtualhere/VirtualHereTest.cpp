// USB forwarding support against the stand-in module library and the fake
// client program, in a bundle copy of the test's own; the start-up runs once
// per process, so its failure cases run in child processes.

#include "KivOSCmd.h"
#include "KivTunnelClientInterface.h"
#include "KivTunnelConfig.h"
#include "KivWebSocket.h"
#include "ServerConfig.h"
#include "TestSupport.h"
#include "TunnelPeer.h"
#include "UsbModuleBundle.h"
#include "VHUsbDevices.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "WebSocketPair.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

using tessel_test::readText;
using tessel_test::writeText;
using Bundle = tessel_test::UsbModuleBundle;

// Each row gives a text, the kind it is checked as, the verdict and, for a rejected text, a
// fragment of the log line naming the reason. Rows of 3072 and 3073 characters, and of 32 and 33
// for a command, sit on both sides of a length limit, so moving a limit by one in either direction
// fails a row.
TEST(VHStringTest, LimitsAndKinds)
{
    tessel_test::LogCapture capture("information");
    struct Row
    {
        std::string text;
        int kind;
        bool valid;
        const char* line;
    };
    // Positions in the expected lines count from zero: the space in "USE IT" is at 3 and the tab
    // in "Wacom\tTablet" at 5. A command may hold letters only, while a pretty name also takes
    // spaces and digits. The kind 77 is reported as "unspecified", and its text is still checked.
    const Row rows[] = {
        {std::string(3072, 'a'), kiv::VH_STR_PRETTY_NAME, true, ""},
        {std::string(3073, 'a'), kiv::VH_STR_DEV_ADDRESS, false,
         "Rejecting potentially corrupted input, length 3073, argument: dev-address"},
        {std::string(32, 'a'), kiv::VH_STR_COMMAND, true, ""},
        {std::string(33, 'a'), kiv::VH_STR_COMMAND, false,
         "Rejecting potentially corrupted input, command length suspicious: 33 bytes."},
        {"USE IT", kiv::VH_STR_COMMAND, false,
         "Rejecting potentially corrupted input, command at postion 3 not an alphabetic letter."},
        {"Wacom Tablet 2", kiv::VH_STR_PRETTY_NAME, true, ""},
        {"Wacom\tTablet", kiv::VH_STR_PRETTY_NAME, false,
         "Rejecting potentially corrupted input, invalid character at postion 5, argument: usb-pretty-name"},
        {"host\n", kiv::VH_STR_SERVER_NAME, false,
         "Rejecting potentially corrupted input, invalid character at postion 4, argument: server-name"},
        {"x\x80", 77, false, "invalid character at postion 1, argument: unspecified"},
        {"", kiv::VH_STR_COMMAND, true, ""},
    };
    for (const Row& row : rows)
    {
        // Without this, a line logged for an earlier row could satisfy the search for a later one.
        capture.channel().clear();
        EXPECT_EQ(kiv::isValidVHString(row.text, row.kind), row.valid) << row.text.substr(0, 40);
        if (!row.valid)
        {
            EXPECT_TRUE(capture.channel().contains(row.line)) << row.line;
        }
    }
    // The index is the error code: entry 10 belongs to the code that the client test below expects
    // when a state reply holds no host name.
    EXPECT_STREQ(kiv::VH_DEFAULT_ERROR_MESSAGES[10], "Can't get server host name");
    EXPECT_STREQ(kiv::VH_DEFAULT_ERROR_MESSAGES[21], "Parameter missing");
    EXPECT_STREQ(kiv::VH_DEFAULT_ERROR_MESSAGES[18], "");
    EXPECT_EQ(kiv::LIB_FILENAME, "libusbmodule.dylib");
}

TEST(VHStringTest, StripUnicodeKeepsPrintableAscii)
{
    // In UTF-8 each accented letter here is two bytes, both outside printable ASCII. Both are
    // dropped with nothing put in their place, so C3 A9 vanishes and "Caf" is left.
    std::string name = "Caf\xC3\xA9 M\xC3\xBCnchen 1";
    EXPECT_EQ(kiv::stripUnicode(name), "Caf Mnchen 1");
    std::string controls = "\x01\x02\x1f\x7f";
    EXPECT_EQ(kiv::stripUnicode(controls), "");
    // The counter is an int because an 8-bit one would wrap at 255 and never end the loop. Where
    // char is signed, the cast turns 0x80 and above into negative values, which must still count
    // as invalid. The bounds 0x20 and 0x7E are themselves accepted.
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(kiv::invalidChar(static_cast<char>(byte)), byte < 0x20 || byte > 0x7E) << byte;
}

TEST(VHSupportVersionTest, OnlyMajorAndMinorFourteenZeroPass)
{
    tessel_test::LogCapture capture("information");
    struct Row
    {
        const char* version;
        bool compatible;
        const char* line;
    };
    // The third part does not affect the verdict, as 14.0.3 and 14.0.0 both pass, but it must be
    // present: "14.0" counts as undeterminable. "014.0.0" fails although its major number equals
    // 14, so a leading zero is not normalised away.
    const Row rows[] = {
        {"14.0.3", true, ""},
        {"14.0.0", true, ""},
        {"14.1.0", false, "   Installed version:  14.1"},
        {"15.0.0", false, "Tessel Desk Server USB Module version mismatch"},
        {"014.0.0", false, "   Required version:   14.0"},
        {"14.0", false, "Can't determine library version, disabling USB support"},
        {"14", false, "Can't determine library version, disabling USB support"},
    };
    for (const Row& row : rows)
    {
        capture.channel().clear();
        // Set again for each row because a mismatch clears the flag. Left cleared after "14.1.0",
        // it would let the later failing rows pass even if libIsCompatible no longer touched it.
        kiv::g_bVirtualHereCurrentlyEnabled = true;
        EXPECT_EQ(kiv::VHSupport::libIsCompatible(row.version), row.compatible) << row.version;
        EXPECT_EQ(kiv::g_bVirtualHereCurrentlyEnabled.load(), row.compatible) << row.version;
        if (!row.compatible)
        {
            EXPECT_TRUE(capture.channel().contains(row.line)) << row.version;
        }
    }
    // The flag is global to the process, so it is put back for the tests that run after this one.
    kiv::g_bVirtualHereCurrentlyEnabled = false;
}

// Start-up failures, each in a child process of its own (the start-up runs
// once per process). The child exits 0 when everything it checks holds.
class VHSupportStartupDeathTest : public ::testing::Test
{
protected:
    // In this style googletest runs the test binary afresh for the child instead of continuing
    // from a forked copy, so the once-per-process start-up has not yet happened there.
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(VHSupportStartupDeathTest, MissingLibraryTurnsForwardingOff)
{
    // The client program is installed so that the module library is the one thing missing.
    // std::_Exit ends the child at once with the verdict as its status, without running
    // destructors or exit handlers.
    EXPECT_EXIT(
        {
            tessel_test::LogCapture capture("debug");
            Bundle bundle(false);
            bundle.installClient();
            kiv::VHSupport::initVHSupport(true, bundle.macos);
            const bool ok = !kiv::g_bVirtualHereCurrentlyEnabled && kiv::VHSupport::errorCode() == 1 &&
                            kiv::VHSupport::errorMessage() == "VirtualHere USB module not found" &&
                            kiv::VHSupport::getLibraryVersion() == "LIB_NOT_LOADED" &&
                            capture.channel().contains(
                                "USB Forwarding disabled.  Server USB Module is required to enable this feature.");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VHSupportStartupDeathTest, LibraryWithoutCommandEntryIsUnusable)
{
    // The error code is 1, as for a missing library, so the log line and the version tell the
    // cases apart: this library was loaded far enough to report 14.0.3, yet forwarding stays off
    // without its command entry.
    EXPECT_EXIT(
        {
            tessel_test::LogCapture capture("debug");
            Bundle bundle(true, TESSEL_USBMODULE_NOVHCEXEC_PATH);
            bundle.installClient();
            kiv::VHSupport::initVHSupport(true, bundle.macos);
            const bool ok = !kiv::g_bVirtualHereCurrentlyEnabled && kiv::VHSupport::errorCode() == 1 &&
                            capture.channel().contains("Can't find symbol: vhcExec") &&
                            kiv::VHSupport::getLibraryVersion() == "14.0.3";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VHSupportStartupDeathTest, ForwardingSettingOffLoadsNothing)
{
    // Library and client are both in place, so only the setting can keep forwarding off. Each
    // check owns one bit of the exit status, so a failure names itself: status 10 is 2 + 8, a
    // wrong error code and a wrong library version.
    EXPECT_EXIT(
        {
            Bundle bundle;
            bundle.installClient();
            Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
            kiv::ServerConfig::initInstance(*config);
            kiv::s_bVirtualHereConfigEnabled.get();
            kiv::s_bVirtualHereConfigEnabled.set(false);
            kiv::VHSupport::initVHSupport(true, bundle.macos);
            int bad = 0;
            bad |= kiv::g_bVirtualHereCurrentlyEnabled ? 1 : 0;
            bad |= kiv::VHSupport::errorCode() != 1 ? 2 : 0;
            bad |= kiv::VHSupport::errorMessage() != "VirtualHere integration is not enabled" ? 4 : 0;
            bad |= kiv::VHSupport::getLibraryVersion() != "LIB_NOT_LOADED" ? 8 : 0;
            bad |= kiv::s_bTunnelEnabled.get() ? 16 : 0;
            std::_Exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VHSupportStartupDeathTest, ClientInstalledLaterIsFoundByTheRecheck)
{
    // A missing client gives code 4 and leaves s_checkForVHClientInstall set, so the start-up can
    // be completed later. The first recheck runs with the client still absent and must change
    // nothing; the second finds it, enables forwarding and clears the request for further checks.
    EXPECT_EXIT(
        {
            tessel_test::LogCapture capture("debug");
            Bundle bundle;
            kiv::VHSupport::initVHSupport(true, bundle.macos);
            bool ok = !kiv::g_bVirtualHereCurrentlyEnabled && kiv::VHSupport::errorCode() == 4 &&
                      kiv::VHSupport::s_checkForVHClientInstall &&
                      capture.channel().contains("VHSupport: Disabling VirtualHere integration for now");
            kiv::VHSupport::checkClientInstall();
            ok = ok && !kiv::g_bVirtualHereCurrentlyEnabled;
            bundle.installClient();
            kiv::VHSupport::checkClientInstall();
            ok = ok && kiv::g_bVirtualHereCurrentlyEnabled && !kiv::VHSupport::s_checkForVHClientInstall &&
                 kiv::VHSupport::vhStateToString() == "stopped" &&
                 capture.channel().contains("VHSupport: Enabling VirtualHere integration");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The whole client road in this process: start-up, the client program
// started through the library, its state, device commands, and the manual
// hub whose connection crosses a real tunnel to an echoing peer.
TEST(VHSupportClientIntegration, ClientProgramDrivenThroughTheModuleLibrary)
{
    tessel_test::LogCapture capture("debug");
    Bundle bundle;
    bundle.installClient();
    kiv::VHSupport::initVHSupport(true, bundle.macos);
    // Fatal, because the rest of the test needs forwarding switched on.
    ASSERT_TRUE(kiv::g_bVirtualHereCurrentlyEnabled.load()) << kiv::VHSupport::errorMessage();
    EXPECT_EQ(kiv::VHSupport::vhStateToString(), "stopped");
    EXPECT_EQ(kiv::VHSupport::getVHClientConfigFilePath(), bundle.config());

    ASSERT_TRUE(kiv::VHSupport::startVHClient());
    EXPECT_TRUE(kiv::VHSupport::programRunning(bundle.clientProgram()));

    // State replies: the first non-empty host name counts; none gives code 10.
    writeText(bundle.config() + ".state",
              "<state><connection hostname=\"\"/><connection hostname=\"usbhost1\"/>"
              "<device address=\"1.2\" idVendor=\"1386\" idProduct=\"890\" vendor=\"Wacom\" product=\"Pad\"/>"
              "</state>");
    // The state file is written after the client was started, so "usbhost1" has to come from a
    // reply asked for since then.
    EXPECT_TRUE(kiv::VHSupport::checkVHClientRunning());
    EXPECT_EQ(kiv::VHSupport::getVHServerHostName(), "usbhost1");
    EXPECT_FALSE(kiv::VHSupport::fetchVHServerHostName(std::string("<state></state>")));
    EXPECT_EQ(kiv::VHSupport::errorCode(), 10);
    // A failed fetch also drops the name found before, so a stale host is not reported.
    EXPECT_EQ(kiv::VHSupport::getVHServerHostName(), "");

    // Taking a device into use queries the host name first.
    struct Reply
    {
        const char* text;
        bool use;
        bool stopUsing;
    };
    // Success does not depend on the word OK, as "done" passes too. "USE FAILED: in use" shows
    // that a failure is recognised even when the reply does not begin with it.
    const Reply replies[] = {
        {"OK", true, true},
        {"FAILED", false, false},
        {"ERROR: device busy", false, false},
        {"USE FAILED: in use", false, false},
        {"done", true, true},
    };
    for (const Reply& reply : replies)
    {
        writeText(bundle.config() + ".reply", reply.text);
        // An empty state clears the stored host name, as checked above, so each round starts
        // without one and connectDevice has to ask again. The state file still names usbhost1.
        kiv::VHSupport::fetchVHServerHostName(std::string("<state></state>"));
        EXPECT_EQ(kiv::VHSupport::connectDevice("1.2", "usbhost1"), reply.use) << reply.text;
        EXPECT_EQ(kiv::VHSupport::disconnectDevice("1.2", "usbhost1"), reply.stopUsing) << reply.text;
    }
    const std::string commands = readText(bundle.config() + ".commands");
    // The device is addressed as host, dot, address, the reverse of the argument order: "1.2" and
    // "usbhost1" become "usbhost1.1.2". The newline in the search makes sure nothing follows the
    // address.
    EXPECT_NE(commands.find("USE,usbhost1.1.2\n"), std::string::npos) << commands;
    EXPECT_NE(commands.find("STOP USING,usbhost1.1.2\n"), std::string::npos) << commands;

    // The manual hub: the program connects to the tunnel's listener, and its
    // bytes come back from the peer through the tunnel intact.
    tessel_test::WebSocketServer wss;
    tessel_test::WebSocketPair pair = tessel_test::connectPair(wss);
    const uint16_t port = tessel_test::freeLoopbackPort();
    // The tunnel listens on the port chosen above. The server end of the pair is released into the
    // web socket handed to the tunnel, and the client end goes to the peer.
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>(
        "Client_1a", "VHTun-1", port, new kiv::KivWebSocket(pair.server.release(), false, false, "Client_1a"));
    tessel_test::TunnelPeer peer(std::move(pair.client));
    std::atomic<bool> stop{false};
    // The echo needs a thread of its own because forceVHClientConnect occupies this one while the
    // bytes travel. The 200 ms limit on receive lets the loop notice stop when no frames arrive.
    // Frames with command 0 go back under the id they came with, and others are ignored.
    std::thread echo([&] {
        tessel_test::TunnelFrame frame;
        while (!stop)
            if (peer.receive(frame, 200ms) && frame.command == 0)
                peer.send(0, frame.id, frame.payload);
    });
    kiv::s_iVirtualHereClientPortNumber.get();
    // This must equal the tunnel's listening port, since the hub address given to the program is
    // built from it.
    kiv::s_iVirtualHereClientPortNumber.set(port);
    // Not fatal on purpose: returning here would destroy a thread that is still joinable, which
    // terminates the process.
    EXPECT_TRUE(kiv::VHSupport::forceVHClientConnect("another-host"));
    stop = true;
    echo.join();
    EXPECT_EQ(readText(bundle.config() + ".hub"), "intact");
    // Both commands are searched as one text, so the removal must come directly before the
    // addition. The hub added is the loopback address with the tunnel's port, not the host name
    // passed in.
    EXPECT_NE(readText(bundle.config() + ".commands")
                  .find("MANUAL HUB REMOVE ALL\nMANUAL HUB ADD,127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);

    EXPECT_TRUE(kiv::VHSupport::stopVHClient());
    EXPECT_FALSE(kiv::VHSupport::programRunning(bundle.clientProgram()));
    kiv::g_bVirtualHereCurrentlyEnabled = false;
}

} // namespace
