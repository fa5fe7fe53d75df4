/*
 * Measures time as a difference of global interval counts and writes it as a clock text, one count
 * being one second.
 */
#include "ServerIntervalType.h"

#include "KivServerGlobals.h"

namespace kiv {

ServerIntervalType::ServerIntervalType() : m_startInterval(getGlobalIntervalCount()) {}

int64_t ServerIntervalType::elapsed() const
{
    const uint64_t now = getGlobalIntervalCount();
    // The counts are unsigned, so a start that lies ahead would wrap to a huge number without this
    // test.
    return now > m_startInterval ? static_cast<int64_t>(now - m_startInterval) : 0;
}

std::string ServerIntervalType::toString() const
{
    int64_t d = elapsed();
    std::string text;
    // Hours appear only from 3600 on: 3725 becomes 01:02:05, 59 becomes 00:59.
    if (d >= 3600)
    {
        const int64_t hours = d / 3600;
        if (d <= 35999)
            text += "0";
        text += std::to_string(hours) + ":";
        d -= hours * 3600;
    }
    if (d >= 60)
    {
        const int64_t minutes = d / 60;
        if (d <= 599)
            text += "0";
        text += std::to_string(minutes) + ":";
        d -= minutes * 60;
    }
    else
    {
        text += "00:";
    }
    if (d <= 9)
        text += "0";
    return text + std::to_string(d);
}

} // namespace kiv
