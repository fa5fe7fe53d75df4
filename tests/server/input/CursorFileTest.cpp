// Cursor files and their names: the .cur layout, the module's MD5 and the
// name stems, the two writers and the down-scaling operations.

#include "CursorFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Puts the bytes together lowest first, whatever the host's byte order: 16 00 00 00 in hex reads
// as 22. The casts come before the shifts so that a top byte of 0x80 or more does not overflow a
// signed int.
uint32_t read32(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

unsigned read16(const unsigned char* at)
{
    return static_cast<unsigned>(at[0]) | static_cast<unsigned>(at[1]) << 8;
}

// Passes width a second time as the mask's row width in pixels, so the mask rows must be packed
// without spare bytes. The returned buffer belongs to the caller and is released with free once it
// has been copied.
std::vector<unsigned char> buildFile(std::vector<unsigned char>& color, std::vector<unsigned char>& mask, int width,
                                     int height, unsigned hotX, unsigned hotY)
{
    int size = 0;
    unsigned char* buffer = kiv::getCursorBuffer(color.data(), mask.data(), width, height, width, hotX, hotY, size);
    EXPECT_NE(buffer, nullptr);
    std::vector<unsigned char> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// Eight bytes hold seven digits and the terminating zero. The array starts without any zero, so
// the string built from it relies on getMD5UrlBase writing one. The data is taken by value because
// the call wants a writable pointer.
std::string stemOf(std::string data)
{
    char out[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    EXPECT_EQ(kiv::getMD5UrlBase(&data[0], static_cast<int>(data.size()), out), 1);
    return std::string(out);
}

std::string digestHex(const std::string& data)
{
    kiv::MD5_CTX context;
    kiv::MD5Init(&context);
    std::string copy = data;
    // Fed in uneven pieces, so the block buffering is exercised too.
    std::size_t at = 0;
    // The pieces are 1, 4, 13, 40 and then 121 bytes, each cut to what is left. For the 80-byte
    // text the first four make 58, and the last 22 cross the 64-byte block boundary. Empty data
    // skips the loop and tests MD5Final alone.
    for (std::size_t piece = 1; at < copy.size(); piece = piece * 3 + 1)
    {
        const std::size_t take = std::min(piece, copy.size() - at);
        kiv::MD5Update(&context, reinterpret_cast<unsigned char*>(&copy[at]), static_cast<unsigned>(take));
        at += take;
    }
    unsigned char digest[16];
    kiv::MD5Final(digest, &context);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest)
    {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// The expected numbers depend on each other. For 24 x 24 a colour row is 96 bytes and a mask row
// 3, padded to 4; (96 + 4) * 24 gives imageBytes 2400. The 40-byte bitmap header makes
// resourceBytes 2440, and the 22 bytes before it make fileLength 2462.
struct LayoutCase
{
    int width;
    int height;
    unsigned hotX;
    unsigned hotY;
    int fileLength;
    unsigned char sizeByte;
    uint32_t resourceBytes;
    uint32_t imageBytes;
    int maskRowBytes;
};

class CursorFileLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(CursorFileLayout, HeaderSizesHotSpotAndZeroMaskFollowTheFormat)
{
    const LayoutCase c = GetParam();
    std::vector<unsigned char> color(static_cast<std::size_t>(c.width) * c.height * 4);
    for (std::size_t i = 0; i < color.size(); ++i)
        color[i] = static_cast<unsigned char>(i * 7 + 1);
    std::vector<unsigned char> mask(static_cast<std::size_t>(c.width) * c.height / 8 + 1, 0);
    const std::vector<unsigned char> file = buildFile(color, mask, c.width, c.height, c.hotX, c.hotY);
    ASSERT_EQ(static_cast<int>(file.size()), c.fileLength);
    // The file starts with a zero word, type 2 for a cursor and the number of images, 1. A 16-byte
    // directory entry follows these six bytes, which is why the image offset checked below is 22.
    EXPECT_EQ(read16(&file[0]), 0u);
    EXPECT_EQ(read16(&file[2]), 2u);
    EXPECT_EQ(read16(&file[4]), 1u);
    EXPECT_EQ(file[6], c.sizeByte);
    EXPECT_EQ(file[7], c.sizeByte);
    EXPECT_EQ(read16(&file[10]), c.hotX);
    EXPECT_EQ(read16(&file[12]), c.hotY);
    EXPECT_EQ(read32(&file[14]), c.resourceBytes);
    EXPECT_EQ(read32(&file[18]), 22u);
    EXPECT_EQ(read32(&file[22]), 40u);
    EXPECT_EQ(read32(&file[26]), static_cast<uint32_t>(c.width));
    // The bitmap header counts the colour rows and the mask rows together, so its height is twice
    // that of the cursor.
    EXPECT_EQ(read32(&file[30]), static_cast<uint32_t>(2 * c.height));
    EXPECT_EQ(read16(&file[34]), 1u);
    EXPECT_EQ(read16(&file[36]), 32u);
    EXPECT_EQ(read32(&file[42]), c.imageBytes);
    // The pixels start after the 22 directory bytes and the 40-byte bitmap header, at 62. The fill
    // pattern steps by 7, so neighbouring bytes differ and a shifted copy would show.
    EXPECT_TRUE(std::equal(color.begin(), color.end(), file.begin() + 62)) << "colour rows copied as they are";
    const std::size_t maskStart = 62 + color.size();
    EXPECT_EQ(file.size() - maskStart, static_cast<std::size_t>(c.maskRowBytes) * c.height);
    for (std::size_t i = maskStart; i < file.size(); ++i)
        ASSERT_EQ(file[i], 0) << "mask byte " << i - maskStart;
}

// The 24-pixel case needs mask padding, while 32 and 256 pixels fill whole 32-bit units. 256 does
// not fit into the one-byte size field, where the format writes it as 0.
INSTANTIATE_TEST_SUITE_P(Sizes, CursorFileLayout,
                         ::testing::Values(LayoutCase{32, 32, 5, 3, 4286, 32, 4264, 4224, 4},
                                           LayoutCase{24, 24, 0, 0, 2462, 24, 2440, 2400, 4},
                                           LayoutCase{256, 256, 255, 1, 270398, 0, 270376, 270336, 32}));

TEST(CursorFile, MaskRowsAreCopiedBitForBitAndPaddedWithZero)
{
    // 40 pixels wide: five mask bytes a row in the source, eight in the file.
    const int width = 40;
    const int height = 3;
    std::vector<unsigned char> color(static_cast<std::size_t>(width) * height * 4, 0x55);
    // Three rows of five bytes. Each row ends in a nonzero byte (0x3C, 0x55, 0x0F), so a row cut
    // short or padding put in the wrong place changes the comparison below.
    std::vector<unsigned char> mask = {0x80, 0x01, 0xFF, 0x00, 0x3C, 0x11, 0x22, 0x33,
                                       0x44, 0x55, 0xA0, 0x0A, 0x00, 0xF0, 0x0F};
    const std::vector<unsigned char> file = buildFile(color, mask, width, height, 0, 0);
    const std::size_t maskStart = 62 + color.size();
    ASSERT_EQ(file.size(), maskStart + 8 * height);
    for (int row = 0; row < height; ++row)
        for (int byte = 0; byte < 8; ++byte)
            EXPECT_EQ(file[maskStart + row * 8 + byte], byte < 5 ? mask[row * 5 + byte] : 0)
                << "row " << row << " byte " << byte;
}

TEST(CursorFile, BothWritersWriteTheBytesOfTheBuffer)
{
    tessel_test::TempDir dir;
    const int width = 20;
    const int height = 10;
    std::vector<unsigned char> color(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < color.size(); ++i)
        color[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> mask(static_cast<std::size_t>(3) * height, 0x5A);
    int size = 0;
    // The cursor is 20 pixels wide but the mask rows are 24, so the source mask has three bytes a
    // row. This covers a mask row width that differs from the cursor width.
    unsigned char* buffer = kiv::getCursorBuffer(color.data(), mask.data(), width, height, 24, 7, 9, size);
    ASSERT_NE(buffer, nullptr);
    const std::vector<unsigned char> expected(buffer, buffer + size);
    std::free(buffer);
    const std::string whole = dir.path() + "/whole.cur";
    const std::string pieces = dir.path() + "/pieces.cur";
    kiv::writeFinalCursorFileBuffer(color.data(), mask.data(), width, height, 24, 7, 9, whole.c_str());
    kiv::writeFinalCursorFile(color.data(), mask.data(), width, height, 24, 7, 9, pieces.c_str());
    for (const std::string& path : {whole, pieces})
    {
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. A file that
        // was not written reads as empty and fails the comparison.
        const std::vector<unsigned char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, expected) << path;
    }
}

TEST(CursorFileMD5, DigestsOfTheRfc1321TestSuite)
{
    // The lengths matter as well as the texts: 62 bytes leave no room in the first 64-byte block
    // for the end mark and the eight length bytes, so the padding spills into a second block.
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& entry : suite)
        EXPECT_EQ(digestHex(entry.first), entry.second) << '"' << entry.first << '"';
}

TEST(CursorFileMD5, NameStemsAreTheFirstSevenDigitsOfTheStateWords)
{
    // The stem comes from the state words as numbers, not from the digest bytes. The digest of
    // "abc" begins 90 01 50 98; read lowest byte first, that is 0x98500190, and its first seven
    // digits are 9850019.
    EXPECT_EQ(stemOf("abc"), "9850019");
    EXPECT_EQ(stemOf(""), "d98c1dd");
    // A fully transparent 32 x 32 capture: the integer 32, then 4096 zero bytes.
    std::string transparent(4 + 4096, '\0');
    // Writes the integer 32 lowest byte first; its other three bytes are already zero. The 4096
    // bytes after it are 32 * 32 pixels of four bytes.
    transparent[0] = 32;
    EXPECT_EQ(stemOf(transparent), "f480962");
    // Its first state word is 0xd1e0fb (six digits): the stem goes on with
    // the first digit of the second word.
    EXPECT_EQ(stemOf("cursor87"), "d1e0fb2");
}

TEST(CursorFileMD5, NullDataLeavesTheOutputUntouched)
{
    // With null data the length of 10 must be ignored, and the call reports 0 without writing even
    // a terminator, so a caller keeps the name it had.
    char out[8] = {'k', 'e', 'p', 't', '\0', 0, 0, 0};
    EXPECT_EQ(kiv::getMD5UrlBase(nullptr, 10, out), 0);
    EXPECT_STREQ(out, "kept");
}

TEST(CursorFileScaling, NearestNeighbourPicksSourcePixelsAndScalesTheHotSpot)
{
    // 4 x 4 source, pixel value = its index; odd pixels transparent.
    std::vector<unsigned char> src(4 * 4 * 4);
    for (int i = 0; i < 16; ++i)
    {
        src[i * 4] = static_cast<unsigned char>(i);
        // Alpha is 0 in column 2, that is for pixels 2, 6, 10 and 14, and 200 elsewhere. Halving
        // the size picks columns 0 and 2, so each result row gets one opaque and one transparent
        // pixel.
        src[i * 4 + 3] = (i % 4 == 2) ? 0 : 200;
    }
    std::vector<unsigned char> dst(2 * 2 * 4, 0xEE);
    // All bits start set, so the transparent pixels pass only if the scaler clears their bits.
    std::vector<unsigned char> mask(1, 0xFF);
    unsigned hotX = 3;
    unsigned hotY = 2;
    kiv::scaleDownNearestNeighbor(src.data(), 4, 4, 4, dst.data(), mask.data(), 2, 2, hotX, hotY);
    // Result pixel (x, y) is source pixel (2x, 2y), which gives the indexes 0, 2, 8 and 10.
    // Nothing is blended.
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[4], 2);
    EXPECT_EQ(dst[8], 8);
    EXPECT_EQ(dst[12], 10);
    // Bits from the lowest: pixel 0 opaque, 1 transparent, 2 opaque, 3 transparent.
    EXPECT_EQ(mask[0] & 0x0F, 0x05);
    // The hot spot shrinks with the picture and loses its fraction: 3 * 2 / 4 is 1.5 and becomes
    // 1, while 2 * 2 / 4 is exactly 1.
    EXPECT_EQ(hotX, 1u);
    EXPECT_EQ(hotY, 1u);
}

TEST(CursorFileScaling, LinearBlendsNeighboursAndSnapsFaintAndStrongAlpha)
{
    struct Case
    {
        unsigned char alphaA;
        unsigned char alphaB;
        unsigned char alpha;
        bool masked;
    };
    // The blended alpha is the mean of the pair. 100 and 200 give 150, which is kept; 40 and 40
    // stay at 40 and drop to 0; 150 and 200 give 175, which rises to 255. The mask bit is set
    // where the final alpha is not 0.
    const Case cases[] = {{100, 200, 150, true}, {40, 40, 0, false}, {150, 200, 255, true}, {0, 0, 0, false}};
    for (const Case& c : cases)
    {
        // Three pixels in a row scaled to two: the second lies half-way
        // between source pixels 1 and 2.
        std::vector<unsigned char> src = {10, 0, 0, 0, 20, 0, 0, c.alphaA, 40, 0, 0, c.alphaB};
        std::vector<unsigned char> dst(8, 0);
        std::vector<unsigned char> mask(1, 0);
        unsigned hotX = 2;
        unsigned hotY = 0;
        kiv::scaleDownLinear(src.data(), 3, 1, 3, dst.data(), mask.data(), 2, 1, hotX, hotY);
        // Result pixel 1 lies at source position 1 * 3 / 2 = 1.5. The colour does not depend on
        // alpha: the mean stays 30 for 100 against 200, and even where the pixel ends up fully
        // transparent.
        EXPECT_EQ(dst[4], 30) << "blue half-way between 20 and 40";
        EXPECT_EQ(dst[7], c.alpha) << int(c.alphaA) << "/" << int(c.alphaB);
        // Mask bits count from the lowest, so 0x02 belongs to the second pixel, the blended one.
        EXPECT_EQ((mask[0] & 0x02) != 0, c.masked);
        EXPECT_EQ(hotX, 1u);
    }
}

} // namespace
