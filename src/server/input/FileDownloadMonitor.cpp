/*
 * Runs a timer thread that lists the download folder, or on request the clipboard, and offers new
 * files to the monitored client one at a time. A round takes a listing, drops files that are still
 * changing, posts an event for an entry and then waits until monitoring is resumed. Meanwhile web
 * threads fetch the bytes with getFileBuffer and settle the entry with handleFile, both matched by
 * the offer's key. The list and the pending download share s_downloadMutex; the folder path and
 * client ID sit behind s_textMutex. Listing, reading and deleting go through the hub given to
 * setHost.
 */
#include "FileDownloadMonitor.h"

#include "DownloadHub.h"
#include "FileInfoList.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "ServerFileDownloadEvent.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#define KIV_CP_FILE FileDownloadMonitor::kCheckpointFile

namespace kiv {

namespace {

constexpr uint64_t kLog = KIV_COMP_FILEDWNLD;
constexpr uint64_t kLogSettings = KIV_COMP_FILEDWNLD | KIV_COMP_ADVSET;

// List entry states. An entry in state 1 or 2 can still be offered; 4 and 12 settle it. The code
// here compares whole values, and must, because 12 contains the bit of 4 and a mask test would
// take a refused file for a handled one.
constexpr int STATE_IN_DIRECTORY = 1;
constexpr int STATE_ON_CLIPBOARD = 2;
constexpr int STATE_HANDLED = 4;
constexpr int STATE_REFUSED = 12;

/// The file list and the pending download: one lock for both. The monitor
/// holds it while it lists and picks an entry, never while it waits.
std::mutex s_downloadMutex;
FileInfoList s_fileList;
// The one offer that is out, or null when there is none. It is a copy of the list entry plus a
// key, so it stays valid when the list is cleared or the entry erased.
std::unique_ptr<FileInfoEntry> s_currDownload;
/// Size and modification time, by path, of the files that the last
/// directory listing added and held back; under s_downloadMutex.
std::map<std::string, std::pair<uint64_t, uint64_t>> s_heldBack;

/// The resolved download folder and the monitored client, each behind its
/// own lock: client connections and the hub read and write them.
std::mutex s_textMutex;
std::string currFileDownloadPath;
std::string m_clientID;

// Null until setHost runs. Methods load it once into a local and test that, so that the test and
// the call see the same pointer.
std::atomic<DownloadHub*> s_host{nullptr};

std::string monitoredClient()
{
    std::lock_guard<std::mutex> lock(s_textMutex);
    // Returns a copy, so the caller can go on without holding the lock.
    return m_clientID;
}

std::string downloadPath()
{
    std::lock_guard<std::mutex> lock(s_textMutex);
    return currFileDownloadPath;
}

void setDownloadPath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_textMutex);
    currFileDownloadPath = path;
}

/// Sets the state of the pending download's list entry; false when it is gone.
bool setPendingState(int state)
{
    // The caller must hold s_downloadMutex. Path and size together identify the entry, so a file
    // listed again with another size is not matched.
    return s_currDownload && s_fileList.setState(s_currDownload->fullPath, s_currDownload->size, state);
}

} // namespace

std::atomic<FileDownloadMonitor*> FileDownloadMonitor::m_instance{nullptr};
std::atomic<bool> FileDownloadMonitor::m_isMonitoring{false};
std::atomic<bool> FileDownloadMonitor::m_clipboardScanRequested{false};
// Set only at the end of initFileDownload, when the folder neither exists nor could be created.
// While it is set, the rounds skip the folder and serve clipboard files alone.
std::atomic<bool> FileDownloadMonitor::m_errDownloadDirNotFound{false};

ConfigBoolValue FileDownloadMonitor::m_bFileDownloadEnabled("Server.FileDownload.Enabled", true, 2, KIV_COMP_FILEDWNLD);
// The default holds a variable, so the configured text is not a usable path until initFileDownload
// has had it expanded.
ConfigShellStringValue FileDownloadMonitor::m_fileDownloadPath("Server.FileDownload.Directory", "${HOME}/Uploads", 2,
                                                               KIV_COMP_FILEDWNLD);
ConfigBoolValue FileDownloadMonitor::m_fileDownloadDirMonitoringEnabled("Server.FileDownload.MonitorDirectory", true, 2,
                                                                        KIV_COMP_FILEDWNLD);
ConfigBoolValue FileDownloadMonitor::m_bFileDownloadCreatePath("Server.FileDownload.CreateDirectory", false, 2,
                                                               KIV_COMP_FILEDWNLD);
ConfigIntValue FileDownloadMonitor::m_iFileDownloadLimit("Server.FileDownload.MaxFileSize", "100M", -42, -42, 2,
                                                         KIV_COMP_FILEDWNLD);
ConfigBoolValue FileDownloadMonitor::m_bFileDownloadPromptUser("Server.FileDownload.UserConfirmation", true, 2,
                                                               KIV_COMP_FILEDWNLD);
ConfigBoolValue FileDownloadMonitor::m_bFileDownloadAutoCleanDownloads("Server.FileDownload.AutoCleanDownloads", false,
                                                                       2, KIV_COMP_FILEDWNLD);

FileDownloadMonitor::FileDownloadMonitor()
{
    m_id = "FileDownloadMonitor";
    m_interval.store(kIntervalMS);
}

FileDownloadMonitor::~FileDownloadMonitor()
{
    // Stopped here and not left to the base destructor, because the thread runs this class's
    // work() and must be finished before this part of the object goes away.
    stopThread();
}

// ---------------------------------------------------------------- settings

void FileDownloadMonitor::initInstance()
{
    // One callback serves five of the settings and tells them apart by key. The two registered
    // with nullptr get no callback from here; their values are read afresh at each use.
    ConfigChangeCallback handler = &FileDownloadMonitor::reregisterDownloadConfigValue;
    m_bFileDownloadEnabled.registerValue(2, true, false, handler);
    m_fileDownloadPath.registerValue(2, false, false, handler);
    m_bFileDownloadCreatePath.registerValue(2, false, false, handler);
    m_fileDownloadDirMonitoringEnabled.registerValue(2, false, false, nullptr);
    m_iFileDownloadLimit.registerValue(2, false, false, handler);
    m_bFileDownloadPromptUser.registerValue(2, false, false, handler);
    m_bFileDownloadAutoCleanDownloads.registerValue(2, false, false, nullptr);
}

void FileDownloadMonitor::setHost(DownloadHub* host)
{
    s_host.store(host);
}

bool FileDownloadMonitor::enabled()
{
    return m_bFileDownloadEnabled.get();
}

bool FileDownloadMonitor::userConfirmationsEnabled()
{
    // Asks for both settings: with automatic cleaning off this is false even when prompting is on.
    return m_bFileDownloadPromptUser.get() && m_bFileDownloadAutoCleanDownloads.get();
}

bool FileDownloadMonitor::reregisterDownloadConfigValue(const std::string& key, std::string& value, bool&,
                                                        bool& needsNewSession)
{
    KIV_COMP_DEBUG(kLogSettings, "Updating " + key + " to " + value);
    if (key == m_bFileDownloadEnabled.m_key)
    {
        m_bFileDownloadEnabled.setString(value);
        // Only a change that leaves the feature on asks for a new session; switching it off is
        // noticed by the monitor loop, which tests enabled() every round.
        if (m_bFileDownloadEnabled.get())
            needsNewSession = true;
    }
    else if (key == m_iFileDownloadLimit.m_key)
    {
        m_iFileDownloadLimit.setString(value);
    }
    else if (key == m_bFileDownloadPromptUser.m_key)
    {
        const bool before = m_bFileDownloadPromptUser.get();
        m_bFileDownloadPromptUser.setString(value);
        const bool now = m_bFileDownloadPromptUser.get();
        // Compares the parsed values and not the strings, so a new spelling of the same value does
        // not make every client reload its settings.
        if (before == now)
            return true;
        KIV_COMP_DEBUG(kLogSettings, now ? "Prompting users for downloads has turned on"
                                         : "Prompting users for downloads has turned off");
        DownloadHub* host = s_host.load();
        if (enabled() && host != nullptr)
        {
            KIV_COMP_DEBUG(KIV_COMP_ADVSET, "Updating clients, value for " + key + " changed");
            host->sendConfigUpdateToClients();
        }
    }
    else if (key == m_bFileDownloadCreatePath.m_key)
    {
        const bool before = m_bFileDownloadCreatePath.get();
        m_bFileDownloadCreatePath.setString(value);
        // Acts only on the step from off to on. Switching creation off leaves an existing folder
        // and the current path as they are.
        if (!before && m_bFileDownloadCreatePath.get())
        {
            KIV_COMP_DEBUG(kLogSettings, "Creating download directory " + m_fileDownloadPath.configValue());
            initFileDownload();
        }
    }
    else if (key == m_fileDownloadPath.m_key)
    {
        const std::string before = m_fileDownloadPath.configValue();
        m_fileDownloadPath.setString(value);
        // Resolves the folder at once on the calling thread, so the monitor finds the new path at
        // its next listing without waiting for a new pass.
        if (m_fileDownloadPath.configValue() != before)
        {
            KIV_COMP_DEBUG(kLogSettings, "Creating download directory " + m_fileDownloadPath.configValue());
            initFileDownload();
        }
    }
    return true;
}

// ---------------------------------------------------------------- the folder

bool FileDownloadMonitor::initFileDownload()
{
    // Cleared before the early returns, so false from this method has two meanings: with the flag
    // clear, the feature is off or there is no hub or user session; with it set, the folder is
    // missing. monitorPass tests both values for that reason.
    m_errDownloadDirNotFound.store(false);
    if (!enabled())
    {
        KIV_COMP_DEBUG(kLog, "File download disabled");
        return false;
    }
    DownloadHub* host = s_host.load();
    if (host == nullptr || !host->isUserSession())
        return false;
    KIV_COMP_DEBUG(kLog, "Initializing monitoring download");
    const std::string configured = m_fileDownloadPath.configValue();
    std::string path = configured;
    // "${HOME}" and the like are the console user's, which only the
    // user-space server running in that session knows.
    if (configured.find('$') != std::string::npos && !host->translatePath(configured, path))
        path = configured;
    // Stored before the folder is checked, so getDownloadDirectory can still name the folder that
    // was not found.
    setDownloadPath(path);
    KIV_COMP_TRACE(kLog, "Monitoring download dir " + path);
    // A path that still holds a '$' was not expanded and is treated as missing, without asking the
    // file system. For example, "${HOME}/Uploads" goes straight to the creation step when
    // translatePath fails.
    if (path.find('$') == std::string::npos && checkFileAttributes(path, IS_DIRECTORY) == 0)
    {
        KIV_COMP_DEBUG(kLog, "Monitored download directory '" + path + "' found");
        return true;
    }
    if (m_bFileDownloadCreatePath.get())
    {
        std::string created;
        // Passes the configured text and not the expanded one, since createDirectory expands it
        // itself and returns the result. An empty result counts as failure, because an empty path
        // means "not resolved yet" elsewhere here.
        if (host->createDirectory(configured, created) && !created.empty())
        {
            setDownloadPath(created);
            KIV_COMP_DEBUG(kLog, "Created download directory '" + created + "' to monitor for downloads");
            return true;
        }
    }
    m_errDownloadDirNotFound.store(true);
    KIV_COMP_DEBUG(kLog, "Monitored download directory '" + path + "' not found, disabling download monitoring");
    return false;
}

std::string FileDownloadMonitor::getDownloadDirectory()
{
    // An empty path means the folder was not resolved yet, or was forgotten by shutdownMonitor, so
    // it is resolved on demand.
    if (downloadPath().empty())
        initFileDownload();
    std::string path = downloadPath();
    // The result is text for display: a missing "/srv/up" comes back as "/srv/up (not found)",
    // which can't be used as a path.
    if (m_errDownloadDirNotFound.load())
        path += " (not found)";
    return path;
}

// ---------------------------------------------------------------- control

void FileDownloadMonitor::startFileDownloadMonitor(std::string clientID)
{
    if (!enabled())
        return;
    // Monitoring stays off while the client is switched, so a round that begins in between makes
    // no offer to the previous client. The unpause at the end also ends a wait in waitWhilePaused.
    pauseMonitor();
    if (m_instance.load() == nullptr)
    {
        KIV_COMP_DEBUG(kLog, "Starting file monitoring");
        auto* monitor = new FileDownloadMonitor();
        FileDownloadMonitor* none = nullptr;
        // Two threads may both have seen null and built a monitor. Only the one whose exchange
        // succeeds starts its thread; the other deletes its object unstarted, so there is a single
        // monitor thread.
        if (m_instance.compare_exchange_strong(none, monitor))
        {
            monitor->startThread();
            KIV_COMP_TRACE(kLog, "Started file monitoring");
        }
        else
        {
            delete monitor;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_textMutex);
        if (clientID != m_clientID)
            m_clientID = clientID;
    }
    unpauseMonitor();
}

void FileDownloadMonitor::stopFileDownloadMonitor(std::string clientID)
{
    if (m_isMonitoring.load())
    {
        // A stop from a client that is no longer the monitored one is ignored, so a late
        // disconnect can't pause its successor. The thread itself lives on; only shutdownMonitor
        // ends it.
        if (clientID == monitoredClient())
            pauseMonitor();
    }
    else
    {
        KIV_COMP_DEBUG(kLog, "File monitoring already stopped");
    }
}

void FileDownloadMonitor::pauseMonitor()
{
    KIV_COMP_TRACE(kLog, "Pausing file monitoring");
    // Only lowers a flag. A listing or offer already under way goes on, and the thread sees the
    // change at its next test.
    m_isMonitoring.store(false);
}

void FileDownloadMonitor::unpauseMonitor()
{
    KIV_COMP_TRACE(kLog, "Resuming file monitoring");
    m_isMonitoring.store(true);
}

void FileDownloadMonitor::requestClipboardScan()
{
    KIV_COMP_TRACE(kLog, "Requesting clipboard scan");
    // The scan is done by the monitor thread in clipboardStep, so the caller doesn't wait for it.
    m_clipboardScanRequested.store(true);
}

void FileDownloadMonitor::shutdownMonitor()
{
    // Taking the pointer out in one step gives the object to exactly one caller, so two shutdowns
    // can't both delete it.
    FileDownloadMonitor* monitor = m_instance.exchange(nullptr);
    if (monitor != nullptr)
    {
        // The thread must end before the locks are taken below: it uses s_downloadMutex itself,
        // and joining it while holding that mutex would deadlock.
        monitor->stopThread();
        delete monitor;
    }
    m_isMonitoring.store(false);
    m_clipboardScanRequested.store(false);
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    s_currDownload.reset();
    s_fileList.clear();
    s_heldBack.clear();
    // This is the one place that holds both locks, download lock first. Code that needs both must
    // take them in the same order; the other methods read the path or client ID before they lock
    // the list.
    std::lock_guard<std::mutex> textLock(s_textMutex);
    m_clientID.clear();
    currFileDownloadPath.clear();
}

// ---------------------------------------------------------------- listings

int FileDownloadMonitor::scanDownloadDirectory(bool, int)
{
    if (!m_fileDownloadDirMonitoringEnabled.get())
        return 0;
    DownloadHub* host = s_host.load();
    if (host == nullptr)
        return 0;
    // Copied before the list is locked, which keeps the two locks from being nested here.
    const std::string path = downloadPath();
    KIV_COMP_TRACE(kLog, "Scan download directory " + path);
    // Held across the hub call, so marking the list and merging the new listing are one step for
    // other threads. The hub must not call back into a method here that takes this lock, as
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    s_fileList.setTestFlag();
    return host->getFileInformation(path, s_fileList, false);
}

int FileDownloadMonitor::scanClipboard()
{
    KIV_COMP_DEBUG(kLog, "Scan of clipboard initated");
    KIV_COMP_DEBUG(kLog, "Scan clipboard with user-space server");
    DownloadHub* host = s_host.load();
    if (host == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    // The path is empty because the clipboard flag selects the source. Unlike the folder listing,
    // this one does not set the test flag first.
    return host->getFileInformation("", s_fileList, true);
}

// ---------------------------------------------------------------- the thread

bool FileDownloadMonitor::stopRequested() const
{
    return (m_state.load() & THREAD_STOPPING_MASK) != 0;
}

void FileDownloadMonitor::work()
{
    KIV_CHECKPOINT(this);
    KIV_COMP_DEBUG(kLog, "Initialized monitoring");
    std::string lastClientID;
    // monitorPass also returns when the feature is switched off, so the thread state alone decides
    // whether another pass follows.
    while ((m_state.load() & THREAD_ACTIVE_MASK) != 0)
        monitorPass(lastClientID);
    KIV_COMP_DEBUG(kLog, "Done monitoring download dir");
}

void FileDownloadMonitor::monitorPass(std::string& lastClientID)
{
    DownloadHub* host = s_host.load();
    // Idles here until there is a hub, a signed-in user and an enabled feature. The 20 slices of
    // 100 ms make about two seconds between checks of the hub, while a stop is noticed after about
    // 100 ms.
    while (host == nullptr || !host->isUserSession() || !enabled())
    {
        // A stop request ends the wait, unlike the plain two-second sleep.
        for (int slice = 0; slice < 20; ++slice)
        {
            if (stopRequested())
                return;
            sleepMS(100);
        }
        host = s_host.load();
    }
    KIV_COMP_DEBUG(kLog, "Active in user session");
    const std::string clientID = monitoredClient();
    // lastClientID lives in work(), so it carries over between passes and the folder is resolved
    // again only for another client or when no path is known. A missing folder does not end the
    // pass, since clipboard files need no folder.
    if (clientID != lastClientID || downloadPath().empty())
    {
        if (!initFileDownload() && m_errDownloadDirNotFound.load())
            KIV_COMP_DEBUG(kLog, "Download directory not found, continuing with 'Copy & Paste' files");
        lastClientID = clientID;
    }
    bool lastMonitoring = m_isMonitoring.load();
    if (!m_errDownloadDirNotFound.load())
        scanDownloadDirectory(false, 0);
    KIV_COMP_DEBUG(kLog, "Starting file monitoring");
    while (enabled())
    {
        KIV_CHECKPOINT(this);
        bool clipboardMode = false;
        // Runs before the folder listing, and a successful clipboard scan replaces it for this
        // round, so the count belongs to one source only.
        int count = clipboardStep(clipboardMode);
        const bool monitoring = m_isMonitoring.load();
        if (monitoring != lastMonitoring)
        {
            KIV_COMP_DEBUG(kLog, monitoring ? "Download file monitoring is turned on"
                                            : "Download file monitoring is turned off");
            lastMonitoring = monitoring;
        }
        if (monitoring)
        {
            if (!clipboardMode && !m_errDownloadDirNotFound.load())
            {
                count = scanDownloadDirectory(false, 0);
                // The hub's count also covers files that are still being written; it is replaced
                // by the number that held still since the listing before.
                if (count > 0)
                    count = holdBackChangingFiles();
            }
            if (count > 0)
                offerNewEntries(clipboardMode);
        }
        // offerNewEntries may have come back because of a stop, so that is tested before another
        // wait begins.
        if (stopRequested() || !waitForSave())
            return;
    }
    // Reached when the feature was switched off. After one more wait the next pass idles in its
    // first loop until it is enabled again.
    if (!waitForSave())
        return;
}

int FileDownloadMonitor::clipboardStep(bool& clipboardMode)
{
    if (!m_clipboardScanRequested.load())
        return 0;
    KIV_COMP_DEBUG(kLog, "Scanning clipboard");
    const int count = scanClipboard();
    m_clipboardScanRequested.store(false);
    if (count > 0)
    {
        clipboardMode = true;
        KIV_COMP_DEBUG(kLog, "Clipboard scan successful: " + std::to_string(count) + " file(s) found");
        return count;
    }
    {
        std::lock_guard<std::mutex> lock(s_downloadMutex);
        // Nothing usable was on the clipboard, so the list is emptied and, if the folder exists,
        // filled again from it. That listing's count is dropped and 0 returned, so the caller
        // makes its own folder listing in the same round.
        s_fileList.clear();
    }
    if (m_errDownloadDirNotFound.load())
    {
        KIV_COMP_DEBUG(kLog, "Clipboard scan unsuccessful");
    }
    else
    {
        KIV_COMP_DEBUG(kLog, "Clipboard scan unsuccessful, scanning directory for ignored files");
        scanDownloadDirectory(false, 0);
    }
    return 0;
}

// Say a file is listed with size 100, then 250, then 250 again with the same time. The first call
// finds no record and erases it; the second finds 100 recorded, not 250, and erases it again; the
// third finds an equal pair, leaves it in the list and counts it.
int FileDownloadMonitor::holdBackChangingFiles()
{
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    std::map<std::string, std::pair<uint64_t, uint64_t>> heldBack;
    int stable = 0;
    for (auto it = s_fileList.begin(); it != s_fileList.end();)
    {
        // Clipboard entries and settled ones pass through untouched and are not counted.
        if (it->state != STATE_IN_DIRECTORY)
        {
            ++it;
            continue;
        }
        const std::pair<uint64_t, uint64_t> seen(it->size, it->modified);
        const auto before = s_heldBack.find(it->fullPath);
        if (before != s_heldBack.end() && before->second == seen)
        {
            ++stable;
            ++it;
            continue;
        }
        // Listed afresh next time, and offered if it is still the same then.
        KIV_COMP_TRACE(kLog, "Holding back " + it->fullPath + " until it stays unchanged");
        heldBack[it->fullPath] = seen;
        // erase returns the next valid iterator, so this branch must not advance it as the others
        // do.
        it = s_fileList.erase(it);
    }
    // The new map holds only the files erased in this call. Records of files that vanished or were
    // let through go away with the old map, so it can't grow without end.
    s_heldBack.swap(heldBack);
    return stable;
}

void FileDownloadMonitor::offerNewEntries(bool clipboardMode)
{
    const int wanted = clipboardMode ? STATE_ON_CLIPBOARD : STATE_IN_DIRECTORY;
    // The candidates are picked under the lock; each is looked up again
    // before its offer, so an entry removed meanwhile (a deleted download)
    // is simply skipped.
    std::vector<std::tuple<std::string, uint64_t>> candidates;
    {
        std::lock_guard<std::mutex> lock(s_downloadMutex);
        for (const FileInfoEntry& entry : s_fileList)
            if (entry.state == wanted)
                candidates.emplace_back(entry.fullPath, entry.size);
    }
    for (const auto& candidate : candidates)
    {
        // The list lock is free here, since offerEntry waits for the whole download. False means
        // the wait was broken off, and the remaining candidates are left as listed.
        if (!offerEntry(std::get<0>(candidate), std::get<1>(candidate), wanted))
            return;
    }
}

// True means go on with the next candidate, also when this one was skipped or refused.
bool FileDownloadMonitor::offerEntry(const std::string& path, uint64_t size, int state)
{
    DownloadHub* host = s_host.load();
    const std::string clientID = monitoredClient();
    std::unique_ptr<ServerFileDownloadEvent> offer;
    {
        std::lock_guard<std::mutex> lock(s_downloadMutex);
        // The list may have changed while the previous offer was waited for. Only an entry still
        // in the state it was picked in is offered, so one already settled is not offered twice.
        if (s_fileList.getState(path, static_cast<unsigned long>(size)) != state)
            return true;
        s_currDownload.reset();
        // The limit is a signed setting widened with its sign: a negative
        // limit admits every size.
        const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(m_iFileDownloadLimit.get()));
        // A file exactly at the limit passes: with a limit of 100, size 100 is offered and 101
        // refused. A limit of -1 becomes 18446744073709551615, which no size exceeds.
        if (size > limit)
        {
            FileInfoEntry probe(path, static_cast<unsigned long>(size), state);
            const std::string detail =
                "File '" + probe.fileName + "' is " + BYTETOSTD(size) + " (Max " + BYTETOSTD(limit) + ")";
            // Sent with s_downloadMutex held, so the hub must not call back into the list methods
            // from here.
            if (host != nullptr)
                host->sendWarningToControllers(59, ".  " + detail);
            compLog(kLog, 4, "File too large, not downloading.  " + detail);
            // State 12 no longer equals the wanted state, so the file is not picked, and the
            // warning not repeated, while the entry keeps it.
            s_fileList.setState(path, static_cast<unsigned long>(size), STATE_REFUSED);
            return true;
        }
        s_currDownload = std::make_unique<FileInfoEntry>(path, static_cast<unsigned long>(size), state);
        // The read must find the file as it was listed, time included.
        for (const FileInfoEntry& entry : s_fileList)
            if (entry.size == size && entry.fullPath == path)
            {
                s_currDownload->modified = entry.modified;
                break;
            }
        // A fresh key for each offer ties later requests to this one; getFileBuffer and handleFile
        // turn away a request that carries the key of an earlier offer.
        s_currDownload->key = createKivNonce();
        offer = std::make_unique<ServerFileDownloadEvent>(clientID, s_currDownload->fileName, size, s_currDownload->key,
                                                          state == STATE_ON_CLIPBOARD);
    }
    if (host != nullptr)
        host->postToServer(offer.release());
    pauseMonitor();
    KIV_COMP_DEBUG(kLog, "Waiting for download to complete");
    return waitWhilePaused();
}

bool FileDownloadMonitor::waitWhilePaused()
{
    // Returns true once monitoring is resumed and false on a stop or a failed wait. The hand-over
    // methods do not raise the flag, so settling a file is not enough to end this loop; it takes
    // unpauseMonitor.
    while (!m_isMonitoring.load())
    {
        KIV_CHECKPOINT(this);
        if (!waitForSave() || stopRequested())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- hand-over

bool FileDownloadMonitor::getFileBuffer(std::string fileName, std::string key, char*& buffer, uint64_t& size,
                                        std::string* refusal)
{
    std::unique_ptr<FileInfoEntry> pending;
    {
        std::lock_guard<std::mutex> lock(s_downloadMutex);
        if (!s_currDownload)
        {
            compLog(kLog, 3, "Can't find downloadable file " + fileName + ", aborting");
            return false;
        }
        // The key alone decides; fileName serves only the log messages.
        if (key != s_currDownload->key)
        {
            compLog(kLog, 3, "Can't find file " + fileName + ", got " + s_currDownload->fileName + ", aborting");
            return false;
        }
        pending = std::make_unique<FileInfoEntry>(*s_currDownload);
    }
    // Read without the lock: a large file must not hold up the monitor's
    // listings, and the pending download is looked up again afterwards.
    DownloadHub* host = s_host.load();
    uint64_t got = 0;
    char* bytes = nullptr;
    bool changed = false;
    const bool read = host != nullptr &&
                      host->getFileBuffer(pending->fullPath, pending->size, pending->modified, bytes, got, changed);
    // A file that changed size since it was listed is not the file offered.
    if (read && got == pending->size)
    {
        buffer = bytes;
        size = got;
        return true;
    }
    // Also covers a read that succeeded with the wrong length. The pointer may be null here, which
    // free accepts.
    std::free(bytes);
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    if (changed)
    {
        // Not the file offered: never sent in part. Without its entry the
        // next listings find it afresh and offer it once it holds still.
        compLog(kLog, 3, "Can't download " + pending->fullPath + ": changed since it was offered");
        if (refusal != nullptr)
            *refusal = "'" + pending->fileName +
                       "' changed since it was offered; it is offered again once it "
                       "stays unchanged.";
        s_fileList.remove(pending->fullPath, static_cast<unsigned long>(pending->size));
    }
    else
    {
        compLog(kLog, 3, "Can't read file: " + pending->fullPath);
        // Covers a failed read, a missing hub and a length mismatch without the changed flag. The
        // entry is marked refused and stays listed, so it is not offered again in that state.
        s_fileList.setState(pending->fullPath, static_cast<unsigned long>(pending->size), STATE_REFUSED);
    }
    // The lock was free during the read, so another offer may have taken the place of this one.
    // Its key differs, and it is then left alone.
    if (s_currDownload && s_currDownload->key == pending->key)
        s_currDownload.reset();
    return false;
}

bool FileDownloadMonitor::handleFile(std::string fileName, std::string key, int action)
{
    {
        // This scope ends before the switch because the handlers lock the same mutex themselves.
        // They test s_currDownload again, as it may be gone by then.
        std::lock_guard<std::mutex> lock(s_downloadMutex);
        if (!s_currDownload)
        {
            compLog(kLog, 3, "Can't find file information " + fileName + ", aborting");
            return false;
        }
        if (key != s_currDownload->key)
        {
            compLog(kLog, 3,
                    "Can't find file information " + fileName + ", got " + s_currDownload->fileName + ", aborting");
            return false;
        }
    }
    switch (action)
    {
    case ACTION_DELETE:
        KIV_COMP_DEBUG(kLog, "Deleting '" + fileName + "'");
        return handleFileDelete();
    case ACTION_KEEP:
        KIV_COMP_DEBUG(kLog, "Keeping '" + fileName + "'");
        return handleFileKeep();
    case ACTION_IGNORE:
        KIV_COMP_DEBUG(kLog, "Ignoring '" + fileName + "'");
        return handleFileIgnore();
    case ACTION_DEFAULT:
        KIV_COMP_DEBUG(kLog, "Ignoring '" + fileName + "'");
        return handleFileDefault();
    default:
        // An unknown action still succeeds, but only drops the pending download; the state of the
        // list entry is not changed.
        cleanCurrentDownload();
        return true;
    }
}

bool FileDownloadMonitor::handleFileDelete()
{
    std::unique_ptr<FileInfoEntry> pending;
    {
        std::lock_guard<std::mutex> lock(s_downloadMutex);
        if (!s_currDownload)
            return false;
        // Moved out under the lock, so a second request finds nothing pending and returns false,
        // and the deletion itself runs without holding up the monitor.
        pending = std::move(s_currDownload);
    }
    DownloadHub* host = s_host.load();
    const bool deleted = host != nullptr && host->deleteFile(pending->fullPath);
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    if (deleted)
    {
        s_fileList.remove(pending->fullPath, static_cast<unsigned long>(pending->size));
    }
    else
    {
        compLog(kLog, 3, "Can't delete file " + pending->fullPath);
        // The file is still on disk, so its entry is kept as refused; removing it would let the
        // next listing bring it back as a new file.
        s_fileList.setState(pending->fullPath, static_cast<unsigned long>(pending->size), STATE_REFUSED);
    }
    return deleted;
}

bool FileDownloadMonitor::handleFileKeep()
{
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    if (!s_currDownload)
        return false;
    // The pending download is dropped in either case; false tells that nothing was pending or that
    // its entry has left the list.
    const bool found = setPendingState(STATE_HANDLED);
    s_currDownload.reset();
    return found;
}

bool FileDownloadMonitor::handleFileIgnore()
{
    return handleFileKeep();
}

bool FileDownloadMonitor::handleFileDefault()
{
    // The automatic cleaning setting decides: on deletes the file, off keeps it and marks it
    // handled.
    return m_bFileDownloadAutoCleanDownloads.get() ? handleFileDelete() : handleFileKeep();
}

std::string FileDownloadMonitor::pendingDownloadKey()
{
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    return s_currDownload ? s_currDownload->key : std::string();
}

int FileDownloadMonitor::listedState(const std::string& path, uint64_t size)
{
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    return s_fileList.getState(path, static_cast<unsigned long>(size));
}

void cleanCurrentDownload()
{
    // Takes the lock itself, so a caller must not hold s_downloadMutex.
    std::lock_guard<std::mutex> lock(s_downloadMutex);
    s_currDownload.reset();
}

} // namespace kiv
