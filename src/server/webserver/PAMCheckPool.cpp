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

PAMCheckPool::Outcome PAMCheckPool::run(const std::function<int()>& check, int history, int& result)
{
    const int threads = s_iPAMCheckThreads.get();
    const std::size_t limit = static_cast<std::size_t>(std::max(0, s_iPAMCheckQueueLimit.get()));
    auto job = std::make_shared<Job>();
    job->history = history;
    job->check = check;

    std::unique_lock<std::mutex> lock(m_mutex);
    addThreadsLocked(threads);
    job->sequence = ++m_sequence;
    if (m_queue.size() >= limit)
    {
        if (m_queue.empty())
            return Outcome::Busy;
        // The waiting check with the longest history (the newest among
        // equals) makes room, but only for a caller with a shorter one.
        auto last = std::prev(m_queue.end());
        if ((*last)->history <= history)
            return Outcome::Busy;
        (*last)->refused = true;
        (*last)->done = true;
        m_queue.erase(last);
        m_jobDone.notify_all();
    }
    m_queue.insert(job);
    m_jobReady.notify_one();
    m_jobDone.wait(lock, [&] { return job->done; });
    if (job->refused)
        return Outcome::Busy;
    result = job->result;
    return Outcome::Checked;
}

std::size_t PAMCheckPool::waiting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void PAMCheckPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_jobReady.wait(lock, [this] { return !m_queue.empty(); });
        JobPtr job = *m_queue.begin();
        m_queue.erase(m_queue.begin());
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
        job->result = result;
        job->done = true;
        m_jobDone.notify_all();
    }
}

} // namespace kiv
