// The hub sets the upload folder up again when keyboard and mouse are given,
// when the console session changes, when the user-space server comes online
// and when a client is told the server's features while the folder was
// missing; a folder that still cannot be had is reported missing.

#include "ServerTestSupport.h"

#include "KvlServerWorkThread.h"
#include "OSSession.h"
#include "StandinConsoleUser.h"
#include "UserSpacePipe.h"
#include "UserSpaceServerInterface.h"
#include "UserSpaceTestSupport.h"
#include "webserver/FileUploadHandler.h"

#include <sys/stat.h>

using namespace kiv;
using namespace server_test;

namespace {

void setUploadFolder(const std::string& folder)
{
    configuration();
    s_fileUploadPath.value();
    s_fileUploadPath.setString(folder);
}

/// A hub, a signed-in console user and upload settings whose folder was
/// missing at the last set-up: each test names a second folder in the
/// settings without setting it up, fires one trigger and looks at what the
/// set-up found.
class UploadTriggerIntegration : public HubTest
{
protected:
    tessel_test::TempDir standin;
    tessel_test::TempDir dir;
    std::string user = user_space_test::uniqueUser();

    void SetUp() override
    {
        StandinConsoleUser::writeState(standin.path(), StandinConsoleUser::recordFor(user, "", 4242), ConsoleUser::OK);
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(standin.path()));
        OSSession::resetForTest();
        OSSession::checkCurrentSessionState();
        UserSpaceServerInterface::shutdown();
        UserSpaceServerInterface::setIsOffline();
        HubTest::SetUp();
        setSetting(s_bFileUploadEnabled, true);
        setSetting(s_bFileUploadCreateDir, false);
        setUploadFolder(dir.path() + "/gone");
        ASSERT_FALSE(FileUploadHandler::initFileUpload());
        ASSERT_TRUE(FileUploadHandler::m_errUploadDirNotFound.load());
        ASSERT_EQ(FileUploadHandler::currentUploadPath(), dir.path() + "/gone");
    }
    void TearDown() override
    {
        if (Server::m_worker.load() != nullptr)
            Server::shutdownWorkerThread();
        setSetting(Server::m_muClientUpdateInterval, 4);
        HubTest::TearDown();
        UserSpaceServerInterface::shutdown();
        UserSpaceServerInterface::setIsOffline();
        setUploadFolder("${HOME}/Downloads");
        setSetting(s_bFileUploadCreateDir, true);
        FileUploadHandler::m_errUploadDirNotFound.store(false);
        FileUploadHandler::m_errOnLoginScreen.store(false);
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
    }

    /// Names the folder the trigger must set up; created first when present.
    std::string nextFolder(bool present)
    {
        const std::string folder = dir.path() + (present ? "/Uploads" : "/missing");
        if (present)
        {
            EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        }
        setUploadFolder(folder);
        return folder;
    }

    /// True once a set-up ran for folder and found it (or, present false,
    /// reported it missing).
    static bool setUpFor(const std::string& folder, bool present)
    {
        return tessel_test::waitUntil(
            [&] {
                return FileUploadHandler::currentUploadPath() == folder &&
                       FileUploadHandler::m_errUploadDirNotFound.load() != present;
            },
            5000ms);
    }
};

} // namespace

TEST_F(UploadTriggerIntegration, KeyboardAndMouseGivenSetsTheFolderUp)
{
    for (const bool present : {false, true})
    {
        SCOPED_TRACE(present ? "folder present" : "folder missing");
        const std::string folder = nextFolder(present);
        // The first client gets keyboard and mouse on admission; the
        // user-space server is offline and no feature report is asked for.
        auto client = connectClient();
        ASSERT_FALSE(client->id.empty());
        ClientProxy* proxy = Server::lookupClientProxy(client->id);
        ASSERT_NE(proxy, nullptr);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return proxy->m_hasKBMAccess.load(); }, 5000ms));
        EXPECT_TRUE(setUpFor(folder, present));
        Server::disconnectAllClients(111);
        ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        setUploadFolder(dir.path() + "/gone");
        ASSERT_FALSE(FileUploadHandler::initFileUpload());
    }
}

TEST_F(UploadTriggerIntegration, ConsoleSessionChangeSetsTheFolderUpAndTellsClientsOfAChange)
{
    // A client of the console user: the session change keeps it.
    SocketOptions options;
    options.userName = user;
    auto client = connectClient(options);
    ASSERT_FALSE(client->id.empty());
    const std::string updateSeen = client->id + ": Client proxy processing CP_UpdateConfig";

    // Still missing: nothing changed for the clients.
    const std::string missing = nextFolder(false);
    Server::updateComponents(SessionChangeUpdate, user);
    EXPECT_TRUE(setUpFor(missing, false));
    EXPECT_FALSE(capture.channel().contains("Updating clients as session has changed"));

    const std::string folder = nextFolder(true);
    Server::updateComponents(SessionChangeUpdate, user);
    EXPECT_TRUE(setUpFor(folder, true));
    EXPECT_TRUE(capture.channel().contains("Updating clients as session has changed"));
    EXPECT_TRUE(capture.channel().waitFor(updateSeen, 5000ms));
}

TEST_F(UploadTriggerIntegration, FeatureReportRetriesAMissingFolder)
{
    UserSpaceServerInterface::setIsOnline();
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    ClientProxy* proxy = Server::lookupClientProxy(client->id);
    ASSERT_NE(proxy, nullptr);
    ASSERT_TRUE(FileUploadHandler::m_errUploadDirNotFound.load());
    const auto featureLines = [&](const std::string& line) {
        std::size_t n = 0;
        for (const std::string& text : capture.channel().texts())
            n += text == client->id + line ? 1 : 0;
        return n;
    };
    const std::string missingLine = ": Server feature: file upload disabled, no directory";
    const std::string usableLine = ": Server feature: file upload";

    // The proxy reports its features again on a configuration update.
    const std::string missing = nextFolder(false);
    proxy->addEvent(new ClientInternalEvent(KivEvent::CP_UpdateConfig, -1));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return featureLines(missingLine) == 1; }, 5000ms));
    EXPECT_TRUE(setUpFor(missing, false));
    EXPECT_EQ(featureLines(usableLine), 0u);

    const std::string folder = nextFolder(true);
    proxy->addEvent(new ClientInternalEvent(KivEvent::CP_UpdateConfig, -1));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return featureLines(usableLine) == 1; }, 5000ms));
    EXPECT_TRUE(setUpFor(folder, true));
    EXPECT_EQ(featureLines(missingLine), 1u);
}

namespace {

// Plays a user-space server that creates the folders it is asked for
// ("${HOME}" stands for home) and ignores pings, until stop is set.
void serveCreateDirectory(user_space_test::FakeUserSpaceServer& peer, const std::string& home, std::atomic<bool>& stop,
                          std::atomic<int>& created)
{
    using user_space_test::i32;
    while (!stop.load())
    {
        int32_t code = -1;
        if (!peer.readExact(&code, sizeof(code), 100ms) || code != CREATE_DIR)
            continue;
        int32_t length = -1;
        if (!peer.readExact(&length, sizeof(length)) || length < 0)
            return;
        std::string path(static_cast<std::size_t>(length), '\0');
        if (length > 0 && !peer.readExact(&path[0], path.size()))
            return;
        for (std::size_t at = path.find("${HOME}"); at != std::string::npos; at = path.find("${HOME}"))
            path.replace(at, 7, home);
        if (::mkdir(path.c_str(), 0700) == 0)
            ++created;
        path.push_back('\0');
        peer.send(i32(static_cast<int32_t>(path.size())) + path);
    }
}

} // namespace

TEST_F(UploadTriggerIntegration, UserSpaceServerOnlineCreatesTheFolderThroughIt)
{
    setSetting(Server::m_muClientUpdateInterval, 1);
    auto* worker = new KvlServerWorkThread();
    Server::m_worker.store(worker);
    setSetting(s_bFileUploadCreateDir, true);
    setUploadFolder("${HOME}/Uploads");
    const std::string folder = dir.path() + "/Uploads";

    std::atomic<bool> stop{false};
    std::atomic<int> created{0};
    user_space_test::FakeUserSpaceServer peer(user);
    // Ends the serving loop before the peer joins it, also after a failed check.
    struct StopOnExit
    {
        std::atomic<bool>& flag;
        ~StopOnExit() { flag.store(true); }
    } stopOnExit{stop};
    ASSERT_TRUE(peer.makePipes());
    ASSERT_TRUE(peer.openCommandEnd());
    worker->startThread();
    // The first cycle's ping starts the connection; the fake then opens its end.
    ASSERT_TRUE(peer.openResponseEnd());
    peer.serve(
        [&](user_space_test::FakeUserSpaceServer& self) { serveCreateDirectory(self, dir.path(), stop, created); });
    EXPECT_TRUE(capture.channel().waitFor("User-space server went online", 10000ms));
    EXPECT_TRUE(setUpFor(folder, true));
    EXPECT_EQ(created.load(), 1);
    struct stat info;
    EXPECT_TRUE(::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode));

    Server::shutdownWorkerThread();
}
