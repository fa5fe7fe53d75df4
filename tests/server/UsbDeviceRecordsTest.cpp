// The server's record of forwarded USB devices: the allow list, the devices
// that keep the server cursor in the video, and who forgets what on leaving.

#include "ServerTestSupport.h"

#include "KivServerGlobals.h"
#include "VirtualHereSupport.h"

#include <algorithm>

namespace {

using namespace server_test;

// Counts captured log entries that contain the text, so a test can show that a line came exactly
// once or not at all; contains() only tells whether it came. An entry holding the text twice still
// counts once.
int countLines(tessel_test::CaptureChannel& channel, const std::string& text)
{
    // One local list supplies both iterators, so begin and end are sure to belong to the same
    // container.
    const std::vector<std::string> texts = channel.texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.find(text) != std::string::npos; }));
}

// These two log lines are the tests' evidence that the video sources were told to start or stop
// capturing. They are matched as substrings, so a change of wording in the server must be made
// here too.
const char* const kCapture = "Requesting VideoSources to capture server cursor";
const char* const kRelease = "Disabling capture of server cursor";

// The records, settings and client count live in static members of kiv::Server and outlast a
// single test. Each test therefore calls configure() before it records a device, and TearDown()
// clears the records again.
class UsbDeviceRecordsTest : public ::testing::Test
{
protected:
    tessel_test::LogCapture capture{"debug"};

    // Starts a test from empty records with the given comma-separated tag lists. The client count
    // is written straight into the server without making any client, because the cursor tests only
    // need the number: with 1 the video sources are told, with 2 they are not.
    void configure(const std::string& cursorTags, const std::string& allowed, uint64_t clients)
    {
        setSetting(kiv::s_usbDeviceTagsWithRemoteCursorList, cursorTags);
        setSetting(kiv::s_usbAllowedDeviceTagList, allowed);
        setSetting(kiv::s_usbConnectionsNotifySessionOwner, false);
        setSetting(kiv::Server::m_useLocalCursor, true);
        kiv::Server::resetUsbDeviceRecords();
        kiv::Server::m_clientListSize = clients;
    }

    // Without this, a later test in the same program would start with this test's devices and with
    // a client count that no real client backs.
    void TearDown() override
    {
        kiv::Server::resetUsbDeviceRecords();
        kiv::Server::m_clientListSize = 0;
        setSetting(kiv::s_usbDeviceTagsWithRemoteCursorList, std::string("Wacom,Huion,Xencelabs,XP-PEN,Intuos"));
        setSetting(kiv::s_usbAllowedDeviceTagList, std::string());
    }

    // Gives the addresses of the recorded devices, such as "1.1", cursor devices or not.
    std::list<std::string> devices() { return kiv::Server::usbDevicesConnected(); }
    // Gives device names rather than addresses, and only of devices that brought in an entry of
    // their own.
    std::list<std::string> cursorList() { return kiv::Server::usbRemoteCursorList(); }
};

TEST_F(UsbDeviceRecordsTest, AllowListMatchesTagsWithoutCase)
{
    struct Row
    {
        const char* allowed;
        const char* name;
        bool allow;
    };
    // A tag matches anywhere in the name, after splitting at commas and trimming: "x, pad " yields
    // "pad", which is found in "Other Pad". A list with nothing but blanks and commas allows
    // everything, like an empty one. Case is ignored for ASCII letters only, so the last row,
    // whose accented letter differs in case, is refused.
    const Row rows[] = {
        {"acme", "Acme Pad Pro", true},        {"acme", "Other Pad", false},
        {" , ,", "Other Pad", true},           {"", "Anything", true},
        {"x, pad ", "Other Pad", true},        {"caf\xC3\xA9", "CAF\xC3\xA9", true},
        {"caf\xC3\xA9", "CAF\xC3\x89", false},
    };
    for (const Row& row : rows)
    {
        configure("Wacom", row.allowed, 1);
        // Row 2 logs a refusal of "Other Pad" and row 3 allows the same name; without clearing,
        // the old line would make row 3 fail.
        capture.channel().clear();
        EXPECT_EQ(kiv::Server::usbDeviceAllowedToConnect(row.name), row.allow) << row.allowed << " / " << row.name;
        EXPECT_EQ(capture.channel().contains(std::string("VH USB tried to connect: '") + row.name +
                                             "', not allowed by config"),
                  !row.allow);
    }
}

TEST_F(UsbDeviceRecordsTest, OneClientCursorFollowsTheLastCursorDevice)
{
    configure("Wacom,Huion,Xencelabs,XP-PEN,Intuos", "", 1);
    // The result tells whether the device needs the server cursor, not whether it was recorded:
    // the keyboard returns false here, yet "1.1" is in the device list below.
    EXPECT_FALSE(kiv::Server::usbDeviceConnected("alice", "1.1", "Acme Keyboard", "hub"));
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.2", "Wacom Intuos S", "hub"));
    EXPECT_TRUE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_TRUE(kiv::Server::isCapturingCursor());
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.3", "Huion Pad", "hub"));
    // The second cursor device also returns true, but capture is already on, so the request is not
    // repeated.
    EXPECT_EQ(countLines(capture.channel(), kCapture), 1);
    EXPECT_TRUE(capture.channel().contains("Server: alice connected 'Wacom Intuos S' device (1.2 @ hub)"));

    // The same address twice is ignored.
    EXPECT_FALSE(kiv::Server::usbDeviceConnected("alice", "1.2", "Wacom Intuos S", "hub"));
    EXPECT_EQ(devices(), (std::list<std::string>{"1.1", "1.2", "1.3"}));

    // "1.3" still needs the server cursor, so the flag stays set and no release is logged until
    // that device leaves too.
    EXPECT_TRUE(kiv::Server::usbDeviceDisconnected("alice", "1.2", "Wacom Intuos S", "hub"));
    EXPECT_TRUE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_EQ(countLines(capture.channel(), kRelease), 0);
    EXPECT_TRUE(
        capture.channel().contains("Server: alice disconnected 'Wacom Intuos S' device (Wacom Intuos S @ hub)"));
    EXPECT_TRUE(kiv::Server::usbDeviceDisconnected("alice", "1.3", "Huion Pad", "hub"));
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_EQ(countLines(capture.channel(), kRelease), 1);
    EXPECT_FALSE(kiv::Server::isCapturingCursor());

    // An address that is not connected changes nothing.
    EXPECT_FALSE(kiv::Server::usbDeviceDisconnected("alice", "9.9", "Acme Keyboard", "hub"));
    EXPECT_EQ(devices(), (std::list<std::string>{"1.1"}));
}

TEST_F(UsbDeviceRecordsTest, CoveredDeviceKeepsTheCursorWhileConnected)
{
    capture.setLevel("trace");
    configure("Wacom", "", 1);
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.1", "Wacom Pad", "hub"));
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.2", "Wacom Pad Pro", "hub"));
    // "Wacom Pad Pro" contains the listed name "Wacom Pad", so it counts as covered and gets no
    // entry of its own. Removing an entry must therefore check the devices that remain, as the
    // next steps show.
    EXPECT_EQ(cursorList(), (std::list<std::string>{"Wacom Pad"}));
    EXPECT_TRUE(capture.channel().contains("'Wacom Pad Pro' device currently in remote cursor list"));
    // The first one leaves; the covered one still needs the server cursor.
    EXPECT_TRUE(kiv::Server::usbDeviceDisconnected("alice", "1.1", "Wacom Pad", "hub"));
    EXPECT_TRUE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_EQ(countLines(capture.channel(), kRelease), 0);
    EXPECT_TRUE(kiv::Server::usbDeviceDisconnected("alice", "1.2", "Wacom Pad Pro", "hub"));
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_TRUE(cursorList().empty());
}

TEST_F(UsbDeviceRecordsTest, AnyTagAndTwoClients)
{
    // The tag "any" makes every device a cursor device, even a keyboard whose name matches no
    // brand.
    configure("any", "", 2);
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.1", "Acme Keyboard", "hub"));
    EXPECT_TRUE(capture.channel().contains("VH USB Forwarding: All devices are require capture of server cursor"));
    // With two clients the flag is set, the video sources are not told.
    EXPECT_TRUE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_EQ(countLines(capture.channel(), kCapture), 0);
    EXPECT_TRUE(kiv::Server::usbDeviceDisconnected("alice", "1.1", "Acme Keyboard", "hub"));
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_EQ(countLines(capture.channel(), kRelease), 0);
}

TEST_F(UsbDeviceRecordsTest, NoticesWithoutAddressNameTheEntry)
{
    configure("Wacom", "", 1);
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.1", "Wacom Pad", "hub"));
    // With an empty address the name has to identify the device. "Huion Pad" was never recorded,
    // so the call returns false and the Wacom entry stays for the next call to find.
    EXPECT_FALSE(kiv::Server::usbDeviceDisconnected("alice", "", "Huion Pad", "hub"));
    EXPECT_TRUE(capture.channel().contains("VH USB Forwarding: Unidentified device disconnected"));
    EXPECT_TRUE(kiv::Server::usbDeviceDisconnected("alice", "", "Wacom Pad", "hub"));
    EXPECT_TRUE(cursorList().empty());
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
}

TEST_F(UsbDeviceRecordsTest, LeavingClientForgetsOnlyItsOwnDevices)
{
    // The count stays 1 although two clients own devices, since with 2 the release line counted at
    // the end would not be written.
    configure("Wacom", "", 1);
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("alice", "1.1", "Wacom Pad", "hub", "Client_1a"));
    EXPECT_FALSE(kiv::Server::usbDeviceConnected("alice", "1.2", "Acme Keys", "hub", "Client_1a"));
    EXPECT_TRUE(kiv::Server::usbDeviceConnected("bob", "2.1", "Wacom Pen", "hub", "Client_2a"));
    // The client id passed on connecting ties each device to its owner. Both of alice's devices
    // go, the plain keyboard included, while bob's pen keeps the flag set.
    EXPECT_TRUE(kiv::Server::allUsbDevicesDisconnected("alice", "Client_1a"));
    EXPECT_EQ(devices(), (std::list<std::string>{"2.1"}));
    EXPECT_EQ(cursorList(), (std::list<std::string>{"Wacom Pen"}));
    EXPECT_TRUE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    EXPECT_TRUE(kiv::Server::allUsbDevicesDisconnected("bob", "Client_2a"));
    EXPECT_TRUE(devices().empty());
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
    // The single release belongs to bob's leaving; alice's caused none.
    EXPECT_EQ(countLines(capture.channel(), kRelease), 1);
    // Nothing left: the flag is still evaluated and the line written.
    capture.channel().clear();
    EXPECT_TRUE(kiv::Server::allUsbDevicesDisconnected("carol", "Client_3a"));
    EXPECT_TRUE(capture.channel().contains("VH USB Forwarding: Device disconnected"));
}

} // namespace
