#pragma once
// Cursor image files in the Windows .cur layout (one 32-bit image with alpha
// and its one-bit AND mask) and their names, an MD5 digest of the pixels.

#include <cstdint>

namespace kiv {

/// The module's own MD5 context (RFC 1321): state words, the bit count (low
/// word first) and the block buffer.
struct MD5_CTX
{
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, unsigned char* input, unsigned int length);
void MD5Final(unsigned char digest[16], MD5_CTX* context);
void MD5Transform(unsigned int state[4], unsigned char block[64]);

/// Writes the name stem of the bytes (at most seven lower-case hex digits of
/// the digest's state words printed without leading zeros) into out, which
/// has room for 8 bytes; 1, or 0 with out untouched when data is null.
int getMD5UrlBase(char* data, int length, char* out);

/// A new zero-initialised buffer (released with free) holding the whole
/// .cur file of a bottom-row-first B,G,R,A picture and its mask (rows
/// maskStride / 8 bytes apart); size receives the file length, also when
/// the buffer cannot be allocated (then null).
unsigned char* getCursorBuffer(unsigned char* color, unsigned char* mask, int width, int height, int maskStride,
                               unsigned hotX, unsigned hotY, int& size);
/// Builds the file and writes it to path in one write.
void writeFinalCursorFileBuffer(unsigned char* color, unsigned char* mask, int width, int height, int maskStride,
                                unsigned hotX, unsigned hotY, const char* path);
/// Writes the same bytes to path piece by piece, without a whole-file buffer.
void writeFinalCursorFile(unsigned char* color, unsigned char* mask, int width, int height, int maskStride,
                          unsigned hotX, unsigned hotY, const char* path);

/// Nearest-neighbour down-scaling into dst (rows of dstWidth pixels) with a
/// mask bit per pixel (set for a non-zero alpha, lowest bit first, rows not
/// padded); the hot spot is scaled with the picture.
void scaleDownNearestNeighbor(unsigned char* src, int srcWidth, int srcHeight, int srcStride, unsigned char* dst,
                              unsigned char* dstMask, int dstWidth, int dstHeight, unsigned& hotX, unsigned& hotY);
/// As scaleDownNearestNeighbor, each byte the weighted mean of the four
/// source pixels around the scaled position; faint alpha (up to 41) becomes
/// 0, strong alpha (above 159) 255.
void scaleDownLinear(unsigned char* src, int srcWidth, int srcHeight, int srcStride, unsigned char* dst,
                     unsigned char* dstMask, int dstWidth, int dstHeight, unsigned& hotX, unsigned& hotY);

} // namespace kiv
