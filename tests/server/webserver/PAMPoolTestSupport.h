#pragma once
// Checks that hold the password-check pool's threads until released, so
// that tests can fill the pool without PAM.

#include "PAMCheckPool.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace web_test {

class HeldChecks
{
public:
    HeldChecks() = default;
    HeldChecks(const HeldChecks&) = delete;
    HeldChecks& operator=(const HeldChecks&) = delete;
    ~HeldChecks()
    {
        release();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    /// Starts one more held check; true once it runs, false when the pool
    /// refused it.
    bool holdOne()
    {
        const int before = kiv::PAMCheckPool::instance().running();
        auto refused = std::make_shared<std::atomic<bool>>(false);
        m_threads.emplace_back([this, refused] {
            int result = 0;
            const kiv::PAMCheckPool::Outcome outcome = kiv::PAMCheckPool::instance().run(
                [this] {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_released; });
                    return 0;
                },
                kiv::PAMCheckPool::Standing{}, "127.0.0.9", result);
            if (outcome != kiv::PAMCheckPool::Outcome::Checked)
                *refused = true;
        });
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] { return *refused || kiv::PAMCheckPool::instance().running() > before; }, std::chrono::seconds(10)));
        return !*refused;
    }
    /// Holds every pool thread (with a queue limit of 0); how many it holds.
    int holdAll()
    {
        int holding = 0;
        while (holding < 32 && holdOne())
            ++holding;
        return holding;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::vector<std::thread> m_threads;
};

} // namespace web_test
