// The H.264 / HEVC access-unit splitter on an encoder's byte stream: the
// first byte picks the codec and how many bytes each read appends; the rest
// is the stream. The frames found must not depend on the read size: the
// stream is split once a byte at a time and once in the chosen pieces, and
// the two lists of frame lengths must agree.

#include "AccessUnitSplitter.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

/// Frame lengths in stream order, as the encoder reader takes them.
std::vector<std::size_t> split(const uint8_t* data, std::size_t size, bool hevc, std::size_t piece)
{
    kiv::AccessUnitSplitter splitter(hevc);
    std::vector<unsigned char> buffer;
    std::vector<std::size_t> frames;
    std::size_t pos = 0;
    while (pos < size)
    {
        const std::size_t take = piece < size - pos ? piece : size - pos;
        buffer.insert(buffer.end(), data + pos, data + pos + take);
        pos += take;
        for (;;)
        {
            const std::size_t boundary = splitter.scan(buffer.data(), buffer.size());
            if (boundary == 0)
                break;
            if (boundary > buffer.size())
            {
                std::fprintf(stderr, "boundary %zu beyond the %zu bytes scanned\n", boundary, buffer.size());
                std::abort();
            }
            frames.push_back(boundary);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(boundary));
            splitter.rebase(boundary);
        }
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool hevc = (data[0] & 0x80) != 0;
    const std::size_t piece = 1 + (data[0] & 0x7f);
    const std::vector<std::size_t> single = split(data + 1, size - 1, hevc, 1);
    const std::vector<std::size_t> pieces = split(data + 1, size - 1, hevc, piece);
    if (single != pieces)
    {
        std::fprintf(stderr, "%zu frames a byte at a time, %zu in pieces of %zu\n", single.size(), pieces.size(),
                     piece);
        std::abort();
    }
    return 0;
}
