// Splitting an Annex B byte stream into access units by NAL unit type.

#include "AccessUnitSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks where the splitter cuts H.264 and HEVC byte streams, using made-up NAL units of known
// size. nal and join build a stream, split grows a buffer and cuts it whenever the splitter
// reports a boundary, and the tests compare the cut sizes and the uncut rest. A picture is
// complete only once the beginning of the next one has been seen, so the last picture of a stream
// stays pending. The splitter keeps state between scans: a cut must be followed by rebase, a new
// stream by reset.
typedef std::vector<unsigned char> Bytes;

// Feeds the stream one byte at a time, as the reader does, and returns the
// sizes of the complete access units; the rest stays pending.
std::vector<size_t> split(const Bytes& stream, bool hevc, size_t& pending)
{
    kiv::AccessUnitSplitter splitter(hevc);
    std::vector<size_t> sizes;
    Bytes buffer;
    for (unsigned char byte : stream)
    {
        buffer.push_back(byte);
        // The whole buffer is passed again after each byte. A result of 0 means no complete access
        // unit yet; any other value is the number of bytes in front of the next picture.
        const size_t boundary = splitter.scan(buffer.data(), buffer.size());
        if (boundary > 0)
        {
            sizes.push_back(boundary);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(boundary));
            // The next scan sees a buffer that begins after the cut, so the splitter has to be
            // told by how many bytes its contents moved. The bytes of the next unit that revealed
            // the boundary are still in the buffer.
            splitter.rebase(boundary);
        }
    }
    pending = buffer.size();
    return sizes;
}

// A NAL unit with a four-byte start code, the header bytes given and some payload.
Bytes nal(std::initializer_list<unsigned char> header, size_t payload = 5, bool shortCode = false)
{
    Bytes out = shortCode ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    out.insert(out.end(), header);
    // The payload counts up from 0x55 and holds no zero byte at the lengths used here, so it
    // cannot form a start code by accident.
    for (size_t i = 0; i < payload; ++i)
        out.push_back(static_cast<unsigned char>(0x55 + i));
    return out;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Case
{
    std::string name;
    bool hevc;
    Bytes stream;
    std::vector<size_t> sizes;
    size_t pending;
};

} // namespace

TEST(AccessUnitSplitterTest, SplitsAtTheFirstUnitOfEachPicture)
{
    const Bytes sps = nal({0x67, 0x42});
    const Bytes spsHigh = nal({0x67, 0x64});
    const Bytes spsHigh444 = nal({0x67, 0xf4});
    const Bytes pps = nal({0x68, 0xce});
    const Bytes sei = nal({0x06, 0x05});
    const Bytes idr = nal({0x65, 0x88}, 20);
    // The byte after the type starts with the slice's first macroblock as an Exp-Golomb code: 0x88
    // begins with bit 1, which is 0, a new picture; 0x40 begins with 010, which is 1, a further
    // slice.
    const Bytes idrSecondSlice = nal({0x65, 0x40}, 20); // first_mb_in_slice 1
    const Bytes p = nal({0x41, 0x9a}, 10);
    const Bytes pSecondSlice = nal({0x41, 0x40}, 10);
    const Bytes b = nal({0x01, 0x9e}, 7); // non-reference B slice
    const Bytes aud = nal({0x09, 0xf0}, 0);
    const Bytes p3 = nal({0x41, 0x9a}, 10, true);

    const size_t keyBaseline = sps.size() + pps.size() + sei.size() + idr.size();
    const size_t keyHigh = spsHigh.size() + pps.size() + idr.size();
    // The start code counts towards the unit it opens. With the default payload a parameter set
    // takes 4 + 2 + 5 = 11 bytes and the IDR slice 4 + 2 + 20 = 26, so sps, pps and idr make 48.
    // In the HEVC case the top bit of the third byte marks a first slice: 0xd0 has it and 0x40
    // does not, so those two slices form one picture of 32 bytes and the last 16 stay pending.
    const std::vector<Case> cases = {
        {"baseline key frame then P frames",
         false,
         join({sps, pps, sei, idr, p, p, sps}),
         {keyBaseline, p.size(), p.size()},
         sps.size()},
        {"high profile key frame after a P frame",
         false,
         join({spsHigh, pps, idr, p, spsHigh, pps, idr, p}),
         {keyHigh, p.size(), keyHigh},
         p.size()},
        {"4:4:4 key frames",
         false,
         join({spsHigh444, pps, idr, spsHigh444, pps, idr, p}),
         {spsHigh444.size() + pps.size() + idr.size(), spsHigh444.size() + pps.size() + idr.size()},
         p.size()},
        {"slices of one picture stay together",
         false,
         join({sps, pps, idr, idrSecondSlice, p, pSecondSlice, p}),
         {sps.size() + pps.size() + idr.size() + idrSecondSlice.size(), p.size() + pSecondSlice.size()},
         p.size()},
        {"B frames split like P frames",
         false,
         join({sps, pps, idr, p, b, b, p}),
         {sps.size() + pps.size() + idr.size(), p.size(), b.size(), b.size()},
         p.size()},
        {"access unit delimiters open pictures",
         false,
         join({aud, sps, pps, idr, aud, p, aud, p}),
         {aud.size() + sps.size() + pps.size() + idr.size(), aud.size() + p.size()},
         aud.size() + p.size()},
        {"SEI after a slice opens the next picture",
         false,
         join({sps, pps, idr, sei, p, p}),
         {sps.size() + pps.size() + idr.size(), sei.size() + p.size()},
         p.size()},
        {"three-byte start codes",
         false,
         join({sps, pps, idr, p3, p3}),
         {sps.size() + pps.size() + idr.size(), p3.size()},
         p3.size()},
        {"nothing complete before the second picture", false, join({sps, pps, idr}), {}, keyBaseline - sei.size()},
        {"HEVC pictures",
         true,
         join({nal({0x40, 0x01, 0x0c}), nal({0x42, 0x01, 0x01}), nal({0x44, 0x01, 0xc1}), nal({0x26, 0x01, 0xaf}, 20),
               nal({0x02, 0x01, 0xd0}, 9), nal({0x02, 0x01, 0x40}, 9), nal({0x02, 0x01, 0xd0}, 9)}),
         {4 * 4 + 3 * 3 + 5 * 3 + 23, 2 * (4 + 3 + 9)},
         4 + 3 + 9},
    };
    for (const Case& c : cases)
    {
        size_t pending = 0;
        EXPECT_EQ(c.sizes, split(c.stream, c.hevc, pending)) << c.name;
        // pending is filled by the split call in the check before, so the two checks must stay in
        // this order.
        EXPECT_EQ(c.pending, pending) << c.name;
    }
}

TEST(AccessUnitSplitterTest, ResetStartsAFreshStream)
{
    const Bytes sps = nal({0x67, 0x42});
    const Bytes idr = nal({0x65, 0x88}, 8);
    const Bytes p = nal({0x41, 0x9a}, 8);
    kiv::AccessUnitSplitter splitter(false);
    Bytes buffer = join({sps, idr, p});
    // The whole stream is scanned in one call here, and the result is the first boundary: 11 + 14
    // = 25.
    EXPECT_EQ(sps.size() + idr.size(), splitter.scan(buffer.data(), buffer.size()));
    splitter.reset(false);
    // After a reset the first picture of the new stream is not cut off as a
    // continuation of the old one.
    Bytes fresh = join({p, p});
    EXPECT_EQ(p.size(), splitter.scan(fresh.data(), fresh.size()));
}
