// The download monitor: new files of a real folder offered one at a time
// (message 360 to a real WebSocket client through the hub), handed over as
// the download endpoint does (read, clean-up action, resume), files over the
// limit refused with message 59, wrong keys and repeated requests. The
// console user's files come from a folder host that lists, reads and
// deletes in a temporary folder as the user-space server would.

#include "ServerTestSupport.h"

#include "DownloadHub.h"
#include "FileDownloadMonitor.h"
#include "FileInfoList.h"
#include "ServerFileDownloadEvent.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>

using namespace kiv;
using namespace server_test;

namespace {

// Joins seconds and nanoseconds into one number: 2 s and 5 ns become 2000000005. The cast comes
// before the multiplication so that it is done in 64 bits. Listings and reads both use this
// function, so an untouched file compares equal, and a change within the same second still shows.
uint64_t modifiedNs(const struct stat& info)
{
    return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(info.st_mtim.tv_nsec);
}

/// The console user's files in a temporary folder: listings merge into the
/// list as the user-space link does, offers go to the hub (or are kept).
class FolderDownloadHub : public DownloadHub
{
public:
    explicit FolderDownloadHub(std::string home) : m_home(std::move(home)) {}

    // Either passes the event to the running hub or keeps it for nextOffer. The early return
    // matters: an event handed to the hub must not also be owned by m_offers. Kept events belong
    // to the unique_ptr until a test takes them.
    void postToServer(BaseInternalEvent* event) override
    {
        if (forwardToHub)
        {
            Server::getServer()->addEvent(event);
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_offers.emplace_back(dynamic_cast<ServerFileDownloadEvent*>(event));
    }
    // The warning is recorded in both modes and goes to the clients as well when forwarding is on.
    // The lock is taken after that call, so m_mutex is not held while the server sends.
    void sendWarningToControllers(int code, const std::string& text) override
    {
        if (forwardToHub)
            Server::sendWarningToClients(code, true, true, text);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_warnings.emplace_back(code, text);
    }
    void sendConfigUpdateToClients() override {}
    bool isUserSession() override { return true; }

    // Collects paths from the clipboard list or the directory, then merges the regular files among
    // them into the list. The result counts entries that were added or made fresh again, so a scan
    // that finds nothing new returns 0. A folder that cannot be opened gives no paths and also
    // returns 0.
    int getFileInformation(const std::string& path, FileInfoList& list, bool clipboard) override
    {
        std::vector<std::string> paths;
        if (clipboard)
        {
            // Copies the paths under the lock and releases it, so the file system calls below do
            // not hold up a test thread that uses the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            paths = m_clipboard;
        }
        else if (DIR* dir = ::opendir(path.c_str()))
        {
            while (dirent* item = ::readdir(dir))
                if (item->d_name[0] != '.')
                    paths.push_back(path + "/" + item->d_name);
            ::closedir(dir);
            // readdir gives no fixed order. Sorting makes the order of new entries repeatable, for
            // example big.bin before fits.bin.
            std::sort(paths.begin(), paths.end());
        }
        int count = 0;
        // New entries start in state 2 from the clipboard and in state 1 from the folder.
        const int fresh = clipboard ? 2 : 1;
        for (const std::string& file : paths)
        {
            struct stat info;
            // Skips folders and whatever else is not a regular file, and also a file that vanished
            // between the listing and this call.
            if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            const unsigned long size = static_cast<unsigned long>(info.st_size);
            // An entry is looked up by path and size together. A file that has grown since the
            // last listing is therefore not found and gets a new entry with its new size.
            if (list.contains(file, size))
            {
                // Copying a known file to the clipboard again makes it fresh, so it can be offered
                // once more. A folder listing leaves known entries as they are; otherwise each
                // listing would bring handled files back.
                if (clipboard && list.getState(file, size) != fresh)
                {
                    list.setState(file, size, fresh);
                    ++count;
                }
                continue;
            }
            list.emplace_back(file, size, fresh);
            // Stores the time seen at this listing. A later read compares such a time with the
            // file's current one to find a change that kept the size.
            list.back().modified = modifiedNs(info);
            ++count;
        }
        if (!clipboard)
        {
            // Counted before the hook runs and after the files were examined, so bytes that the
            // hook appends first show up in the next listing.
            ++listings;
            if (afterListing)
                afterListing();
        }
        return count;
    }
    /// Refuses a file whose size or time differs from its listing, as the
    /// user-space server does.
    bool getFileBuffer(const std::string& path, uint64_t size, uint64_t modified, char*& buffer, uint64_t& bufferSize,
                       bool& changed) override
    {
        // Counts attempts, including refused ones, which lets a test prove that a file was not
        // read at all.
        ++reads;
        struct stat info;
        // Stays false when stat fails: a file that has vanished is reported as unreadable by the
        // open below, not as changed.
        changed = ::stat(path.c_str(), &info) == 0 &&
                  (static_cast<uint64_t>(info.st_size) != size || modifiedNs(info) != modified);
        if (changed)
            return false;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Allocated with malloc because takeBytes releases it with std::free. The extra byte keeps
        // the request above zero for an empty file, where malloc could otherwise return null. On
        // the refusals above, buffer is left untouched.
        buffer = static_cast<char*>(std::malloc(bytes.size() + 1));
        std::memcpy(buffer, bytes.data(), bytes.size());
        bufferSize = bytes.size();
        return true;
    }
    bool deleteFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
    bool createDirectory(const std::string& path, std::string& createdPath) override
    {
        // The expanded path is set even if mkdir then fails, for instance because the folder
        // already exists.
        createdPath = expand(path);
        return ::mkdir(createdPath.c_str(), 0700) == 0;
    }
    bool translatePath(const std::string& path, std::string& translatedPath) override
    {
        translatedPath = expand(path);
        return true;
    }

    // Replaces the first "${HOME}" with the temporary home, so "${HOME}/Uploads" becomes the
    // Uploads folder of the test. A path without it comes back unchanged.
    std::string expand(std::string path) const
    {
        const std::string home = "${HOME}";
        const std::size_t at = path.find(home);
        if (at != std::string::npos)
            path.replace(at, home.size(), m_home);
        return path;
    }

    /// Offers kept by the host and not yet taken.
    std::size_t offersWaiting()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_offers.size();
    }
    /// The next offer kept by the host, within 15 s (a file is offered at the
    /// second listing that sees it unchanged, and more).
    std::unique_ptr<ServerFileDownloadEvent> nextOffer()
    {
        std::unique_ptr<ServerFileDownloadEvent> offer;
        // The condition both tests and takes: under the lock it moves the oldest offer out and
        // removes its slot, so offers come out in the order they were posted. On a time-out offer
        // is still null, which is what the caller gets.
        tessel_test::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_offers.empty())
                    return false;
                offer = std::move(m_offers.front());
                m_offers.erase(m_offers.begin());
                return true;
            },
            15000ms);
        return offer;
    }
    std::vector<std::pair<int, std::string>> warnings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_warnings;
    }
    void putOnClipboard(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clipboard.push_back(path);
    }

    // A plain bool that the monitor's thread reads, so it has to be set before monitoring starts,
    // as the hub fixture does in SetUp.
    bool forwardToHub = false;
    std::atomic<int> reads{0};
    /// Directory listings so far.
    std::atomic<int> listings{0};
    /// Runs on the monitor's thread after each directory listing.
    std::function<void()> afterListing;

private:
    std::string m_home;
    // Guards the offers, warnings and clipboard paths, which the tests and the monitor's calls
    // share. The counters are atomics and do not need it.
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ServerFileDownloadEvent>> m_offers;
    std::vector<std::pair<int, std::string>> m_warnings;
    std::vector<std::string> m_clipboard;
};

/// Puts a finished file at path: written beside its folder and renamed in,
/// as a browser saves a download, so the monitor never lists it half written
/// (a scan between the create and the write would see 0 bytes).
void writeFile(const std::string& path, const std::string& bytes)
{
    // Beside the folder is the temporary home; a file elsewhere is written
    // in place.
    const std::string folder = path.substr(0, path.rfind('/'));
    // "/Uploads" has 8 characters. The size test comes first so that the subtraction cannot wrap
    // around for a shorter folder name.
    const bool watched = folder.size() > 8 && folder.compare(folder.size() - 8, 8, "/Uploads") == 0;
    // For home/Uploads/a.txt this gives home/.partial-download, a sibling of the folder and so on
    // the same file system, where rename puts the complete file in place in one step.
    const std::string partial = watched ? folder.substr(0, folder.rfind('/')) + "/.partial-download" : path;
    {
        // The inner block closes the stream, and so flushes it, before the rename. Without it the
        // renamed file could still lack its bytes.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    if (watched)
    {
        ASSERT_EQ(std::rename(partial.c_str(), path.c_str()), 0) << path;
    }
}

/// Adds bytes at the end of a file in place, as a download still arriving.
void appendTo(const std::string& path, const std::string& bytes)
{
    // Unlike writeFile, this changes a file where it lies, so a listing or a read can meet a new
    // size and time for a known path.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

std::string sha256(const std::string& bytes)
{
    Poco::SHA2Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Fetches a pending file as the download endpoint would and turns it into a string. ok tells a
// refusal from an empty file, since both return "".
std::string takeBytes(const std::string& name, const std::string& key, bool& ok)
{
    char* buffer = nullptr;
    uint64_t size = 0;
    ok = FileDownloadMonitor::getFileBuffer(name, key, buffer, size);
    std::string bytes = ok ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    // After a refusal buffer is still null, and free does nothing with a null pointer.
    std::free(buffer);
    return bytes;
}

/// A monitor over "${HOME}/Uploads" in a temporary home, with the folder
/// host; the monitor is shut down after every test.
class DownloadMonitorFixture
{
protected:
    // Must stay the first member: host and uploads are initialised from its path, and members are
    // destroyed in reverse, so the host is gone before the temporary folder.
    tessel_test::TempDir home;
    FolderDownloadHub host{home.path()};
    std::string uploads = home.path() + "/Uploads";

    void prepare()
    {
        ::mkdir(uploads.c_str(), 0700);
        // Ends a monitor left from earlier before the host is exchanged, so that it does not go on
        // working with another test's host.
        FileDownloadMonitor::shutdownMonitor();
        FileDownloadMonitor::setHost(&host);
        // The limit is 100 MiB, 100 * 1024 * 1024 bytes, far above the files written here. Tests
        // of the limit lower it themselves.
        setSetting(FileDownloadMonitor::m_iFileDownloadLimit, 104857600);
        setSetting(FileDownloadMonitor::m_bFileDownloadAutoCleanDownloads, false);
    }
    /// Starts monitoring for the client and waits until the monitor has
    /// taken stock of the folder (a file put there first is listed).
    bool startAndTakeStock(const std::string& clientId)
    {
        // The file has to exist before monitoring starts. Once it is listed, whatever a test
        // writes afterwards counts as new and not as old stock.
        const std::string stock = uploads + "/stock.txt";
        writeFile(stock, "stock");
        FileDownloadMonitor::startFileDownloadMonitor(clientId);
        // "stock" has 5 bytes, and the entry is found by path and size. State 0 means that there
        // is no such entry yet.
        return tessel_test::waitUntil([&] { return FileDownloadMonitor::listedState(stock, 5) != 0; }, 10000ms);
    }
    void finish()
    {
        // The monitor is stopped before its host is taken away, because its thread calls into the
        // host.
        FileDownloadMonitor::shutdownMonitor();
        FileDownloadMonitor::setHost(nullptr);
    }
};

class FileDownloadMonitorTest : public ::testing::Test, protected DownloadMonitorFixture
{
protected:
    void SetUp() override { prepare(); }
    void TearDown() override { finish(); }
};

// Runs one file through offer, read, clean-up action and resume for each action, then shows that a
// deleted file can return while the others stay quiet. The order in the loop is needed: the
// monitor stays paused from the offer until unpauseMonitor, so the next file is not offered before
// that.
TEST_F(FileDownloadMonitorTest, OldFilesAreNeverOfferedNewOnesOneAtATimeWithTheCleanUpAsked)
{
    writeFile(uploads + "/old.txt", "was here before");
    FileDownloadMonitor::startFileDownloadMonitor("Client_7");
    EXPECT_EQ(FileDownloadMonitor::getDownloadDirectory(), uploads) << "${HOME} is the console user's";
    // Let the monitor take stock of the folder first.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return FileDownloadMonitor::listedState(uploads + "/old.txt", 15) != 0; },
                                       10000ms));

    struct Case
    {
        const char* name;
        int action;
        bool kept;
        int state; // of the list entry afterwards; 0: removed
        bool result;
    };
    // The three kept files with named actions end in state 4. The action 7 also keeps its file but
    // leaves the entry at 1, and the deleted file loses its entry, which reads as 0.
    const Case cases[] = {
        {"keep.bin", ACTION_KEEP, true, 4, true},       {"ignore.bin", ACTION_IGNORE, true, 4, true},
        {"default.bin", ACTION_DEFAULT, true, 4, true}, {"other.bin", 7, true, 1, true},
        {"delete.bin", ACTION_DELETE, false, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = uploads + "/" + c.name;
        const std::string bytes = std::string("payload of ") + c.name;
        writeFile(path, bytes);
        std::unique_ptr<ServerFileDownloadEvent> offer = host.nextOffer();
        ASSERT_NE(offer, nullptr);
        EXPECT_EQ(offer->m_fileName, c.name);
        EXPECT_EQ(offer->m_size, bytes.size());
        EXPECT_EQ(offer->m_clientId, "Client_7");
        EXPECT_EQ(offer->m_downloadKey.size(), 43u);
        EXPECT_FALSE(offer->m_clipboard);
        EXPECT_FALSE(FileDownloadMonitor::m_isMonitoring.load()) << "paused while the download is pending";
        if (c.action != ACTION_IGNORE)
        {
            bool ok = false;
            EXPECT_EQ(takeBytes(c.name, offer->m_downloadKey, ok), bytes);
            EXPECT_TRUE(ok);
        }
        EXPECT_EQ(FileDownloadMonitor::handleFile(c.name, offer->m_downloadKey, c.action), c.result);
        FileDownloadMonitor::unpauseMonitor();
        EXPECT_EQ(exists(path), c.kept);
        EXPECT_EQ(FileDownloadMonitor::listedState(path, bytes.size()), c.state);
        EXPECT_EQ(FileDownloadMonitor::pendingDownloadKey(), "");
    }
    // Five files were offered and four were fetched with takeBytes.
    EXPECT_EQ(host.reads.load(), 4) << "an ignored file is not read";

    // The deleted file put back with the same size is offered again.
    writeFile(uploads + "/delete.bin", "payload of delete.bin");
    // Works because the delete removed the list entry. For a kept file the same path and size
    // would still be known, and the listing would pass over it.
    std::unique_ptr<ServerFileDownloadEvent> again = host.nextOffer();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->m_fileName, "delete.bin");
    FileDownloadMonitor::handleFile("delete.bin", again->m_downloadKey, ACTION_KEEP);
    FileDownloadMonitor::unpauseMonitor();
    // This passes only after the full 15 seconds of nextOffer have gone by without an offer.
    EXPECT_EQ(host.nextOffer(), nullptr) << "nothing else is new; old.txt is never offered";
}

TEST_F(FileDownloadMonitorTest, AFileGrowingBetweenListingsIsOfferedOnceAtItsFinalSize)
{
    const std::string path = uploads + "/slow.bin";
    const std::size_t mebibyte = 1048576;
    const int pieces = 3;
    // Each piece differs, so that a file put together wrongly shows.
    const auto piece = [&](int n) { return std::string(mebibyte, static_cast<char>('a' + n)); };
    // After each listing of the monitor the writer adds a mebibyte, until
    // the file is whole: every listing but the last ones sees it grown.
    std::atomic<bool> writing{false};
    std::atomic<int> written{0};
    // Set before monitoring starts, since the monitor's thread calls it. It stays idle until
    // writing is true, so the listings of the stock-taking append nothing.
    host.afterListing = [&] {
        if (writing.load() && written.load() < pieces)
        {
            appendTo(path, piece(written.load()));
            ++written;
        }
    };
    ASSERT_TRUE(startAndTakeStock("Client_9"));
    // The order counts: the first piece is on disk and counted before writing lets the hook
    // append. Otherwise the hook could add a piece at the same time and mix up the contents.
    appendTo(path, piece(0));
    written.store(1);
    writing.store(true);

    std::unique_ptr<ServerFileDownloadEvent> offer = host.nextOffer();
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(written.load(), pieces);
    EXPECT_EQ(offer->m_fileName, "slow.bin");
    // The file is listed while it grows through 1 and 2 MiB, and each size makes a new entry. An
    // offer at either of those sizes would fail here, where 3 * 1048576 = 3145728 bytes are
    // expected.
    EXPECT_EQ(offer->m_size, pieces * mebibyte) << "offered only at its final size";
    bool ok = false;
    const std::string bytes = takeBytes("slow.bin", offer->m_downloadKey, ok);
    ASSERT_TRUE(ok);
    // Comparing digests checks all three pieces and their order, and a failure prints two short
    // strings instead of megabytes of text.
    EXPECT_EQ(sha256(bytes), sha256(readWhole(path)));
    EXPECT_EQ(bytes.size(), pieces * mebibyte);
    EXPECT_TRUE(FileDownloadMonitor::handleFile("slow.bin", offer->m_downloadKey, ACTION_KEEP));
    FileDownloadMonitor::unpauseMonitor();
    // Two more listings offer nothing: the file was offered once.
    const int seen = host.listings.load();
    // The count is read after the monitor has resumed, so two further listings have had the chance
    // to offer the file a second time.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return host.listings.load() >= seen + 2; }, 15000ms));
    EXPECT_EQ(host.offersWaiting(), 0u);
}

TEST_F(FileDownloadMonitorTest, AFileChangedAfterItsOfferIsRefusedAndOfferedAgainOnceStill)
{
    ASSERT_TRUE(startAndTakeStock("Client_10"));
    const std::string path = uploads + "/late.txt";
    writeFile(path, "first words");
    std::unique_ptr<ServerFileDownloadEvent> offer = host.nextOffer();
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->m_size, 11u);
    appendTo(path, " and more");

    char* buffer = nullptr;
    uint64_t size = 0;
    std::string refusal;
    // The offer was made at 11 bytes and the file now has 20, so the host reports a change. The
    // optional last argument receives the reason.
    EXPECT_FALSE(FileDownloadMonitor::getFileBuffer("late.txt", offer->m_downloadKey, buffer, size, &refusal));
    EXPECT_EQ(buffer, nullptr) << "nothing of the changed file is handed out";
    EXPECT_NE(refusal.find("changed since it was offered"), std::string::npos) << refusal;
    EXPECT_EQ(FileDownloadMonitor::pendingDownloadKey(), "");
    // The refusal has already cleared the pending download, so even the right key finds nothing to
    // act on, and the file stays for the next offer.
    EXPECT_FALSE(FileDownloadMonitor::handleFile("late.txt", offer->m_downloadKey, ACTION_KEEP));
    // Needed after a refusal too: without it the monitor would remain paused and the second offer
    // would not come.
    FileDownloadMonitor::unpauseMonitor();

    std::unique_ptr<ServerFileDownloadEvent> again = host.nextOffer();
    ASSERT_NE(again, nullptr) << "offered again once it holds still";
    EXPECT_EQ(again->m_fileName, "late.txt");
    EXPECT_EQ(again->m_size, 20u);
    bool ok = false;
    EXPECT_EQ(takeBytes("late.txt", again->m_downloadKey, ok), "first words and more");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(FileDownloadMonitor::handleFile("late.txt", again->m_downloadKey, ACTION_KEEP));
    FileDownloadMonitor::unpauseMonitor();
}

// Tries a wrong key on both the read and the delete, then the right key twice. A key works while
// its download is pending, and the first successful handleFile ends that.
TEST_F(FileDownloadMonitorTest, WrongKeysAndRepeatedRequestsChangeNothing)
{
    ASSERT_TRUE(startAndTakeStock("Client_8"));
    writeFile(uploads + "/a.txt", "first");
    std::unique_ptr<ServerFileDownloadEvent> offer = host.nextOffer();
    ASSERT_NE(offer, nullptr);
    // Starts as true so that the following check proves that the call set it to false.
    bool ok = true;
    takeBytes("a.txt", "an-old-key", ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(FileDownloadMonitor::handleFile("a.txt", "an-old-key", ACTION_DELETE));
    EXPECT_EQ(FileDownloadMonitor::pendingDownloadKey(), offer->m_downloadKey) << "the pending download stays";
    EXPECT_TRUE(exists(uploads + "/a.txt"));
    EXPECT_TRUE(FileDownloadMonitor::handleFile("a.txt", offer->m_downloadKey, ACTION_DELETE));
    // The same request again finds nothing pending.
    takeBytes("a.txt", offer->m_downloadKey, ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(FileDownloadMonitor::handleFile("a.txt", offer->m_downloadKey, ACTION_DELETE));
    FileDownloadMonitor::unpauseMonitor();
}

TEST_F(FileDownloadMonitorTest, FilesOverTheLimitAreRefusedWithMessage59)
{
    // Lowered before monitoring starts, so the first listing already works with 1024 bytes. The
    // two files lie on either side of the edge: 1025 is refused and 1024 is offered.
    setSetting(FileDownloadMonitor::m_iFileDownloadLimit, 1024);
    ASSERT_TRUE(startAndTakeStock("Client_9"));
    writeFile(uploads + "/big.bin", std::string(1025, 'x'));
    writeFile(uploads + "/fits.bin", std::string(1024, 'y'));
    std::unique_ptr<ServerFileDownloadEvent> offer = host.nextOffer();
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->m_fileName, "fits.bin") << "exactly the limit is offered";
    const auto warnings = host.warnings();
    // big.bin is written first and also sorts first, so its warning is in by the time fits.bin is
    // offered. One entry shows that repeated listings do not repeat the warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, 59);
    // Both numbers read 1.0 KB because 1025 / 1024 is about 1.001 and the text keeps one decimal.
    EXPECT_EQ(warnings[0].second, ".  File 'big.bin' is 1.0 KB (Max 1.0 KB)");
    EXPECT_EQ(FileDownloadMonitor::listedState(uploads + "/big.bin", 1025), 12);
}

TEST_F(FileDownloadMonitorTest, AClipboardScanOffersTheFilesOnTheClipboard)
{
    // Lies outside the watched folder, so a folder listing cannot find it and the offer has to
    // come from the clipboard scan.
    const std::string elsewhere = home.file("copied.txt");
    writeFile(elsewhere, "copied by the user");
    FileDownloadMonitor::startFileDownloadMonitor("Client_10");
    // Put on the clipboard before the scan is requested; a scan that ran first would find an empty
    // list.
    host.putOnClipboard(elsewhere);
    FileDownloadMonitor::requestClipboardScan();
    std::unique_ptr<ServerFileDownloadEvent> offer = host.nextOffer();
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->m_fileName, "copied.txt");
    EXPECT_TRUE(offer->m_clipboard);
    FileDownloadMonitor::handleFile("copied.txt", offer->m_downloadKey, ACTION_KEEP);
    FileDownloadMonitor::unpauseMonitor();
}

// Monitoring belongs to the client that started it. The stop from Client_12 has no effect, while
// the same call from Client_11 ends it.
TEST_F(FileDownloadMonitorTest, AStopFromAnotherClientLeavesMonitoringOn)
{
    FileDownloadMonitor::startFileDownloadMonitor("Client_11");
    FileDownloadMonitor::stopFileDownloadMonitor("Client_12");
    EXPECT_TRUE(FileDownloadMonitor::m_isMonitoring.load());
    FileDownloadMonitor::stopFileDownloadMonitor("Client_11");
    EXPECT_FALSE(FileDownloadMonitor::m_isMonitoring.load());
    EXPECT_FALSE(FileDownloadMonitor::userConfirmationsEnabled()) << "AutoCleanDownloads is off by default";
}

/// The whole road through the hub: the client that holds keyboard and mouse
/// gets message 360 on its control WebSocket.
class FileDownloadHubIntegration : public HubTest, protected DownloadMonitorFixture
{
protected:
    void SetUp() override
    {
        // The hub has to be running before the host forwards to it, and forwarding is switched on
        // before a client connects.
        HubTest::SetUp();
        prepare();
        host.forwardToHub = true;
    }
    void TearDown() override
    {
        // The reverse of SetUp: the monitor stops while the hub still exists, because its offers
        // and warnings go there.
        finish();
        HubTest::TearDown();
    }
};

TEST_F(FileDownloadHubIntegration, ANewFileReachesTheControllingClientAsMessage360)
{
    // Written before the first client connects. The test does not start the monitor itself; this
    // happens through the hub once a client holds keyboard and mouse.
    writeFile(uploads + "/before.txt", "old");
    // Connected first, so this client receives the control of keyboard and mouse and the second
    // one merely watches.
    auto holder = connectClient();
    auto viewer = connectClient();
    ASSERT_NE(holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL), nullptr);
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] { return FileDownloadMonitor::listedState(uploads + "/before.txt", 3) != 0; }, 10000ms));
    const std::string bytes = "the report, version 2\n";
    writeFile(uploads + "/report.txt", bytes);
    const KivMessage* ready = holder->waitFor(KvlCSCom::SVR_FILE_READY);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->getStringValue("DWLDName"), "report.txt");
    EXPECT_EQ(ready->getIntValue("DWLDSize"), static_cast<int>(bytes.size()));
    EXPECT_EQ(ready->getIntValue("DWLDClpbrd"), 0);
    const std::string key = ready->getStringValue("DWLDKey");
    EXPECT_EQ(key, FileDownloadMonitor::pendingDownloadKey());
    // Checked after the holder has its message, so the offer has been sent by then.
    EXPECT_EQ(viewer->count(KvlCSCom::SVR_FILE_READY), 0) << "only the holder of keyboard and mouse";
    bool ok = false;
    EXPECT_EQ(takeBytes("report.txt", key, ok), bytes);
    EXPECT_TRUE(FileDownloadMonitor::handleFile("report.txt", key, ACTION_DELETE));
    // Without this the monitor would stay paused and huge.bin below would not be noticed.
    FileDownloadMonitor::unpauseMonitor();
    EXPECT_FALSE(exists(uploads + "/report.txt"));

    setSetting(FileDownloadMonitor::m_iFileDownloadLimit, 1024);
    writeFile(uploads + "/huge.bin", std::string(2048, 'z'));
    // Waits for a warning with code 59 in particular, so another warning sent to this client does
    // not end the wait.
    const KivMessage* refused = holder->waitFor(
        KvlCSCom::SVR_WARNING, [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == 59; });
    ASSERT_NE(refused, nullptr);
    // Searches for a part of the text, since the message that reaches the client may carry more
    // around it. 2048 bytes are shown as 2.0 KB.
    EXPECT_NE(refused->getStringValue(KvlCSCom::KIV_SVR_WARNING_MSG).find("File 'huge.bin' is 2.0 KB (Max 1.0 KB)"),
              std::string::npos);
    // The host lists a new file as 1, yet this entry reads 129: files found while taking stock are
    // marked differently from those that arrive later.
    EXPECT_EQ(FileDownloadMonitor::listedState(uploads + "/before.txt", 3), 129) << "old files are never offered";
}

} // namespace
