/*
 * Cuts an encoded byte stream into pictures as the bytes arrive. scan() counts zero bytes; a start
 * code sets a candidate, which classify() judges once its header bytes are there. A cut falls
 * where a slice is followed by a unit that may only precede slices, or by the first slice of
 * another picture. The state is kept as offsets into the reader's buffer, so a cut must be
 * followed by rebase() before the next scan().
 */
#include "AccessUnitSplitter.h"

namespace kiv {

void AccessUnitSplitter::reset(bool hevc)
{
    m_hevc = hevc;
    m_pos = 0;
    m_zeros = 0;
    m_candidateStart = NONE;
    m_candidateNal = NONE;
    m_auHasVcl = false;
    m_seenNal = false;
}

AccessUnitSplitter::Role AccessUnitSplitter::classify(const unsigned char* nal, bool& firstInPicture) const
{
    firstInPicture = false;
    if (!m_hevc)
    {
        const int type = nal[0] & 0x1F;
        if (type == 1 || type == 5)
        {
            // first_mb_in_slice is ue(v): the value 0 is the single bit 1.
            firstInPicture = (nal[1] & 0x80) != 0;
            return Role::Slice;
        }
        // SEI, SPS, PPS, access unit delimiter and the prefix types 14 to 18
        // may only stand before the first slice of a picture.
        if ((type >= 6 && type <= 9) || (type >= 14 && type <= 18))
            return Role::Opens;
        return Role::Ignore;
    }
    const int type = (nal[0] >> 1) & 0x3F;
    if (type <= 31)
    {
        firstInPicture = (nal[2] & 0x80) != 0; // first_slice_segment_in_pic_flag
        return Role::Slice;
    }
    if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55))
        return Role::Opens;
    return Role::Ignore;
}

size_t AccessUnitSplitter::scan(const unsigned char* buffer, size_t length)
{
    for (;;)
    {
        if (m_candidateNal != NONE)
        {
            // classify() reads as far as nal[2] for HEVC and nal[1] for H.264. With fewer bytes
            // the candidate stays set, and the next call judges it first.
            if (length < m_candidateNal + headerBytesNeeded())
                return 0;
            bool firstInPicture = false;
            const Role role = classify(buffer + m_candidateNal, firstInPicture);
            const size_t start = m_candidateStart;
            m_candidateStart = NONE;
            m_candidateNal = NONE;
            bool boundary = false;
            if (role == Role::Slice)
            {
                boundary = m_seenNal && m_auHasVcl && firstInPicture;
                m_seenNal = true;
                if (boundary || !m_auHasVcl)
                    m_auHasVcl = true;
            }
            else if (role == Role::Opens)
            {
                // In the order SPS, PPS, slice, SPS, PPS, slice the second SPS cuts and clears the
                // flag, so the PPS and slice after it stay in the new unit.
                boundary = m_seenNal && m_auHasVcl;
                m_seenNal = true;
                if (boundary)
                    m_auHasVcl = false;
            }
            else
            {
                m_seenNal = true;
            }
            if (boundary && start > 0)
                return start;
        }
        if (m_pos >= length)
            return 0;
        const unsigned char byte = buffer[m_pos];
        if (byte == 0)
        {
            ++m_zeros;
        }
        else
        {
            if (byte == 1 && m_zeros >= 2)
            {
                // A four-byte start code's leading zero belongs to the next unit.
                const size_t codeLength = m_zeros >= 3 ? 4 : 3;
                // With zeros at 10 to 12 and the 1 at 13, codeLength is 4, the start 10 and the
                // header at 14.
                m_candidateStart = m_pos + 1 - codeLength;
                m_candidateNal = m_pos + 1;
            }
            m_zeros = 0;
        }
        ++m_pos;
    }
}

void AccessUnitSplitter::rebase(size_t offset)
{
    m_pos = m_pos >= offset ? m_pos - offset : 0;
    // scan() clears a candidate before returning its offset. NONE must not be shifted, or it would
    // pass for a real offset.
    if (m_candidateStart != NONE)
    {
        m_candidateStart -= offset;
        m_candidateNal -= offset;
    }
}

bool AccessUnitSplitter::holdsKeyPicture(const unsigned char* unit, size_t length, bool hevc)
{
    for (size_t i = 0; i + 3 < length; ++i)
    {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1)
            continue;
        const unsigned char header = unit[i + 3];
        if (hevc)
        {
            const int type = (header >> 1) & 0x3f;
            if (type >= 16 && type <= 21)
                return true;
        }
        else if ((header & 0x1f) == 5)
        {
            return true;
        }
        // Together with the loop's own step this lands on the header byte.
        i += 2;
    }
    return false;
}

} // namespace kiv
