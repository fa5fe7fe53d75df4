#pragma once
// What a running server reports about itself: this process keeps one record
// of its own, and the connection test fills one from another server's answer.

#include <ctime>
#include <string>

namespace kiv {

/// A server's self-description, all text but the creation time. A plain
/// record: the thread that owns an instance reads and writes it.
struct kivServerInfo
{
    /// Every text empty; stamped with the current time.
    kivServerInfo() : m_time(std::time(nullptr)) {}

    std::string m_version;
    std::string m_instance;
    std::string m_osName;
    std::string m_startTime;
    std::string m_processId;
    std::string m_configFile;
    std::string m_logDir;
    /// When the record was made, seconds since the epoch.
    std::time_t m_time;
};

} // namespace kiv
