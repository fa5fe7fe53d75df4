/*
 * Finds the SPS in an access unit, strips its emulation prevention bytes and walks its syntax with
 * RbspReader. Most fields have no fixed position, so each one must be read in order, even when its
 * value is dropped, to reach the next. Reading past the end does not stop the walk: it yields
 * zeros and sets a flag that is checked once at the end. Callers must therefore look at found
 * before they trust the other fields.
 */
#pragma once
// Reads what an H.264 sequence parameter set tells a decoder about holding
// pictures: the VUI's bitstream restriction (max_num_reorder_frames,
// max_dec_frame_buffering). A decoder without it may keep a picture until the
// next one arrives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capture_test {

// The fields are filled as reading goes on, so after an early end they may hold values made from
// missing bits. A -1 in the last two numbers means that no bitstream restriction was reached.
struct SpsVui
{
    bool found = false; ///< an SPS was found and read to its end
    int profile = 0;
    int numRefFrames = 0;
    int width = 0; ///< the picture size it announces, cropping applied
    int height = 0;
    bool vuiPresent = false;
    bool bitstreamRestriction = false;
    int maxNumReorderFrames = -1;
    int maxDecFrameBuffering = -1;
    std::string error; ///< why reading stopped early
};

/// Exp-Golomb reader over an RBSP (emulation prevention bytes removed).
class RbspReader
{
public:
    explicit RbspReader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    bool overrun() const { return m_overrun; }
    unsigned bit()
    {
        // Past the end the position stays put and the flag is never cleared, so one check after
        // many reads is enough.
        if (m_pos >= m_bytes.size() * 8)
        {
            m_overrun = true;
            return 0;
        }
        // Bits are taken from the most significant end: position 10 is byte 1 shifted right by 5.
        const unsigned value = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1u;
        ++m_pos;
        return value;
    }
    // A count of 0 reads nothing and gives 0; 32 is the most the result can hold.
    unsigned bits(int count)
    {
        unsigned value = 0;
        for (int i = 0; i < count; ++i)
            value = (value << 1) | bit();
        return value;
    }
    unsigned ue()
    {
        int zeros = 0;
        // The loop also consumes the 1 bit that ends the zeros. For 00101 it counts 2 zeros, then
        // the two bits 01 give 3 + 1 = 4. Without the overrun test, missing data would look like
        // more zeros.
        while (bit() == 0 && !m_overrun && zeros < 32)
            ++zeros;
        return ((1u << zeros) - 1) + bits(zeros);
    }
    int se()
    {
        const unsigned code = ue();
        // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2, and 0
        // stays 0.
        return (code & 1u) != 0 ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
    }

private:
    std::vector<uint8_t> m_bytes;
    std::size_t m_pos = 0;
    bool m_overrun = false;
};

inline void skipScalingList(RbspReader& reader, int size)
{
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j)
    {
        // Once next is 0 the stream holds no further deltas for this list, so reading on would
        // shift every later field. With last 8, a delta of -8 gives 256 % 256 = 0 and ends the
        // reading.
        if (next != 0)
            next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

inline void skipHrd(RbspReader& reader)
{
    const unsigned count = reader.ue() + 1;
    reader.bits(4); // bit_rate_scale
    reader.bits(4); // cpb_size_scale
    // The overrun test keeps a huge count from damaged data from looping long after the bits have
    // run out.
    for (unsigned i = 0; i < count && !reader.overrun(); ++i)
    {
        reader.ue();
        reader.ue();
        reader.bit();
    }
    reader.bits(5 * 4); // four 5-bit lengths
}

/// The first SPS of an Annex B access unit.
inline SpsVui readSpsVui(const std::string& unit)
{
    SpsVui result;
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    {
        // A four-byte start code matches too, from its second zero on. The low five bits of the
        // header byte are the NAL unit type, so 0x67 and 0x27 both count as an SPS.
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (static_cast<uint8_t>(unit[i + 3]) & 0x1f) == 7)
        {
            at = i + 4;
            break;
        }
    }
    if (at == std::string::npos)
    {
        result.error = "no SPS";
        return result;
    }
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (std::size_t i = at; i < unit.size(); ++i)
    {
        const auto byte = static_cast<uint8_t>(unit[i]);
        // Turns 00 00 03 01 back into 00 00 01. This test must come before the start code test,
        // and the zero count restarts so that a following 00 00 03 is recognised as well.
        if (zeros >= 2 && byte == 3)
        {
            zeros = 0;
            continue;
        }
        if (zeros >= 2 && byte <= 1)
            break; // the next start code
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    RbspReader r(std::move(rbsp));
    result.profile = static_cast<int>(r.bits(8));
    r.bits(8); // constraint flags
    r.bits(8); // level
    r.ue();    // seq_parameter_set_id
    const int p = result.profile;
    unsigned chromaFormat = 1;
    // Only these profiles carry the chroma, bit depth and scaling fields. For others 4:2:0 is
    // implied, hence the default of 1, and reading the fields anyway would misplace all that
    // follows.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
        p == 138 || p == 139 || p == 134 || p == 135)
    {
        const unsigned chroma = r.ue();
        chromaFormat = chroma;
        if (chroma == 3)
            r.bit();
        r.ue(); // bit depth luma
        r.ue(); // bit depth chroma
        r.bit();
        if (r.bit() != 0) // seq_scaling_matrix_present_flag
        {
            // There are 8 lists, or 12 for 4:4:4; the first six are 4x4 with 16 entries, the rest
            // 8x8 with 64.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (r.bit() != 0)
                    skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue(); // log2_max_frame_num_minus4
    const unsigned pocType = r.ue();
    // Picture order count type 2 has no fields here, so it needs no branch.
    if (pocType == 0)
    {
        r.ue();
    }
    else if (pocType == 1)
    {
        r.bit();
        r.se();
        r.se();
        const unsigned cycle = r.ue();
        for (unsigned i = 0; i < cycle && !r.overrun(); ++i)
            r.se();
    }
    result.numRefFrames = static_cast<int>(r.ue());
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    const unsigned widthMbs = r.ue() + 1;
    const unsigned heightMapUnits = r.ue() + 1;
    const unsigned frameMbsOnly = r.bit();
    if (frameMbsOnly == 0)
        r.bit();
    r.bit(); // direct_8x8_inference_flag
    unsigned crop[4] = {0, 0, 0, 0};
    if (r.bit() != 0) // frame_cropping_flag
    {
        for (unsigned& side : crop)
            side = r.ue();
    }
    // Cropping is coded in chroma units, and vertically doubled when frames may be coded as
    // fields. A progressive 4:2:0 picture of 8 map units with a bottom crop of 4 is 8 * 16 - 2 * 4
    // = 120 lines high.
    const unsigned cropX = (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
    const unsigned cropY = (chromaFormat == 1 ? 2 : 1) * (2 - frameMbsOnly);
    result.width = static_cast<int>(widthMbs * 16 - cropX * (crop[0] + crop[1]));
    result.height = static_cast<int>(heightMapUnits * 16 * (2 - frameMbsOnly) - cropY * (crop[2] + crop[3]));
    result.vuiPresent = r.bit() != 0;
    if (result.vuiPresent)
    {
        // The second read happens only when the flag is set; the value 255 is followed by a 16-bit
        // width and a 16-bit height.
        if (r.bit() != 0 && r.bits(8) == 255) // aspect_ratio_info, Extended_SAR
            r.bits(32);
        if (r.bit() != 0) // overscan_info_present_flag
            r.bit();
        if (r.bit() != 0) // video_signal_type_present_flag
        {
            r.bits(4);
            if (r.bit() != 0)
                r.bits(24);
        }
        if (r.bit() != 0) // chroma_loc_info_present_flag
        {
            r.ue();
            r.ue();
        }
        if (r.bit() != 0) // timing_info_present_flag
        {
            r.bits(32);
            r.bits(32);
            r.bit();
        }
        const bool nalHrd = r.bit() != 0;
        if (nalHrd)
            skipHrd(r);
        const bool vclHrd = r.bit() != 0;
        if (vclHrd)
            skipHrd(r);
        // Present once if either HRD is there, not once for each.
        if (nalHrd || vclHrd)
            r.bit(); // low_delay_hrd_flag
        r.bit();     // pic_struct_present_flag
        result.bitstreamRestriction = r.bit() != 0;
        if (result.bitstreamRestriction)
        {
            r.bit(); // motion_vectors_over_pic_boundaries_flag
            r.ue();  // max_bytes_per_pic_denom
            r.ue();  // max_bits_per_mb_denom
            r.ue();  // log2_max_mv_length_horizontal
            r.ue();  // log2_max_mv_length_vertical
            result.maxNumReorderFrames = static_cast<int>(r.ue());
            result.maxDecFrameBuffering = static_cast<int>(r.ue());
        }
    }
    if (r.overrun())
        result.error = "SPS ends early";
    else
        result.found = true;
    return result;
}

} // namespace capture_test
