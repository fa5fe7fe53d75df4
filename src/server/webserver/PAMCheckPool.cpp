#include "PAMCheckPool.h"

#include "KivLogger.h"

#include <algorithm>
#include <exception>
#include <iterator>

namespace kiv {

ConfigIntValue s_iPAMCheckThreads("Server.Auth.PAM.Threads", 2, 1, 16, 6, 0);
ConfigIntValue s_iPAMCheckQueueLimit("Server.Auth.PAM.QueueLimit", 8, 0, 256, 6, 0);

PAMCheckPool& PAMCheckPool::instance()
{
    // Never destroyed: its threads may sit in PAM when the process ends.
    static PAMCheckPool* s_pool = new PAMCheckPool;
    return *s_pool;
}

void PAMCheckPool::addThreadsLocked(int wanted)
{
    while (m_threads < wanted)
    {
        std::thread([this] { work(); }).detach();
        ++m_threads;
    }
}

bool PAMCheckPool::crowdingLocked(const std::string& address, int own) const
{
    auto it = m_inPool.find(address);
    return it != m_inPool.end() && it->second > own;
}

void PAMCheckPool::leaveLocked(const std::string& address)
{
    auto it = m_inPool.find(address);
    if (it != m_inPool.end() && --it->second <= 0)
        m_inPool.erase(it);
}

PAMCheckPool::Outcome PAMCheckPool::run(const Check& check, const Standing& standing, const std::string& address,
                                        int& result)
{
    const int threads = s_iPAMCheckThreads.get();
    const std::size_t limit = static_cast<std::size_t>(std::max(0, s_iPAMCheckQueueLimit.get()));
    auto job = std::make_shared<Job>();
    job->standing = standing;
    job->address = address;
    job->check = check;

    std::unique_lock<std::mutex> lock(m_mutex);
    addThreadsLocked(threads);
    job->sequence = ++m_sequence;
    // The queue limit counts checks that wait for a thread; a check that an
    // idle thread takes at once never waits, so it is never refused, even
    // with a limit of 0.
    const std::size_t idle = static_cast<std::size_t>(std::max(0, m_threads - m_running));
    if (m_queue.size() >= limit + idle)
    {
        const Outcome refused = crowdingLocked(address, 0) ? Outcome::Crowded : Outcome::Busy;
        if (m_queue.empty())
            return refused;
        // The waiting check of the worst standing (the newest among equals)
        // makes room, but only for a caller of a better one.
        auto last = std::prev(m_queue.end());
        if (!(standing < (*last)->standing))
            return refused;
        const JobPtr out = *last;
        m_queue.erase(last);
        out->refused = true;
        out->crowded = crowdingLocked(out->address, 1);
        out->done = true;
        leaveLocked(out->address);
        m_jobDone.notify_all();
    }
    ++m_inPool[address];
    m_queue.insert(job);
    m_jobReady.notify_one();
    m_jobDone.wait(lock, [&] { return job->done; });
    if (job->refused)
        return job->crowded ? Outcome::Crowded : Outcome::Busy;
    result = job->result;
    return Outcome::Checked;
}

std::size_t PAMCheckPool::waiting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

int PAMCheckPool::running()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void PAMCheckPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_jobReady.wait(lock, [this] { return !m_queue.empty(); });
        JobPtr job = *m_queue.begin();
        m_queue.erase(m_queue.begin());
        ++m_running;
        lock.unlock();
        int result = -1;
        try
        {
            result = job->check();
        }
        catch (const std::exception& e)
        {
            KivLogger::error(std::string("PAM check failed: ") + e.what());
        }
        lock.lock();
        --m_running;
        job->result = result;
        job->done = true;
        leaveLocked(job->address);
        m_jobDone.notify_all();
    }
}

} // namespace kiv
