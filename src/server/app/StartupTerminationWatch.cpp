#include "StartupTerminationWatch.h"

#include "KivExit.h"
#include "KivLogger.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace kiv {

namespace {

// How long one wait for a signal lasts before the end flag is looked at.
constexpr long s_pollNS = 50L * 1000 * 1000;

} // namespace

StartupTerminationWatch::StartupTerminationWatch(const sigset_t& signals, int graceMS)
    : m_signals(signals), m_graceMS(graceMS)
{
    m_thread = std::thread(&StartupTerminationWatch::watch, this);
}

StartupTerminationWatch::~StartupTerminationWatch()
{
    end();
}

bool StartupTerminationWatch::end()
{
    m_ended.store(true, std::memory_order_release);
    if (m_thread.joinable())
        m_thread.join();
    return requested();
}

void StartupTerminationWatch::watch()
{
    const struct timespec poll = {0, s_pollNS};
    while (!m_ended.load(std::memory_order_acquire))
    {
        siginfo_t info;
        const int sig = sigtimedwait(&m_signals, &info, &poll);
        if (sig < 0)
            continue; // EAGAIN (no signal yet) or EINTR
        KivLogger::notice("Received termination signal during start-up");
        m_requested.store(true, std::memory_order_release);
        break;
    }
    if (!requested())
        return;

    // The main thread leaves at its next stage boundary; a stage that blocks
    // longer than the grace time must not keep the process alive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_graceMS);
    while (!m_ended.load(std::memory_order_acquire))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            kivExit(0, true, "Server stopped during start-up");
        const struct timespec pause = {0, s_pollNS};
        nanosleep(&pause, nullptr);
    }
}

} // namespace kiv
