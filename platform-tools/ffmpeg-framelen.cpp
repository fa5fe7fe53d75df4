// "ffmpeg-framelen": the framing step of the bundle's ffmpeg stand-in. Writes
// to standard output one record per access unit: the unit's length as a
// signed 32-bit little-endian integer, then the unit in Annex B.
//
// With --flv it reads ffmpeg's FLV output ("-f flv -flush_packets 1") of an
// H.264 stream: every video tag holds one whole packet, so each record goes
// out as soon as ffmpeg has written its packet. The tag's length-prefixed NAL
// units get start codes, and every unit with an IDR slice gets the sequence
// and picture parameter sets of the stream's header in front (unless it
// carries its own), as the Annex B stream of "-f h264" would have them.
//
// Otherwise it reads an H.264 (or, with --hevc, HEVC) Annex B byte stream and
// splits it with the access unit splitter; a unit's end is then known only
// when the next unit begins, so every record waits for the next picture.
//
// Ends when its input ends (after writing the last unit); a closed output
// ends it too, and the encoder writing into it then fails on its next write.

#include "AccessUnitSplitter.h"

#include <algorithm>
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

/// Reads standard input in chunks into buffer; false at end of input or on
/// an error (error then tells which).
bool readMore(std::vector<unsigned char>& buffer, bool& error)
{
    unsigned char chunk[65536];
    for (;;)
    {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        error = got < 0;
        if (got <= 0)
            return false;
        buffer.insert(buffer.end(), chunk, chunk + got);
        return true;
    }
}

uint32_t bigEndian(const unsigned char* data, size_t bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = (value << 8) | data[i];
    return value;
}

constexpr unsigned char START_CODE[4] = {0, 0, 0, 1};

/// H.264 in FLV video tags: the parameter sets of the stream's header and
/// the conversion of each coded packet to one Annex B access unit.
class FlvH264Units
{
public:
    /// One video tag's data; false when the output failed.
    bool tag(const unsigned char* data, size_t size)
    {
        // Frame type and codec (7: AVC), packet type, composition time.
        if (size < 5 || (data[0] & 0x0F) != 7)
            return true;
        if (data[1] == 0)
        {
            header(data + 5, size - 5);
            return true;
        }
        if (data[1] != 1)
            return true;
        m_unit.clear();
        bool hasKeySlice = false;
        bool hasParameterSets = false;
        for (size_t at = 5; at + m_lengthSize <= size;)
        {
            const size_t length = bigEndian(data + at, m_lengthSize);
            at += m_lengthSize;
            if (length == 0 || length > size - at)
                break;
            const int type = data[at] & 0x1F;
            hasKeySlice = hasKeySlice || type == 5;
            hasParameterSets = hasParameterSets || type == 7;
            m_unit.insert(m_unit.end(), START_CODE, START_CODE + sizeof START_CODE);
            m_unit.insert(m_unit.end(), data + at, data + at + length);
            at += length;
        }
        if (m_unit.empty())
            return true;
        if (hasKeySlice && !hasParameterSets)
            m_unit.insert(m_unit.begin(), m_parameterSets.begin(), m_parameterSets.end());
        return writeRecord(m_unit.data(), m_unit.size());
    }

private:
    /// AVCDecoderConfigurationRecord: the NAL length size, then the SPS and PPS.
    void header(const unsigned char* record, size_t size)
    {
        if (size < 6)
            return;
        m_lengthSize = (record[4] & 3) + 1;
        m_parameterSets.clear();
        size_t at = 5;
        for (const unsigned char countMask : {0x1F, 0xFF})
        {
            if (at >= size)
                return;
            const unsigned count = record[at] & countMask;
            ++at;
            for (unsigned i = 0; i < count && at + 2 <= size; ++i)
            {
                const size_t length = bigEndian(record + at, 2);
                at += 2;
                if (length > size - at)
                    return;
                m_parameterSets.insert(m_parameterSets.end(), START_CODE, START_CODE + sizeof START_CODE);
                m_parameterSets.insert(m_parameterSets.end(), record + at, record + at + length);
                at += length;
            }
        }
    }

    size_t m_lengthSize = 4;
    std::vector<unsigned char> m_parameterSets;
    std::vector<unsigned char> m_unit;
};

/// FLV on standard input: each video tag out as soon as it is complete.
int frameFlv()
{
    constexpr size_t FILE_HEADER = 9;
    constexpr size_t TAG_HEADER = 11;
    constexpr size_t PREVIOUS_TAG_SIZE = 4;
    FlvH264Units units;
    std::vector<unsigned char> buffer;
    size_t skip = 0;
    bool headerDone = false;
    bool error = false;
    for (;;)
    {
        size_t at = 0;
        for (;;)
        {
            const size_t available = buffer.size() - at;
            if (skip > 0)
            {
                const size_t skipped = std::min(skip, available);
                at += skipped;
                skip -= skipped;
                if (skip > 0)
                    break;
                continue;
            }
            if (!headerDone)
            {
                if (available < FILE_HEADER)
                    break;
                if (std::memcmp(buffer.data() + at, "FLV", 3) != 0)
                {
                    static const char refused[] = "ffmpeg-framelen: the input is not FLV\n";
                    (void)!::write(STDERR_FILENO, refused, sizeof refused - 1);
                    return 1;
                }
                // The header's own size, then the size of the (absent) tag before the first.
                skip = bigEndian(buffer.data() + at + 5, 4) + PREVIOUS_TAG_SIZE;
                headerDone = true;
                continue;
            }
            if (available < TAG_HEADER)
                break;
            const unsigned char* tag = buffer.data() + at;
            const size_t dataSize = bigEndian(tag + 1, 3);
            if (available < TAG_HEADER + dataSize)
                break;
            // Type 9 is video; audio and script data are passed over.
            if ((tag[0] & 0x1F) == 9 && !units.tag(tag + TAG_HEADER, dataSize))
                return 1;
            at += TAG_HEADER + dataSize;
            skip = PREVIOUS_TAG_SIZE;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        if (!readMore(buffer, error))
            return error ? 1 : 0;
    }
}

/// An Annex B byte stream on standard input, split into access units.
int frameAnnexB(bool hevc)
{
    kiv::AccessUnitSplitter splitter(hevc);
    std::vector<unsigned char> buffer;
    bool error = false;
    while (readMore(buffer, error))
    {
        for (size_t boundary; (boundary = splitter.scan(buffer.data(), buffer.size())) > 0;)
        {
            if (!writeRecord(buffer.data(), boundary))
                return 1;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(boundary));
            splitter.rebase(boundary);
        }
    }
    if (error)
        return 1;
    if (!buffer.empty() && !writeRecord(buffer.data(), buffer.size()))
        return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool hevc = false;
    bool flv = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--hevc")
        {
            hevc = true;
        }
        else if (option == "--flv")
        {
            flv = true;
        }
        else
        {
            const std::string usage = "usage: ffmpeg-framelen [--hevc | --flv] < stream > records\n";
            (void)!::write(STDERR_FILENO, usage.data(), usage.size());
            return 2;
        }
    }
    if (flv && hevc)
    {
        static const char refused[] = "ffmpeg-framelen: FLV carries H.264 only\n";
        (void)!::write(STDERR_FILENO, refused, sizeof refused - 1);
        return 2;
    }
    return flv ? frameFlv() : frameAnnexB(hevc);
}
