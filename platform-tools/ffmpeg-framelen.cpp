// "ffmpeg-framelen": the framing step of the bundle's ffmpeg stand-in. Reads
// an H.264 (or, with --hevc, HEVC) Annex B byte stream on standard input and
// writes it to standard output as records, one per access unit: the unit's
// length as a signed 32-bit little-endian integer, then the unit unchanged.
// Ends when its input ends (after writing the last unit); a closed output
// ends it too, and the encoder writing into it then fails on its next write.

#include "AccessUnitSplitter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool writeAll(const unsigned char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool writeRecord(const unsigned char* data, size_t size)
{
    // A unit that does not fit the length field can't be framed.
    if (size > INT32_MAX)
        return false;
    const uint32_t length = static_cast<uint32_t>(size);
    const unsigned char prefix[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 24)};
    return writeAll(prefix, sizeof prefix) && writeAll(data, size);
}

} // namespace

int main(int argc, char** argv)
{
    bool hevc = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) == "--hevc")
        {
            hevc = true;
        }
        else
        {
            const std::string usage = "usage: ffmpeg-framelen [--hevc] < annexb > records\n";
            (void)!::write(STDERR_FILENO, usage.data(), usage.size());
            return 2;
        }
    }
    kiv::AccessUnitSplitter splitter(hevc);
    std::vector<unsigned char> buffer;
    unsigned char chunk[65536];
    for (;;)
    {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (got == 0)
            break;
        buffer.insert(buffer.end(), chunk, chunk + got);
        for (size_t boundary; (boundary = splitter.scan(buffer.data(), buffer.size())) > 0;)
        {
            if (!writeRecord(buffer.data(), boundary))
                return 1;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(boundary));
            splitter.rebase(boundary);
        }
    }
    if (!buffer.empty() && !writeRecord(buffer.data(), buffer.size()))
        return 1;
    return 0;
}
