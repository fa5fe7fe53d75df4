#pragma once
// The shared keep-awake child process that runs while clients are connected.
#include "KivMutex.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

class KivExternalCmd;

/// One client connection's hold on the single keep-awake process. The count
/// of holders and the process handle change together under one recursive
/// mutex, which is never held while the tool starts or is reaped: one start
/// (first holder or reset) runs at a time, and a first holder arriving
/// meanwhile waits for it. Any thread may activate, release, stop or reset.
class CaffeinateConnection
{
public:
    CaffeinateConnection() = default;
    /// Releases this connection's hold; the last holder ends the process.
    ~CaffeinateConnection();
    CaffeinateConnection(const CaffeinateConnection&) = delete;
    CaffeinateConnection& operator=(const CaffeinateConnection&) = delete;

    /// Takes this connection's hold (once); the first holder starts the tool
    /// with "-ud". A failed launch throws and leaves no hold.
    void activate();
    /// Ends the tool when no connection holds it.
    static void stop();
    /// Restarts the tool with "-u", "-s", "-d" after a one-second pause.
    static void reset();

    bool active() const { return m_active; }
    /// Number of holders.
    static int userCount();
    /// Process id of the running tool, or 0 when none was started.
    static int processId();

private:
    bool m_active = false;
    static int s_pipeCaffeinateUserCount;
    static KivMutex s_pipeCaffeinateUserCountMutex;
    static KivExternalCmd* s_phCaffeinate;
    /// Ends the replaced tool and starts a new one, with no lock held.
    static void runStart(KivExternalCmd* replaced, const std::vector<std::string>& arguments, bool addHolder);
    /// Installs the outcome of a start and lets the next one run.
    static void finishStart(KivExternalCmd* started, bool addHolder);
    static bool s_startRunning;
    static std::mutex s_startMutex;
    static std::condition_variable s_startDone;
};

} // namespace kiv
