// Rings of a client's statistics reports.

#include "RemoteClientStats.h"

#include "KivConversions.h"
#include "KivLogger.h"

namespace kiv {

// All rings get the same capacity; m_size keeps it because clear() builds them anew.
RemoteClientStats::RemoteClientStats(int size)
    : decodeAvg(size), decodeMax(size), decodeStd(size), frameSizeAvg(size), frameSizeMax(size), frameSizeStd(size),
      svrFrameSendNr(size), clntRecvFrameNr(size), svrRecvFrameNr(size), framesPerInterval(size), m_size(size)
{
}

// Empties by assigning fresh rings of the stored capacity. m_lastEffectiveFrameRate and
// m_reportsParsed are not touched and keep their values across a clear.
void RemoteClientStats::clear()
{
    decodeAvg = ValueContainer<double>(m_size);
    decodeMax = ValueContainer<int32_t>(m_size);
    decodeStd = ValueContainer<double>(m_size);
    frameSizeAvg = ValueContainer<double>(m_size);
    frameSizeMax = ValueContainer<int32_t>(m_size);
    frameSizeStd = ValueContainer<double>(m_size);
    svrFrameSendNr = ValueContainer<int32_t>(m_size);
    clntRecvFrameNr = ValueContainer<int32_t>(m_size);
    svrRecvFrameNr = ValueContainer<int32_t>(m_size);
    framesPerInterval = ValueContainer<int32_t>(m_size);
}

void RemoteClientStats::dumpRemoteStats()
{
    // Leaves before any row is built, so a dump costs no string work while debug logging is off.
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    KivLogger::debug("idx  | decodeAvg | decodeStd | decodeMax | frameSizeAvg | frameSizeStd | frameSizeMax | "
                     "svrFrameSendNr | clntRecvFrameNr | svrRecvFrameNr | framesPerInterval");
    // The rings are pushed together by the parser; a ring that holds fewer
    // entries than decodeAvg shows 0 rather than wrapping.
    auto intAt = [](const ValueContainer<int32_t>& ring, int i) {
        // The count is tested before the read, so getValue is never asked for an entry the ring
        // does not hold.
        return std::to_string(i < ring.getCount() ? ring.getValue(i) : 0);
    };
    auto dblAt = [](const ValueContainer<double>& ring, int i) {
        return DBLTOSTDPrec(i < ring.getCount() ? ring.getValue(i) : 0.0, 2);
    };
    // decodeAvg alone sets the number of rows: with 3 entries there, rows 0 to 2 are printed,
    // newest first, and further entries of another ring would not appear.
    for (int i = 0; i < decodeAvg.getCount(); ++i)
        KivLogger::debug(std::to_string(i) + " | " + dblAt(decodeAvg, i) + " | " + dblAt(decodeStd, i) + " | " +
                         intAt(decodeMax, i) + " | " + dblAt(frameSizeAvg, i) + " | " + dblAt(frameSizeStd, i) + " | " +
                         intAt(frameSizeMax, i) + " | " + intAt(svrFrameSendNr, i) + " | " + intAt(clntRecvFrameNr, i) +
                         " | " + intAt(svrRecvFrameNr, i) + " | " + intAt(framesPerInterval, i));
}

} // namespace kiv
