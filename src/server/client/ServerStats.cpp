/*
 * Sums the traffic of all clients in one shared instance, which the static methods reach under a
 * common mutex; until initInstance has run they do nothing.
 */
#include "ServerStats.h"

namespace kiv {

std::atomic<ServerStats*> ServerStats::m_instance{nullptr};
KivMutex ServerStats::m_serverStatsMutex;

ServerStats::ServerStats() : QoSIntervalStats(4, 12)
{
    setID("ServerStats");
}

void ServerStats::initInstance()
{
    // Later calls keep the first instance. Test and store are separate steps, so two calls must
    // not overlap.
    if (m_instance.load() == nullptr)
        m_instance.store(new ServerStats());
}

void ServerStats::svrStatsReportSendIntervalBytes(int videoBytes, int audioBytes)
{
    KivScopedLock lock(&m_serverStatsMutex);
    if (ServerStats* stats = m_instance.load())
        stats->reportSendIntervalBytes(videoBytes, audioBytes);
}

void ServerStats::svrStatsStorePreviousValues()
{
    KivScopedLock lock(&m_serverStatsMutex);
    if (ServerStats* stats = m_instance.load())
        stats->storePreviousValues();
}

void ServerStats::svrStatsLogBandwidth()
{
    KivScopedLock lock(&m_serverStatsMutex);
    if (ServerStats* stats = m_instance.load())
        stats->logBandwidth();
}

} // namespace kiv
