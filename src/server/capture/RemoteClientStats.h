#pragma once
// The last few statistics reports of a video client, one ring per reported
// quantity.

#include "ValueContainer.h"

#include <cstdint>

namespace kiv {

/// Rings of a client's reported decode times, frame sizes and frame
/// numbers, newest first. Used only on its video session's thread.
class RemoteClientStats
{
public:
    explicit RemoteClientStats(int size);
    ~RemoteClientStats() = default;

    /// Empties every ring (count 0, start position reset).
    void clear();
    /// Debug dump of the rings.
    void dumpRemoteStats();

    ValueContainer<double> decodeAvg;
    ValueContainer<int32_t> decodeMax;
    ValueContainer<double> decodeStd;
    ValueContainer<double> frameSizeAvg;
    ValueContainer<int32_t> frameSizeMax;
    ValueContainer<double> frameSizeStd;
    ValueContainer<int32_t> svrFrameSendNr;
    ValueContainer<int32_t> clntRecvFrameNr;
    ValueContainer<int32_t> svrRecvFrameNr;
    ValueContainer<int32_t> framesPerInterval;
    int32_t m_lastEffectiveFrameRate = 0;
    int32_t m_reportsParsed = 0;

private:
    int32_t m_size;
};

} // namespace kiv
