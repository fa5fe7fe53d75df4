/*
 * Serves the two time readings of the quality control, switching both between the system timers
 * and one shared manual value.
 */
#include "QoSClock.h"

#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"

namespace kiv {

std::atomic<bool> QoSClock::s_manual{false};
std::atomic<uint64_t> QoSClock::s_manualMs{0};

uint64_t QoSClock::tickCount()
{
    if (s_manual.load())
        return s_manualMs.load();
    return getTickCount();
}

uint64_t QoSClock::globalIntervalCount()
{
    if (s_manual.load())
        return s_manualMs.load() / 1000u;
    return getGlobalIntervalCount();
}

void QoSClock::setManual(uint64_t milliseconds)
{
    // Stored before the flag, so that switching manual mode on never exposes an older time.
    s_manualMs.store(milliseconds);
    s_manual.store(true);
}

void QoSClock::advance(uint64_t milliseconds)
{
    s_manualMs.fetch_add(milliseconds);
}

void QoSClock::useSystem()
{
    s_manual.store(false);
}

} // namespace kiv
