// The feature bits of the server information that depend on a signed-in
// console user: file download (with and without the user's confirmation)
// and USB forwarding for a native client, with and without guest access.

#include "ServerTestSupport.h"

#include "FileDownloadMonitor.h"
#include "KvlCSCom.h"
#include "OSSession.h"
#include "StandinConsoleUser.h"
#include "UserSpaceServerInterface.h"
#include "UserSpaceTestSupport.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"

using namespace kiv;
using namespace server_test;

namespace {

// The tests mask the reported features with a pair of these bits before comparing, so that other
// features of the server cannot disturb the result. Both download bits together are 0xC000, both
// USB bits 0xC0.
constexpr long long kDownload = 0x4000;
constexpr long long kConfirmedDownload = 0x8000;
constexpr long long kUsb = 0x40;
constexpr long long kUsbForGuests = 0x80;

/// The client info of a native client with USB forwarding switched on.
KivMessage nativeUsbClientInfo()
{
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER, "TesselDesk");
    // The words in this string decide what the client may do: TesselDeskClient makes it native,
    // and USB switches forwarding on, where NoUSB would leave it off.
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 TesselDeskClient/9.1 Native USB");
    info.addField(KvlCSCom::KIV_VCONF, "3,0,8;0,0,8");
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "9.1");
    return info;
}

// The results of the first two calls are dropped. The folder is set after both, so it is the value
// left standing.
void setDownloadFolder(const std::string& folder)
{
    configuration();
    FileDownloadMonitor::m_fileDownloadPath.value();
    FileDownloadMonitor::m_fileDownloadPath.setString(folder);
}

// Runs the hub with a console user read from a folder of the test. Both folders are members, so
// they outlive TearDown, which detaches the console user source while its folder still exists.
class ClientProxyFeaturesIntegration : public HubTest
{
protected:
    tessel_test::TempDir standin;
    tessel_test::TempDir downloads;

    void SetUp() override
    {
        // The record has to be on disk before a source reads the folder, and the source has to be
        // in place before the session check below looks for a console user.
        StandinConsoleUser::writeState(standin.path(),
                                       StandinConsoleUser::recordFor(user_space_test::uniqueUser(), "", 4242),
                                       ConsoleUser::OK);
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(standin.path()));
        OSSession::resetForTest();
        OSSession::checkCurrentSessionState();
        UserSpaceServerInterface::setIsOnline();
        HubTest::SetUp();
        // The monitor is initialised after the folder is set, so it starts with the temporary
        // folder and not with the configured one.
        setDownloadFolder(downloads.path());
        ASSERT_TRUE(FileDownloadMonitor::initFileDownload());
    }

    // The hub goes down first, while the console user and the settings it ran with are still
    // there. What follows is shared by the whole process and would otherwise leak into later
    // tests.
    void TearDown() override
    {
        HubTest::TearDown();
        g_bVirtualHereCurrentlyEnabled = false;
        UserSpaceServerInterface::setIsOffline();
        setDownloadFolder("${HOME}/Downloads");
        setSetting(FileDownloadMonitor::m_bFileDownloadEnabled, true);
        setSetting(FileDownloadMonitor::m_bFileDownloadPromptUser, true);
        setSetting(FileDownloadMonitor::m_bFileDownloadAutoCleanDownloads, false);
        setSetting(s_bVirtualHereAllowGuestConnection, false);
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
    }

    /// Asks the proxy for its server information again and returns it.
    const KivMessage* freshServerInfo(TestClient& client)
    {
        // Without this, the wait below could be met by server information that arrived before the
        // settings were changed. Use a returned message before calling again, since the next call
        // empties the list.
        client.received.clear();
        ClientProxy* proxy = Server::lookupClientProxy(client.id);
        if (proxy == nullptr)
            return nullptr;
        proxy->addEvent(new ClientInternalEvent(KivEvent::CP_UpdateConfig, -1));
        return client.waitFor(KvlCSCom::SVR_SERVER_PARAM);
    }
};

} // namespace

TEST_F(ClientProxyFeaturesIntegration, FileDownloadIsOfferedWhenTheMonitorIsOn)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    client->send(info);
    ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);

    struct Row
    {
        const char* name;
        bool enabled;
        bool prompt;
        bool autoClean;
        bool online;
        // The expected value after masking with both download bits; 0 also means that no download
        // path may be sent.
        long long bits;
        const char* line;
    };
    // The confirmed bit needs both the prompt and the auto-clean. With the prompt alone the masked
    // value stays 0x4000, with both it is 0xC000. An offline user-space server takes both bits
    // away although all three settings are on.
    const Row rows[] = {
        {"monitor off", false, true, true, true, 0, nullptr},
        {"no confirmation", true, false, true, true, kDownload, ": Server feature: file download"},
        {"confirmation without auto-clean", true, true, false, true, kDownload, ": Server feature: file download"},
        {"confirmed", true, true, true, true, kDownload | kConfirmedDownload,
         ": Server feature: confirmed file download"},
        {"user-space server offline", true, true, true, false, 0,
         ": Server feature: file download - disabled (user-space server offline)"},
    };
    // One client serves all rows: the settings change under a live connection, and the proxy must
    // work out its features anew for each request.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        setSetting(FileDownloadMonitor::m_bFileDownloadEnabled, row.enabled);
        setSetting(FileDownloadMonitor::m_bFileDownloadPromptUser, row.prompt);
        setSetting(FileDownloadMonitor::m_bFileDownloadAutoCleanDownloads, row.autoClean);
        if (row.online)
            UserSpaceServerInterface::setIsOnline();
        else
            UserSpaceServerInterface::setIsOffline();
        const KivMessage* serverInfo = freshServerInfo(*client);
        ASSERT_NE(serverInfo, nullptr);
        EXPECT_EQ(serverInfo->getIntValue(KvlCSCom::KIV_SVR_PARAM_FEATURES) & (kDownload | kConfirmedDownload),
                  row.bits);
        // The download path goes with the feature: present and equal to the test's folder when a
        // bit is set, left out otherwise.
        if (row.bits != 0)
        {
            ASSERT_TRUE(serverInfo->has(KvlCSCom::KIV_SVR_PARAM_DWNLD_PATH));
            EXPECT_EQ(serverInfo->getStringValue(KvlCSCom::KIV_SVR_PARAM_DWNLD_PATH), downloads.path());
        }
        else
        {
            EXPECT_FALSE(serverInfo->has(KvlCSCom::KIV_SVR_PARAM_DWNLD_PATH));
        }
        if (row.line != nullptr)
        {
            EXPECT_TRUE(capture.channel().contains(client->id + row.line)) << row.line;
        }
    }
}

TEST_F(ClientProxyFeaturesIntegration, UsbForwardingForGuestsFollowsItsSetting)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    client->send(nativeUsbClientInfo());
    ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
    ClientProxy* proxy = Server::lookupClientProxy(client->id);
    ASSERT_NE(proxy, nullptr);
    // If the handshake had not recognised forwarding, the rows below would say nothing about the
    // guest setting, so the test stops here.
    ASSERT_TRUE(proxy->m_clientInfo.m_usbForwarding);

    struct Row
    {
        const char* name;
        bool forwarding;
        bool guests;
        long long bits;
        const char* line;
    };
    // The first row has guest access on but forwarding off and expects 0, so the guest bit cannot
    // appear by itself. With both on the masked value is 0x40 | 0x80 = 0xC0.
    const Row rows[] = {
        {"forwarding off", false, true, 0, "VirtualHere integration is not enabled"},
        {"hosts only", true, false, kUsb, ": Server feature: usb forwarding"},
        {"guests too", true, true, kUsb | kUsbForGuests, ": Server feature: usb forwarding, guest access enabled"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // This is a plain global and not a setting, so it is assigned directly; TearDown switches
        // it off again.
        g_bVirtualHereCurrentlyEnabled = row.forwarding;
        setSetting(s_bVirtualHereAllowGuestConnection, row.guests);
        const KivMessage* serverInfo = freshServerInfo(*client);
        ASSERT_NE(serverInfo, nullptr);
        EXPECT_EQ(serverInfo->getIntValue(KvlCSCom::KIV_SVR_PARAM_FEATURES) & (kUsb | kUsbForGuests), row.bits);
        EXPECT_TRUE(capture.channel().contains(row.line)) << row.line;
    }
}
