/*
 * Builds .cur files from 32-bit pixels and a one-bit mask, derives short names from an MD5 digest,
 * and shrinks cursor pictures. Both file writers go through cursorSizes, writeHeader and
 * copyMaskRow, so they agree on the layout: one assembles the file in memory with getCursorBuffer,
 * the other streams it in pieces. The digest keeps its whole state in the caller's MD5_CTX and
 * needs MD5Init, then MD5Update as often as wanted, then MD5Final. The scalers fill buffers that
 * the caller provides and change the hot spot in place.
 */
#include "CursorFile.h"

#include "KivFileAccess.h"
#include "KivLogger.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv {

namespace {

// MD5 padding is a single 1 bit followed by zeros. MD5Final takes between 1 and 64 bytes of it, so
// 64 are enough.
unsigned char PADDING[64] = {0x80};

// 6 bytes of directory header, 16 of directory entry and 40 of bitmap header; the image data
// therefore starts at 6 + 16 = 22.
constexpr int kHeaderBytes = 62;
constexpr int kInfoHeaderBytes = 40;
constexpr int kImageOffset = 22;

// n must lie between 1 and 31, as a shift by 32 is undefined; the values in kShift do.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}
inline uint32_t fF(uint32_t x, uint32_t y, uint32_t z)
{
    return (x & y) | (~x & z);
}
inline uint32_t fG(uint32_t x, uint32_t y, uint32_t z)
{
    return (x & z) | (y & ~z);
}
inline uint32_t fH(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
inline uint32_t fI(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}

constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Writes the low byte first whatever the host's byte order, and drops anything above 16 bits.
void put16(unsigned char* at, unsigned value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

/// Sizes of one file: colour bytes, AND-mask row bytes, AND-mask bytes.
struct CursorSizes
{
    int color;
    int maskRow;
    int mask;
    int file() const { return kHeaderBytes + color + mask; }
};

CursorSizes cursorSizes(int width, int height)
{
    // Mask rows are padded to whole 32-bit units: width 32 gives 4 bytes, width 33 gives 8. A 32 x
    // 32 cursor has 4096 colour and 128 mask bytes, so its file is 62 + 4096 + 128 = 4286 bytes.
    const int maskRow = 4 * ((width + 31) / 32);
    return CursorSizes{width * height * 4, maskRow, maskRow * height};
}

/// The 62 header bytes: directory header, its one entry, the bitmap header.
void writeHeader(unsigned char* out, int width, int height, unsigned hotX, unsigned hotY, const CursorSizes& sizes)
{
    // Fields not written below, such as the reserved ones and the compression, rely on being zero.
    std::memset(out, 0, kHeaderBytes);
    // Type 2 marks a cursor rather than an icon; the next field is the number of images.
    put16(out + 2, 2);
    put16(out + 4, 1);
    // The size fields are one byte each, and the format reads 0 as 256, which is what 256 % 256
    // stores.
    out[6] = static_cast<unsigned char>(width % 256);
    out[7] = static_cast<unsigned char>(height % 256);
    // In a cursor's directory entry these two fields carry the hot spot.
    put16(out + 10, hotX & 0xFFFF);
    put16(out + 12, hotY & 0xFFFF);
    put32(out + 14, static_cast<uint32_t>(kInfoHeaderBytes + sizes.color + sizes.mask));
    put32(out + 18, kImageOffset);
    put32(out + 22, kInfoHeaderBytes);
    put32(out + 26, static_cast<uint32_t>(width));
    // The bitmap height covers the picture and the AND mask stacked together, so a cursor 32 high
    // stores 64.
    put32(out + 30, static_cast<uint32_t>(2 * height));
    put16(out + 34, 1);
    put16(out + 36, 32);
    put32(out + 42, static_cast<uint32_t>(sizes.color + sizes.mask));
}

/// One AND-mask row of the file from the source mask row (same bit order).
void copyMaskRow(const unsigned char* mask, int maskStride, int row, unsigned char* out, int rowBytes)
{
    // Clearing first makes a null mask an all-zero row and fills the tail when the source row is
    // shorter.
    std::memset(out, 0, static_cast<std::size_t>(rowBytes));
    if (mask == nullptr)
        return;
    // The stride is in bits: 48 gives 6 source bytes, and a file row of 8 bytes keeps two zeros at
    // its end. Taking the smaller length keeps a wider source from overrunning the row.
    const int sourceBytes = maskStride / 8;
    const int copied = sourceBytes < rowBytes ? sourceBytes : rowBytes;
    if (copied > 0)
        std::memcpy(out, mask + static_cast<std::size_t>(row) * static_cast<std::size_t>(sourceBytes),
                    static_cast<std::size_t>(copied));
}

void setMaskBit(unsigned char* mask, long index, bool set)
{
    // Index 10 is bit 2 of byte 1. Bits are cleared as well as set, so the caller need not zero
    // the mask first.
    const unsigned char bit = static_cast<unsigned char>(1u << (index % 8));
    if (set)
        mask[index / 8] |= bit;
    else
        mask[index / 8] &= static_cast<unsigned char>(~bit);
}

} // namespace

// ---------------------------------------------------------------- MD5

void MD5Init(MD5_CTX* context)
{
    // The buffer is left unset, because a count of zero already says that it holds nothing.
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Transform(unsigned int state[4], unsigned char block[64])
{
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (int i = 0; i < 64; ++i)
    {
        uint32_t mixed = 0;
        int index = 0;
        // Each round of 16 steps reads every word once in its own order; step 17, for example,
        // takes word (5 * 17 + 1) % 16 = 6.
        switch (i / 16)
        {
        case 0:
            mixed = fF(b, c, d);
            index = i;
            break;
        case 1:
            mixed = fG(b, c, d);
            index = (5 * i + 1) % 16;
            break;
        case 2:
            mixed = fH(b, c, d);
            index = (3 * i + 5) % 16;
            break;
        default:
            mixed = fI(b, c, d);
            index = (7 * i) % 16;
            break;
        }
        // Only one register gets a new value in a step; the others move along one place.
        const uint32_t next = b + rotl(a + mixed + kSine[i] + words[index], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Update(MD5_CTX* context, unsigned char* input, unsigned int length)
{
    // The count is in bits, so this is the number of bytes waiting in the buffer: after 70 bytes
    // it is 560 / 8 = 70, and 70 & 63 = 6.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    const uint32_t bits = static_cast<uint32_t>(length) << 3;
    context->count[0] += bits;
    // A sum smaller than what was added means the low word wrapped. The three bits that the shift
    // by 3 pushes out of length reach the high word through the shift by 29.
    if (context->count[0] < bits)
        ++context->count[1];
    context->count[1] += static_cast<uint32_t>(length) >> 29;
    const unsigned int partLength = 64 - index;
    unsigned int i = 0;
    // A full buffer is processed first, then whole blocks straight from the input. With 6 bytes
    // waiting and 200 new ones, 58 fill the buffer, blocks start at 58 and 122, and the last 14
    // bytes stay for the next call.
    if (length >= partLength)
    {
        std::memcpy(&context->buffer[index], input, partLength);
        MD5Transform(context->state, context->buffer);
        for (i = partLength; i + 63 < length; i += 64)
            MD5Transform(context->state, &input[i]);
        index = 0;
    }
    if (length > i)
        std::memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    unsigned char bits[8];
    // The bit count has to be saved before padding, since MD5Update counts the padding too.
    put32(bits, context->count[0]);
    put32(bits + 4, context->count[1]);
    const unsigned int index = (context->count[0] >> 3) & 0x3F;
    // Pads to 8 bytes short of a block so that the count completes it: 3 waiting bytes need 53,
    // while 60 need another 60, ending at 120 in a second block.
    const unsigned int padLength = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, PADDING, padLength);
    MD5Update(context, bits, 8);
    for (int i = 0; i < 4; ++i)
        put32(digest + 4 * i, context->state[i]);
    // The context is wiped, so it needs MD5Init before it is used again.
    std::memset(context, 0, sizeof(*context));
}

int getMD5UrlBase(char* data, int length, char* out)
{
    if (data == nullptr)
        return 0;
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<unsigned char*>(data), static_cast<unsigned int>(length));
    unsigned char digest[16];
    MD5Final(digest, &context);
    uint32_t words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = static_cast<uint32_t>(digest[4 * i]) | static_cast<uint32_t>(digest[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(digest[4 * i + 2]) << 16 | static_cast<uint32_t>(digest[4 * i + 3]) << 24;
    // The size of 8 cuts the text to seven digits and the terminator. Words 0xabc and 0x12345678
    // would give "abc1234"; a first word of seven or more digits fills the name alone.
    std::snprintf(out, 8, "%x%x%x%x", words[0], words[1], words[2], words[3]);
    return 1;
}

// ---------------------------------------------------------------- .cur files

unsigned char* getCursorBuffer(unsigned char* color, unsigned char* mask, int width, int height, int maskStride,
                               unsigned hotX, unsigned hotY, int& size)
{
    const CursorSizes sizes = cursorSizes(width, height);
    size = sizes.file();
    auto* buffer = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size), 1));
    if (buffer == nullptr)
        return nullptr;
    writeHeader(buffer, width, height, hotX, hotY, sizes);
    // The colour rows are taken as packed, width * 4 bytes each; only the mask has a stride.
    std::memcpy(buffer + kHeaderBytes, color, static_cast<std::size_t>(sizes.color));
    unsigned char* maskOut = buffer + kHeaderBytes + sizes.color;
    for (int row = 0; row < height; ++row)
        copyMaskRow(mask, maskStride, row, maskOut + static_cast<std::size_t>(row) * sizes.maskRow, sizes.maskRow);
    return buffer;
}

void writeFinalCursorFileBuffer(unsigned char* color, unsigned char* mask, int width, int height, int maskStride,
                                unsigned hotX, unsigned hotY, const char* path)
{
    int size = 0;
    unsigned char* buffer = getCursorBuffer(color, mask, width, height, maskStride, hotX, hotY, size);
    if (buffer == nullptr)
    {
        KivLogger::critical("Can't create local cursor buffer.");
        return;
    }
    FILE* file = kivOpenFile(path, OPEN_WRITE, true, false, false);
    if (file != nullptr)
    {
        std::fwrite(buffer, 1, static_cast<std::size_t>(size), file);
        std::fclose(file);
    }
    // Freed whether or not the file could be opened; a failed open is not reported to the caller.
    std::free(buffer);
}

void writeFinalCursorFile(unsigned char* color, unsigned char* mask, int width, int height, int maskStride,
                          unsigned hotX, unsigned hotY, const char* path)
{
    FILE* file = kivOpenFile(path, OPEN_WRITE, true, false, false);
    if (file == nullptr)
        return;
    const CursorSizes sizes = cursorSizes(width, height);
    unsigned char header[kHeaderBytes];
    writeHeader(header, width, height, hotX, hotY, sizes);
    std::fwrite(header, 1, 6, file);
    std::fwrite(header + 6, 1, 16, file);
    std::fwrite(header + 22, 1, kInfoHeaderBytes, file);
    std::fwrite(color, 1, static_cast<std::size_t>(sizes.color), file);
    // One row buffer serves all rows, as copyMaskRow clears it each time.
    std::vector<unsigned char> row(static_cast<std::size_t>(sizes.maskRow));
    for (int y = 0; y < height; ++y)
    {
        copyMaskRow(mask, maskStride, y, row.data(), sizes.maskRow);
        std::fwrite(row.data(), 1, row.size(), file);
    }
    std::fclose(file);
}

// ---------------------------------------------------------------- down-scaling

void scaleDownNearestNeighbor(unsigned char* src, int srcWidth, int srcHeight, int srcStride, unsigned char* dst,
                              unsigned char* dstMask, int dstWidth, int dstHeight, unsigned& hotX, unsigned& hotY)
{
    // Source pixels per target pixel; the target sizes must not be zero. From 32 to 12 the ratio
    // is about 2.67, so the last column, 11, reads source column 29.
    const double rx = static_cast<double>(srcWidth) / dstWidth;
    const double ry = static_cast<double>(srcHeight) / dstHeight;
    long index = 0;
    for (int y = 0; y < dstHeight; ++y)
    {
        const int sy = static_cast<int>(y * ry);
        for (int x = 0; x < dstWidth; ++x, ++index)
        {
            const int sx = static_cast<int>(x * rx);
            // srcStride counts pixels, not bytes: the factor 4 is applied after the column is
            // added.
            const unsigned char* in = src + (static_cast<std::size_t>(sy) * srcStride + sx) * 4;
            unsigned char* out = dst + static_cast<std::size_t>(index) * 4;
            std::memcpy(out, in, 4);
            setMaskBit(dstMask, index, out[3] != 0);
        }
    }
    // The hot spot is rounded down; at a ratio of 1.5, position 10 becomes 6.
    hotX = static_cast<unsigned>(hotX / rx);
    hotY = static_cast<unsigned>(hotY / ry);
}

void scaleDownLinear(unsigned char* src, int srcWidth, int srcHeight, int srcStride, unsigned char* dst,
                     unsigned char* dstMask, int dstWidth, int dstHeight, unsigned& hotX, unsigned& hotY)
{
    const double rx = static_cast<double>(srcWidth) / dstWidth;
    const double ry = static_cast<double>(srcHeight) / dstHeight;
    auto pixel = [&](int column, int row) { return src + (static_cast<std::size_t>(row) * srcStride + column) * 4; };
    long index = 0;
    for (int y = 0; y < dstHeight; ++y)
    {
        const double fy = y * ry;
        const int y0 = static_cast<int>(fy);
        // At the last row the lower neighbour is the row itself, which keeps the read inside the
        // picture; x1 does the same for columns.
        const int y1 = y0 + 1 < srcHeight ? y0 + 1 : y0;
        const double wy = fy - y0;
        for (int x = 0; x < dstWidth; ++x, ++index)
        {
            const double fx = x * rx;
            const int x0 = static_cast<int>(fx);
            const int x1 = x0 + 1 < srcWidth ? x0 + 1 : x0;
            const double wx = fx - x0;
            unsigned char* out = dst + static_cast<std::size_t>(index) * 4;
            for (int channel = 0; channel < 4; ++channel)
            {
                // The four weights add up to 1, so the result stays within a byte. At a ratio of
                // 1.5, target column 1 lies at 1.5 and mixes source columns 1 and 2 half and half.
                const double value = pixel(x0, y0)[channel] * (1 - wx) * (1 - wy) +
                                     pixel(x1, y0)[channel] * wx * (1 - wy) + pixel(x0, y1)[channel] * (1 - wx) * wy +
                                     pixel(x1, y1)[channel] * wx * wy;
                out[channel] = static_cast<unsigned char>(value);
            }
            if (out[3] <= 41)
                out[3] = 0;
            else if (out[3] > 159)
                out[3] = 255;
            // Set after the alpha has been adjusted, so a pixel with alpha 41 gets a clear bit and
            // one with 42 a set bit.
            setMaskBit(dstMask, index, out[3] != 0);
        }
    }
    hotX = static_cast<unsigned>(hotX / rx);
    hotY = static_cast<unsigned>(hotY / ry);
}

} // namespace kiv
