#pragma once
// OS-account password checks off the web server's handler threads: PAM may
// take seconds per wrong password, and a storm of them must not hold the
// threads that serve every other request.

#include "ConfigIntValue.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kiv {

extern ConfigIntValue s_iPAMCheckThreads;    ///< "Server.Auth.PAM.Threads"
extern ConfigIntValue s_iPAMCheckQueueLimit; ///< "Server.Auth.PAM.QueueLimit"

/// A few threads of its own run the checks one at a time each; the callers
/// wait. At most the queue limit wait at once: a full queue takes a newcomer
/// only in place of a waiting check from an address with a longer record of
/// attempts, so that a storm from many addresses cannot shut out a fresh one.
/// Any thread may call run; the pool lives until the process ends.
class PAMCheckPool
{
public:
    enum class Outcome
    {
        Checked, ///< the check ran; its result is set
        Busy,    ///< refused (queue full, or pushed out by a fresher address)
    };

    static PAMCheckPool& instance();

    /// Runs check on a pool thread and waits for it. history orders the
    /// queue: the attempts the caller's address made lately (fewer first).
    /// A check that throws gives the result -1.
    Outcome run(const std::function<int()>& check, int history, int& result);

    /// Checks waiting now (tests and diagnosis).
    std::size_t waiting();

private:
    struct Job
    {
        int history = 0;
        std::uint64_t sequence = 0;
        std::function<int()> check;
        bool done = false;
        bool refused = false;
        int result = 0;
    };
    using JobPtr = std::shared_ptr<Job>;
    struct Order
    {
        bool operator()(const JobPtr& a, const JobPtr& b) const
        {
            return a->history != b->history ? a->history < b->history : a->sequence < b->sequence;
        }
    };

    PAMCheckPool() = default;
    void work();
    void addThreadsLocked(int wanted);

    std::mutex m_mutex;
    std::condition_variable m_jobReady;
    std::condition_variable m_jobDone;
    std::set<JobPtr, Order> m_queue;
    std::uint64_t m_sequence = 0;
    int m_threads = 0;
};

} // namespace kiv
