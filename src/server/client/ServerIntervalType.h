#pragma once
// A point in the global interval count (one interval a second) and the time
// elapsed since then as a duration text.

#include <cstdint>
#include <string>

namespace kiv {

/// Holds the global interval count at which something began; a plain value,
/// read on any thread.
class ServerIntervalType
{
public:
    /// Begins now.
    ServerIntervalType();
    explicit ServerIntervalType(uint64_t startInterval) : m_startInterval(startInterval) {}

    /// The time since the start as [HH:]MM:SS (hours take as many digits as they need).
    std::string toString() const;
    /// Whole intervals since the start; 0 when the start lies ahead.
    int64_t elapsed() const;
    uint64_t startInterval() const { return m_startInterval; }

private:
    uint64_t m_startInterval;
};

} // namespace kiv
