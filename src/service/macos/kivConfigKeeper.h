#pragma once
// The supervisor's guard against a configuration file the server cannot
// start with: a copy of the file that the last start which served used, put
// back when a later start ends with 77 (port in use) or 78 (configuration
// refused) before it served.

#include <string>
#include <sys/types.h>

/// One file's content with its owner and permission bits; absent when the
/// file did not exist or could not be read.
struct KeptFile
{
    bool present = false;
    std::string content;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0600;
};

/// Keeps "<file>.last-good" beside the configuration file and, after a
/// restore, the refused file as "<file>.failed". Files are read and written
/// without following links (a configuration file that is a link is left
/// alone), copies are written through a temporary file and a rename with the
/// original's owner and permission bits. Used by the supervisor's one
/// thread only.
class ConfigurationKeeper
{
public:
    /// What a failed start led to.
    enum class Outcome
    {
        None,     ///< nothing changed: start again as always
        Restored, ///< the last good copy was put back
        Undone    ///< the restored copy failed too: the refused file is back
    };

    explicit ConfigurationKeeper(std::string configFile);

    /// The configuration file of a server started as program (its MacOS
    /// folder's ../Resources/<name>.xml, as the server finds it).
    static std::string configFileOf(const std::string& program);

    const std::string& configFile() const { return m_configFile; }
    std::string copyFile() const { return m_configFile + ".last-good"; }
    std::string failedFile() const { return m_configFile + ".failed"; }

    /// Reads the configuration file as the coming start will find it.
    void noteStart();
    /// The start reported serving: its file becomes the last good copy, and
    /// restores are allowed again.
    void startServed();
    /// The start ended with this exit code before it served.
    Outcome startFailed(int exitCode);

private:
    bool restore(int exitCode);
    void undoRestore(int exitCode);

    std::string m_configFile;
    /// The file as the current start found it.
    KeptFile m_started;
    /// The file of the last start that served (also on disk as copyFile()).
    KeptFile m_lastGood;
    /// The file the last restore replaced.
    KeptFile m_refused;
    /// The current start runs on a restored copy and has not served yet.
    bool m_restored = false;
    /// A restore did not help: none until a start serves.
    bool m_restoresBlocked = false;
};
