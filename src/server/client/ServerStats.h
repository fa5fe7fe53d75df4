#pragma once
// The server-wide bandwidth statistics: every client adds its bytes, the hub
// closes one interval per keep-alive and logs the bandwidth once a minute.

#include "KivMutex.h"
#include "QoSIntervalStats.h"

#include <atomic>

namespace kiv {

/// The single instance, created by the hub's constructor and never freed;
/// every use after construction holds m_serverStatsMutex, because client
/// threads report while the hub thread closes intervals.
class ServerStats : public QoSIntervalStats
{
public:
    ServerStats();

    static void initInstance();
    static void svrStatsReportSendIntervalBytes(int videoBytes, int audioBytes);
    static void svrStatsStorePreviousValues();
    static void svrStatsLogBandwidth();

    static std::atomic<ServerStats*> m_instance;
    static KivMutex m_serverStatsMutex;
};

} // namespace kiv
