#pragma once
// The download-folder monitor: offers each file that appears in the console
// user's download folder (or that the user copied to the clipboard) to the
// client that holds keyboard-and-mouse control, one at a time, and hands the
// offered file over to the web API's download handler.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigShellStringValue.h"
#include "KivTimerThread.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

class DownloadHub;

/// What the client asks to become of a downloaded file.
enum FileDownloadAction
{
    ACTION_DELETE = 0,
    ACTION_KEEP = 1,
    ACTION_IGNORE = 2,
    ACTION_DEFAULT = 42,
};

/// The one monitor thread ("FileDownloadMonitor", 2500 ms) and its static
/// operations. The file list and the pending download share one lock, which
/// the monitor drops while it waits for a download; start, stop and the
/// flags may be used from any thread.
class FileDownloadMonitor : public KivTimerThread
{
public:
    static constexpr int kCheckpointFile = 224;
    static constexpr int kIntervalMS = 2500;

    FileDownloadMonitor();
    ~FileDownloadMonitor() override;

    void work() override;

    /// Registers the seven settings once (server start-up).
    static void initInstance();
    /// The server's side of the monitor; set once before the first start.
    static void setHost(DownloadHub* host);

    static bool enabled();
    static bool userConfirmationsEnabled();
    static void startFileDownloadMonitor(std::string clientID);
    static void stopFileDownloadMonitor(std::string clientID);
    static void pauseMonitor();
    static void unpauseMonitor();
    static void requestClipboardScan();
    static std::string getDownloadDirectory();
    static bool initFileDownload();
    static int scanDownloadDirectory(bool unused, int unusedToo);
    static int scanClipboard();
    static bool reregisterDownloadConfigValue(const std::string& key, std::string& value, bool& needsRestart,
                                              bool& needsNewSession);

    // Hand-over to the download handler (web threads).
    /// The offered file's bytes. False when there is none under that key or
    /// it can't be read; refusal (when given) then says why the client may
    /// want to know: the file changed since it was offered (it is offered
    /// again once it holds still).
    static bool getFileBuffer(std::string fileName, std::string key, char*& buffer, uint64_t& size,
                              std::string* refusal = nullptr);
    static bool handleFile(std::string fileName, std::string key, int action);
    static bool handleFileDelete();
    static bool handleFileKeep();
    static bool handleFileIgnore();
    static bool handleFileDefault();

    /// Stops and joins the monitor thread and forgets it (tests and shutdown).
    static void shutdownMonitor();
    /// The key of the pending download; empty when none (tests, diagnostics).
    static std::string pendingDownloadKey();
    /// The state of the listed file; 0 when it is not listed.
    static int listedState(const std::string& path, uint64_t size);

    static std::atomic<FileDownloadMonitor*> m_instance;
    static std::atomic<bool> m_isMonitoring;
    static std::atomic<bool> m_clipboardScanRequested;
    static std::atomic<bool> m_errDownloadDirNotFound;

    static ConfigBoolValue m_bFileDownloadEnabled;
    static ConfigShellStringValue m_fileDownloadPath;
    static ConfigBoolValue m_fileDownloadDirMonitoringEnabled;
    static ConfigBoolValue m_bFileDownloadCreatePath;
    static ConfigIntValue m_iFileDownloadLimit;
    static ConfigBoolValue m_bFileDownloadPromptUser;
    static ConfigBoolValue m_bFileDownloadAutoCleanDownloads;

private:
    void monitorPass(std::string& lastClientID);
    int clipboardStep(bool& clipboardMode);
    void offerNewEntries(bool clipboardMode);
    /// Takes the files that the last directory listing added back out of
    /// the list unless the listing before saw them with the same size and
    /// modification time, so that a file still being written is offered
    /// only once it holds still. Returns how many stay to be offered.
    static int holdBackChangingFiles();
    /// Offers one entry; false when the wait for its download was ended by a stop.
    bool offerEntry(const std::string& path, uint64_t size, int state);
    bool waitWhilePaused();
    bool stopRequested() const;
};

/// Discards the pending download, if any.
void cleanCurrentDownload();

} // namespace kiv
