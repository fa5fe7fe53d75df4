#pragma once
// OS-account password checks on a few threads of their own: a slow PAM
// back-end may take seconds per check, and a storm of them must not hold the
// threads that serve every other request. PAM's delay after a wrong password
// is not waited here (the sign-in's reply waits it, on the web front).

#include "ConfigIntValue.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiv {

extern ConfigIntValue s_iPAMCheckThreads;    ///< "Server.Auth.PAM.Threads"
extern ConfigIntValue s_iPAMCheckQueueLimit; ///< "Server.Auth.PAM.QueueLimit"

/// A few threads of its own run the checks one at a time each; the callers
/// wait. A check that finds a thread idle runs at once; at most the queue
/// limit wait for one besides. Waiting checks are served by their address's
/// standing: fewer recent failures first, then fewer attempts. A full queue
/// takes a newcomer only in place of a waiting check of a worse standing, so
/// that a storm of wrong passwords from many addresses cannot shut out an
/// address without failures, however often the full queue turned it away.
/// Any thread may call run; the pool lives until the process ends.
class PAMCheckPool
{
public:
    enum class Outcome
    {
        Checked, ///< the check ran; its result is set
        Busy,    ///< refused (queue full, or pushed out by a fresher address)
        Crowded, ///< refused so while another check of the same address was in the pool
    };

    using Check = std::function<int()>;

    /// Where a caller's address stands: its recent failures (wrong passwords
    /// checked, attempts that crowded the pool) and its attempts, refused
    /// ones included.
    struct Standing
    {
        int failures = 0;
        int attempts = 0;
        bool operator<(const Standing& other) const
        {
            return failures != other.failures ? failures < other.failures : attempts < other.attempts;
        }
    };

    static PAMCheckPool& instance();

    /// Runs check on a pool thread and waits for it. standing orders the
    /// queue (see the class comment); address tells whose checks crowd the
    /// pool. A check that throws gives
    /// the result -1.
    Outcome run(const Check& check, const Standing& standing, const std::string& address, int& result);

    /// Checks waiting now (tests and diagnosis).
    std::size_t waiting();
    /// Checks running now (tests and diagnosis).
    int running();

private:
    struct Job
    {
        Standing standing;
        std::uint64_t sequence = 0;
        std::string address;
        Check check;
        bool done = false;
        bool refused = false;
        bool crowded = false;
        int result = 0;
    };
    using JobPtr = std::shared_ptr<Job>;
    struct Order
    {
        bool operator()(const JobPtr& a, const JobPtr& b) const
        {
            if (a->standing < b->standing)
                return true;
            if (b->standing < a->standing)
                return false;
            return a->sequence < b->sequence;
        }
    };

    PAMCheckPool() = default;
    void work();
    void addThreadsLocked(int wanted);
    /// Another check of address is waiting or running besides the caller's own.
    bool crowdingLocked(const std::string& address, int own) const;
    void leaveLocked(const std::string& address);

    std::mutex m_mutex;
    std::condition_variable m_jobReady;
    std::condition_variable m_jobDone;
    std::set<JobPtr, Order> m_queue;
    /// Checks waiting or running, per address.
    std::map<std::string, int> m_inPool;
    std::uint64_t m_sequence = 0;
    int m_threads = 0;
    /// Checks a thread is running now.
    int m_running = 0;
};

} // namespace kiv
