/*
 * Turns captured pictures with 4 bytes per pixel into YUV 4:2:0, YUV 4:4:4 or RGB24, with its own
 * loops or through libswscale. KivConvertContext::initConversion picks the converter, builds the
 * task threads and cuts the picture into row bands; convert then hands each task its band and
 * blocks until the shared counter m_openTasks is back at zero. convert refuses sizes other than
 * those of the last set-up, so initConversion has to succeed first. Inner bands begin on even
 * rows, so no two tasks write the same 4:2:0 chroma row. The vector level is one process-wide
 * setting that the vector converter reads once per band.
 */
#include "KivLibAv.h"

#include "KivLibAvLibraries.h"
#include "KivLogger.h"
#include "KivMutex.h"
#include "VideoFrame.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kiv {

// ---------------------------------------------------------------------------
// Own converters

namespace {

// BT.601 studio range times 2^15.
inline int yOf(int r, int g, int b)
{
    // 4096 is an eighth of 2^15, so the shift rounds up from a fraction of 7/8. White gives 28141
    // x 255 + 4096 = 7180051, which shifts to 219 and becomes 235; black gives 16. Byte inputs
    // therefore stay within 16 to 235 and the callers can narrow without clamping.
    return ((8414 * r + 16519 * g + 3208 * b + 4096) >> 15) + 16;
}

inline int uOf(int r, int g, int b)
{
    // The coefficients sum to 0, so any grey gives exactly 128. The sum can be negative and needs
    // an arithmetic right shift: full blue ends at 240 and full yellow at 16, still inside a byte.
    return ((-4857 * r - 9535 * g + 14392 * b + 4096) >> 15) + 128;
}

inline int vOf(int r, int g, int b)
{
    // Here the coefficients sum to -1, but the added 4096 absorbs that for byte inputs and grey
    // still gives 128. Full red ends at 240 and full cyan at 16.
    return ((14392 * r - 12052 * g - 2341 * b + 4096) >> 15) + 128;
}

// The vector converter's 6-bit coefficients: the integer part of 64 x c + 0.5.
constexpr int kYR = 16, kYG = 32, kYB = 6;
// 9 + 19 equals 28, but each term is truncated separately, so grey can miss 128 slightly: white
// gives 111 - (35 + 75) + 128 = 129.
constexpr int kUR = 9, kUG = 19, kUB = 28;
// 24 + 5 is one more than 28, so white gives 111 - (95 + 19) + 128 = 125. Change a coefficient in
// these constants and the scalar and vector forms follow together, except for red and green luma,
// which the vector code writes as plain shifts.
constexpr int kVR = 28, kVG = 24, kVB = 5;

// Scalar counterpart of the unsigned saturation in the packus instructions. With byte inputs and
// the present coefficients the results lie between 14 and 239, so the clamp does not change them.
inline unsigned char saturate(int value)
{
    return static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Each product is shifted before the addition, as in the vector lanes; shifting the sum instead
// would give other values and a visible seam where the tail takes over. White gives 63 + 127 + 23
// + 16 = 229.
inline unsigned char yIntr(int r, int g, int b)
{
    return saturate(((kYR * r) >> 6) + ((kYG * g) >> 6) + ((kYB * b) >> 6) + 16);
}

// Takes already averaged channels for 4:2:0. Full blue gives 111 + 128 = 239, full yellow 128 -
// (35 + 75) = 18.
inline unsigned char uIntr(int r, int g, int b)
{
    return saturate(((kUB * b) >> 6) - (((kUR * r) >> 6) + ((kUG * g) >> 6)) + 128);
}

// Same scheme with red as the positive term: full red gives 239, full cyan 128 - (95 + 19) = 14.
inline unsigned char vIntr(int r, int g, int b)
{
    return saturate(((kVR * r) >> 6) - (((kVG * g) >> 6) + ((kVB * b) >> 6)) + 128);
}

/// The rows of one 4:2:0 row pair starting at input row y (even). The last
/// row of a picture with an odd height pairs with itself.
struct RowPair
{
    // y must be even, since y / 2 selects the chroma row. At the last row s1 equals s0 and y1
    // equals y0, so the converters need no special case: they read that row twice and write the
    // same luma twice. For width 5 a chroma row takes 3 bytes, so input row 4 starts at chroma
    // offset 6.
    RowPair(unsigned long width, unsigned long y, unsigned long endRow, const unsigned char* src,
            unsigned long srcStride, unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1,
            unsigned char* dst2)
        : s0(src + srcStride * y), s1(y + 1 < endRow ? s0 + srcStride : s0), y0(dst0 + dst0Stride * y),
          y1(y + 1 < endRow ? y0 + dst0Stride : y0),
          // Chroma rows sit at the packed distance of the rounded-up half
          // width; chromaStep x y is the same only for widths divisible by 4.
          u(dst1 + chromaSide(width) * (y / 2)), v(dst2 + chromaSide(width) * (y / 2))
    {
    }
    // Members are initialised in the order of declaration. s1 is computed from s0 and y1 from y0,
    // so s0 and y0 must stay ahead of them.
    const unsigned char* s0;
    const unsigned char* s1;
    unsigned char* y0;
    unsigned char* y1;
    unsigned char* u;
    unsigned char* v;
};

/// Each 16-bit lane times c, shifted right by 6 on its own.
inline __m128i term(__m128i value, int c)
{
    // The largest product with these coefficients is 28 x 255 = 7140, which fits a 16-bit lane, so
    // the low half from mullo is the whole product and the logical shift is right.
    return _mm_srli_epi16(_mm_mullo_epi16(value, _mm_set1_epi16(static_cast<short>(c))), 6);
}

/// 16 Y values of one row's 16 pixels (R, G, B as two 8-lane halves each).
/// (16 R) >> 6 is R >> 2 and (32 G) >> 6 is G >> 1 exactly.
inline __m128i lumaRow(const __m128i* r, const __m128i* g, const __m128i* b)
{
    const __m128i offset = _mm_set1_epi16(16);
    __m128i y[2];
    for (int h = 0; h < 2; ++h)
        y[h] = _mm_add_epi16(_mm_add_epi16(_mm_srli_epi16(r[h], 2), _mm_srli_epi16(g[h], 1)),
                             _mm_add_epi16(term(b[h], kYB), offset));
    // Packs the two halves of 8 lanes to 16 bytes in pixel order; in 128-bit registers no
    // reordering is needed afterwards.
    return _mm_packus_epi16(y[0], y[1]);
}

/// Block averages of 16 columns over two rows: 8 lanes, (sum of 4) >> 2.
inline __m128i blockAverage(const __m128i* row0, const __m128i* row1)
{
    // Multiplying by one makes madd a plain sum of neighbouring lanes, widened to 32 bits.
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i lo = _mm_madd_epi16(_mm_add_epi16(row0[0], row1[0]), ones);
    const __m128i hi = _mm_madd_epi16(_mm_add_epi16(row0[1], row1[1]), ones);
    // A sum of four bytes is at most 1020, so the signed pack cannot saturate. The shift truncates
    // just as intrTail does with its >> 2.
    return _mm_srli_epi16(_mm_packs_epi32(lo, hi), 2);
}

/// 16 pixels to planar R, G, B in 16-bit lanes (two halves of 8 each):
/// three rounds of byte unpacks give R0-7 G0-7, B0-7 A0-7, R8-15 G8-15 and
/// B8-15 A8-15, then zero extension.
void splitChannels(const unsigned char* pixels, __m128i* r, __m128i* g, __m128i* b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i* p = reinterpret_cast<const __m128i*>(pixels);
    // Unaligned loads, so a row may start at any address; 64 bytes are read, which is why callers
    // need 16 whole pixels left.
    const __m128i v0 = _mm_loadu_si128(p), v1 = _mm_loadu_si128(p + 1);
    const __m128i v2 = _mm_loadu_si128(p + 2), v3 = _mm_loadu_si128(p + 3);
    // Traced on red: a0 starts R0 R4 and a1 starts R2 R6, then b0 starts R0 R2 R4 R6 and b1 R1 R3
    // R5 R7, and interleaving those two gives R0 to R7 in order, followed by G0 to G7.
    const __m128i a0 = _mm_unpacklo_epi8(v0, v1), a1 = _mm_unpackhi_epi8(v0, v1);
    const __m128i a2 = _mm_unpacklo_epi8(v2, v3), a3 = _mm_unpackhi_epi8(v2, v3);
    const __m128i b0 = _mm_unpacklo_epi8(a0, a1), b1 = _mm_unpackhi_epi8(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi8(a2, a3), b3 = _mm_unpackhi_epi8(a2, a3);
    const __m128i rgLo = _mm_unpacklo_epi8(b0, b1), baLo = _mm_unpackhi_epi8(b0, b1);
    const __m128i rgHi = _mm_unpacklo_epi8(b2, b3), baHi = _mm_unpackhi_epi8(b2, b3);
    r[0] = _mm_unpacklo_epi8(rgLo, zero);
    g[0] = _mm_unpackhi_epi8(rgLo, zero);
    b[0] = _mm_unpacklo_epi8(baLo, zero);
    r[1] = _mm_unpacklo_epi8(rgHi, zero);
    g[1] = _mm_unpackhi_epi8(rgHi, zero);
    b[1] = _mm_unpacklo_epi8(baHi, zero);
}

/// The scalar form of the vector step for the columns [x, width). The last
/// column of an odd width has a chroma sample of its own two pixels.
void intrTail(unsigned long x, unsigned long width, const unsigned char* s0, const unsigned char* s1, unsigned char* y0,
              unsigned char* y1, unsigned char* u, unsigned char* v)
{
    // x must come in even, because x / 2 is the chroma column; the vector steps of 16 and 32 keep
    // it so. With the scalar setting x starts at 0 and this loop does the whole row pair.
    for (; x + 1 < width; x += 2)
    {
        const unsigned char* a = s0 + 4 * x;
        const unsigned char* c = s1 + 4 * x;
        y0[x] = yIntr(a[0], a[1], a[2]);
        y0[x + 1] = yIntr(a[4], a[5], a[6]);
        y1[x] = yIntr(c[0], c[1], c[2]);
        y1[x + 1] = yIntr(c[4], c[5], c[6]);
        const int r = (a[0] + a[4] + c[0] + c[4]) >> 2;
        const int g = (a[1] + a[5] + c[1] + c[5]) >> 2;
        const int b = (a[2] + a[6] + c[2] + c[6]) >> 2;
        u[x / 2] = uIntr(r, g, b);
        v[x / 2] = vIntr(r, g, b);
    }
    // For width 5 the loop above ends at x = 4, and this column fills chroma column 2. There are
    // only two pixels to average, one from each row, hence the shift by 1.
    if (x < width)
    {
        const unsigned char* a = s0 + 4 * x;
        const unsigned char* c = s1 + 4 * x;
        y0[x] = yIntr(a[0], a[1], a[2]);
        y1[x] = yIntr(c[0], c[1], c[2]);
        const int r = (a[0] + c[0]) >> 1;
        const int g = (a[1] + c[1]) >> 1;
        const int b = (a[2] + c[2]) >> 1;
        u[x / 2] = uIntr(r, g, b);
        v[x / 2] = vIntr(r, g, b);
    }
}

// The same step on 256-bit vectors, 32 pixels at a time; compiled for
// AVX2 only here and called only when the processor has it.

#define KIV_AVX2 __attribute__((target("avx2")))

/// R, G and B of 8 pixels in 32-bit lanes.
KIV_AVX2 inline void splitChannels8(const unsigned char* pixels, __m256i& r, __m256i& g, __m256i& b)
{
    // On little-endian x86 the first byte, red, is the low byte of each 32-bit lane; the mask also
    // drops alpha.
    const __m256i mask = _mm256_set1_epi32(0xff);
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    r = _mm256_and_si256(p, mask);
    g = _mm256_and_si256(_mm256_srli_epi32(p, 8), mask);
    b = _mm256_and_si256(_mm256_srli_epi32(p, 16), mask);
}

/// Two vectors of 8 values in 32-bit lanes to 16 values in 16-bit lanes, in order.
KIV_AVX2 inline __m256i pack32(__m256i lo, __m256i hi)
{
    // The 256-bit pack works in each 128-bit half separately and yields lo 0-3, hi 0-3, lo 4-7, hi
    // 4-7. 0xd8 selects the quadwords 0, 2, 1, 3, which restores the order.
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
}

// The 16-lane form of term; the same product limit applies, and both must truncate alike so that a
// picture looks the same at every vector level.
KIV_AVX2 inline __m256i term256(__m256i value, int c)
{
    return _mm256_srli_epi16(_mm256_mullo_epi16(value, _mm256_set1_epi16(static_cast<short>(c))), 6);
}

/// 16 Y values in 16-bit lanes.
KIV_AVX2 inline __m256i luma16(__m256i r, __m256i g, __m256i b)
{
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(r, 2), _mm256_srli_epi16(g, 1)),
                            _mm256_add_epi16(term256(b, kYB), _mm256_set1_epi16(16)));
}

/// Block averages of 16 columns of one channel (groups k and k + 1 of both
/// rows): rows added, then neighbouring columns (hadd pairs them within
/// 128-bit halves; the permute restores their order); 8 values in 32-bit lanes.
KIV_AVX2 inline __m256i average(const __m256i (&c)[2][4], int k)
{
    // hadd gives the pair sums k:01, k:23, k+1:01, k+1:23 in the low half and the 45 and 67 sums
    // in the high half; the permute below puts group k first. k is 0 or 2, so that k + 1 stays
    // within the four groups.
    const __m256i pairs =
        _mm256_hadd_epi32(_mm256_add_epi32(c[0][k], c[1][k]), _mm256_add_epi32(c[0][k + 1], c[1][k + 1]));
    return _mm256_srli_epi32(_mm256_permute4x64_epi64(pairs, 0xd8), 2);
}

/// The columns [0, x) of a row pair that 32-pixel steps cover; returns x.
KIV_AVX2 unsigned long intrRowPairAvx2(unsigned long width, const unsigned char* s0, const unsigned char* s1,
                                       unsigned char* y0, unsigned char* y1, unsigned char* u, unsigned char* v)
{
    const __m256i chromaOffset = _mm256_set1_epi16(128);
    unsigned long x = 0;
    // Stops before a step would read or write past the row. For width 50 this covers columns 0 to
    // 31, the caller's 16-pixel step covers 32 to 47 and intrTail does 48 and 49.
    for (; x + 32 <= width; x += 32)
    {
        // Per group of 8 pixels k: both rows' channels, 32-bit lanes.
        __m256i r[2][4], g[2][4], b[2][4];
        for (int k = 0; k < 4; ++k)
        {
            splitChannels8(s0 + 4 * (x + 8 * k), r[0][k], g[0][k], b[0][k]);
            splitChannels8(s1 + 4 * (x + 8 * k), r[1][k], g[1][k], b[1][k]);
        }
        // Luma is made for each row separately, while the chroma further down mixes both rows. If
        // the two pointers are the same row, the second store repeats the first.
        unsigned char* rows[2] = {y0 + x, y1 + x};
        for (int row = 0; row < 2; ++row)
        {
            const __m256i ya =
                luma16(pack32(r[row][0], r[row][1]), pack32(g[row][0], g[row][1]), pack32(b[row][0], b[row][1]));
            const __m256i yb =
                luma16(pack32(r[row][2], r[row][3]), pack32(g[row][2], g[row][3]), pack32(b[row][2], b[row][3]));
            // packus interleaves the 128-bit halves of ya and yb, so the same quadword permute is
            // needed before the 32 bytes are stored.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows[row]),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(ya, yb), 0xd8));
        }
        // Groups 0 and 1 give the first 8 block averages and groups 2 and 3 the next 8, so ra
        // holds 16 chroma columns in order.
        const __m256i ra = pack32(average(r, 0), average(r, 2));
        const __m256i ga = pack32(average(g, 0), average(g, 2));
        const __m256i ba = pack32(average(b, 0), average(b, 2));
        // The difference may go below zero in its lane; the offset of 128 lifts it back above zero
        // before the unsigned pack, which would otherwise clamp it to 0.
        const __m256i uu = _mm256_add_epi16(
            _mm256_sub_epi16(term256(ba, kUB), _mm256_add_epi16(term256(ra, kUR), term256(ga, kUG))), chromaOffset);
        const __m256i vv = _mm256_add_epi16(
            _mm256_sub_epi16(term256(ra, kVR), _mm256_add_epi16(term256(ga, kVG), term256(ba, kVB))), chromaOffset);
        // After the pack and permute the low half holds 16 U bytes and the high half 16 V bytes,
        // so one register feeds both stores.
        const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(uu, vv), 0xd8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    return x;
}

#undef KIV_AVX2

// Never reports scalar: SSE2 is taken as the floor. The explicit init call makes the processor
// data valid even during static initialisation, when g_simd is set.
KivSimd bestSimd()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? KivSimd::AVX2 : KivSimd::SSE2;
}

// One level for the whole process, shared by the conversion threads and changed through
// kivLimitSimd.
std::atomic<KivSimd> g_simd{bestSimd()};

} // namespace

// Detection result, cached on first use and independent of any limit; kivLimitSimd uses it as the
// upper bound.
KivSimd kivSimdAvailable()
{
    static const KivSimd best = bestSimd();
    return best;
}

KivSimd kivSimdInUse()
{
    // Relaxed is enough, because the value guards no other data; a thread may pick up a new level
    // slightly later.
    return g_simd.load(std::memory_order_relaxed);
}

// The minimum needs the KivSimd values to rise with capability. A limit above what the processor
// has is cut down, so AVX2 code is not reached without support. Each call replaces the previous
// limit, so a higher one raises the level again. Bands already running keep the level they read at
// their start.
void kivLimitSimd(KivSimd limit)
{
    g_simd.store(std::min(limit, kivSimdAvailable()));
}

// Returns string literals, which the caller must not free. Any value other than the two vector
// levels is named as scalar.
const char* kivSimdName(KivSimd simd)
{
    switch (simd)
    {
    case KivSimd::AVX2:
        return "AVX2";
    case KivSimd::SSE2:
        return "SSE2";
    default:
        return "scalar";
    }
}

// Converts rows [startRow, endRow) in pairs, in up to three stages per pair: 32 pixels at a time,
// then 16, then the scalar tail, each going on from the x the previous one reached. startRow must
// be even. The two unnamed arguments are the picture height and the chroma step; chroma rows are
// placed by RowPair instead.
void RGBAToYUV420pIntr(unsigned long width, unsigned long, const unsigned char* src, unsigned long srcStride,
                       unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                       unsigned long, unsigned long startRow, unsigned long endRow)
{
    if (width == 0 || startRow >= endRow)
        return;
    const __m128i chromaOffset = _mm_set1_epi16(128);
    // Read once so that one band is done at a single level even if the limit changes meanwhile.
    const KivSimd simd = kivSimdInUse();
    for (unsigned long y = startRow; y < endRow; y += 2)
    {
        const RowPair rows(width, y, endRow, src, srcStride, dst0, dst0Stride, dst1, dst2);
        const unsigned char* s0 = rows.s0;
        const unsigned char* s1 = rows.s1;
        unsigned char* y0 = rows.y0;
        unsigned char* y1 = rows.y1;
        unsigned char* u = rows.u;
        unsigned char* v = rows.v;
        unsigned long x = 0;
        if (simd == KivSimd::AVX2)
            x = intrRowPairAvx2(width, s0, s1, y0, y1, u, v);
        // With AVX2 this runs at most once per row pair, for a remainder of 16 to 31 pixels; with
        // SSE2 it does the bulk of the row.
        for (; simd != KivSimd::Scalar && x + 16 <= width; x += 16)
        {
            __m128i r0[2], g0[2], b0[2], r1[2], g1[2], b1[2];
            splitChannels(s0 + 4 * x, r0, g0, b0);
            splitChannels(s1 + 4 * x, r1, g1, b1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), lumaRow(r0, g0, b0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), lumaRow(r1, g1, b1));

            const __m128i r = blockAverage(r0, r1);
            const __m128i g = blockAverage(g0, g1);
            const __m128i b = blockAverage(b0, b1);
            const __m128i uu =
                _mm_add_epi16(_mm_sub_epi16(term(b, kUB), _mm_add_epi16(term(r, kUR), term(g, kUG))), chromaOffset);
            const __m128i vv =
                _mm_add_epi16(_mm_sub_epi16(term(r, kVR), _mm_add_epi16(term(g, kVG), term(b, kVB))), chromaOffset);
            // Packing uu with itself fills both halves with the same 8 bytes; only the low 8 are
            // stored, matching 16 luma columns. A full 16-byte store would overrun into the next
            // chroma row or past the plane.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(uu, uu));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vv, vv));
        }
        intrTail(x, width, s0, s1, y0, y1, u, v);
    }
}

// Plain integer form with the 15-bit coefficients, so its values differ slightly from the vector
// converter's: white is 235 here and 229 there. Chroma is computed from the averaged RGB of each
// 2x2 block, not by averaging four chroma values. startRow must be even.
void RGBAToYUV420p(unsigned long width, unsigned long, const unsigned char* src, unsigned long srcStride,
                   unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                   unsigned long, unsigned long startRow, unsigned long endRow)
{
    if (width == 0 || startRow >= endRow)
        return;
    for (unsigned long y = startRow; y < endRow; y += 2)
    {
        const RowPair rows(width, y, endRow, src, srcStride, dst0, dst0Stride, dst1, dst2);
        unsigned long x = 0;
        // Handles whole 2x2 blocks; the condition x + 1 < width leaves one column over when the
        // width is odd.
        for (; x + 1 < width; x += 2)
        {
            const unsigned char* a = rows.s0 + 4 * x;
            const unsigned char* c = rows.s1 + 4 * x;
            rows.y0[x] = static_cast<unsigned char>(yOf(a[0], a[1], a[2]));
            rows.y0[x + 1] = static_cast<unsigned char>(yOf(a[4], a[5], a[6]));
            rows.y1[x] = static_cast<unsigned char>(yOf(c[0], c[1], c[2]));
            rows.y1[x + 1] = static_cast<unsigned char>(yOf(c[4], c[5], c[6]));
            const int r = (a[0] + a[4] + c[0] + c[4]) >> 2;
            const int g = (a[1] + a[5] + c[1] + c[5]) >> 2;
            const int b = (a[2] + a[6] + c[2] + c[6]) >> 2;
            rows.u[x / 2] = static_cast<unsigned char>(uOf(r, g, b));
            rows.v[x / 2] = static_cast<unsigned char>(vOf(r, g, b));
        }
        if (x < width)
        {
            // The last column of an odd width.
            const unsigned char* a = rows.s0 + 4 * x;
            const unsigned char* c = rows.s1 + 4 * x;
            rows.y0[x] = static_cast<unsigned char>(yOf(a[0], a[1], a[2]));
            rows.y1[x] = static_cast<unsigned char>(yOf(c[0], c[1], c[2]));
            const int r = (a[0] + c[0]) >> 1;
            const int g = (a[1] + c[1]) >> 1;
            const int b = (a[2] + c[2]) >> 1;
            rows.u[x / 2] = static_cast<unsigned char>(uOf(r, g, b));
            rows.v[x / 2] = static_cast<unsigned char>(vOf(r, g, b));
        }
    }
}

// Every pixel keeps its own chroma sample, so rows are independent and a band may start on any
// row. Unlike the 4:2:0 converters it places the chroma rows by chromaStep.
void RGBAToYUV444(unsigned long width, unsigned long, const unsigned char* src, unsigned long srcStride,
                  unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                  unsigned long chromaStep, unsigned long startRow, unsigned long endRow)
{
    if (width == 0 || startRow >= endRow)
        return;
    for (unsigned long y = startRow; y < endRow; ++y)
    {
        const unsigned char* s = src + srcStride * y;
        unsigned char* py = dst0 + dst0Stride * y;
        unsigned char* pu = dst1 + chromaStep * y;
        unsigned char* pv = dst2 + chromaStep * y;
        for (unsigned long x = 0; x < width; ++x, s += 4)
        {
            py[x] = static_cast<unsigned char>(yOf(s[0], s[1], s[2]));
            pu[x] = static_cast<unsigned char>(uOf(s[0], s[1], s[2]));
            pv[x] = static_cast<unsigned char>(vOf(s[0], s[1], s[2]));
        }
    }
}

// Writes a single packed plane, so the chroma pointers and step are ignored. Strides apply to
// whole rows, which allows padding on either side.
void BGRAToRGB24(unsigned long width, unsigned long, const unsigned char* src, unsigned long srcStride,
                 unsigned char* dst0, unsigned long dst0Stride, unsigned char*, unsigned char*, unsigned long,
                 unsigned long startRow, unsigned long endRow)
{
    if (width == 0 || startRow >= endRow)
        return;
    for (unsigned long y = startRow; y < endRow; ++y)
        BGRAToRGB24Simple(src + srcStride * y, width, dst0 + dst0Stride * y);
}

// Reads 4 x pixelCount bytes and writes 3 x pixelCount; a count of 0 touches neither buffer.
void BGRAToRGB24Simple(const unsigned char* source, unsigned long pixelCount, unsigned char* destination)
{
    // The capture's bytes are R, G, B, A, and RGB24 is R, G, B: only the
    // alpha byte goes.
    for (unsigned long i = 0; i < pixelCount; ++i, source += 4, destination += 3)
    {
        destination[0] = source[0];
        destination[1] = source[1];
        destination[2] = source[2];
    }
}

// ---------------------------------------------------------------------------
// Conversion task threads

KivConversionTaskThread::KivConversionTaskThread(Poco::Mutex* mutex, int* counter, Poco::Condition* condition,
                                                 KivColorFormat inFormat, KivColorFormat outFormat)
    : KivTaskThread(mutex, counter, condition), m_inFormat(inFormat), m_outFormat(outFormat)
{
}

// Runs the converter that initConversion stored, on the band last given to setParams. Without a
// function it does nothing.
void KivConversionTaskThread::task()
{
    if (m_convFunction == nullptr)
        return;
    const KivConvertParam& p = m_params;
    m_convFunction(p.inWidth, p.inHeight, p.inData, p.inStride, p.outPlane0, p.outStride0, p.outPlane1, p.outPlane2,
                   p.chromaStep, p.startRow, p.endRow);
}

// Copies the whole structure, which lets convert reuse one parameter block and change its rows for
// the next task. The pointer must refer to a KivConvertParam; the cast does not check it.
void KivConversionTaskThread::setParams(void* param)
{
    m_params = *static_cast<KivConvertParam*>(param);
}

KivLibAVConversionTaskThread::KivLibAVConversionTaskThread(Poco::Mutex* mutex, int* counter, Poco::Condition* condition,
                                                           KivColorFormat inFormat, KivColorFormat outFormat)
    : KivConversionTaskThread(mutex, counter, condition, inFormat, outFormat)
{
}

// The library context belongs to this task alone and is released here. deleteTasks calls
// stopThread before the delete, so that the context is not freed while a conversion uses it.
KivLibAVConversionTaskThread::~KivLibAVConversionTaskThread()
{
    if (m_swsContext != nullptr && g_swsFreeContext != nullptr)
        g_swsFreeContext(static_cast<SwsContext*>(m_swsContext));
}

void KivLibAVConversionTaskThread::task()
{
    // Translated on each run from the output format fixed at construction; an unknown format is
    // logged and leaves the output untouched.
    int format;
    switch (m_outFormat)
    {
    case KIV_COLOR_YUV420P:
        format = AV_PIX_FMT_YUV420P;
        break;
    case KIV_COLOR_RGB24:
        format = AV_PIX_FMT_RGB24;
        break;
    case KIV_COLOR_YUV444P:
        format = AV_PIX_FMT_YUV444P;
        break;
    default:
        KivLogger::error("Undefined output format found: " + std::to_string(m_outFormat));
        return;
    }
    const KivConvertParam& p = m_params;
    // m_swsContext goes in by reference: the first band creates it and later frames reuse it. One
    // context per task means the threads share no library state.
    ConvRGBALibAv(p.inWidth, p.inHeight, p.outWidth, p.outHeight, p.startRow, p.endRow, p.outStartRow, p.outEndRow,
                  p.inData, p.inStride, p.outPlane0, p.outStride0, p.outPlane1, p.outPlane2, p.chromaStep, format,
                  m_swsContext);
}

// Converts, and if needed scales, one band through libswscale. Height, strides and chroma step are
// unnamed and unused, so source rows must be packed at 4 x srcWidth bytes and output rows at their
// plane's own width.
void ConvRGBALibAv(unsigned long srcWidth, unsigned long, unsigned long dstWidth, unsigned long,
                   unsigned long srcStartRow, unsigned long srcEndRow, unsigned long dstStartRow,
                   unsigned long dstEndRow, const unsigned char* src, unsigned long, unsigned char* dst0, unsigned long,
                   unsigned char* dst1, unsigned char* dst2, unsigned long, int dstFormat, void*& swsContext)
{
    // Unsigned differences: a reversed band would wrap to a huge count, but the check below
    // returns before either value is used.
    const unsigned long rows = srcEndRow - srcStartRow;
    const unsigned long outRows = dstEndRow - dstStartRow;
    // An empty band (a tiny picture over many tasks) converts nothing.
    if (srcEndRow <= srcStartRow || dstEndRow <= dstStartRow || srcWidth == 0 || dstWidth == 0)
        return;
    // The context is tied to this band's sizes and format and is not compared with them later.
    // That holds because initConversion destroys the tasks, and their contexts with them, whenever
    // a size, the task count or a format changes.
    if (swsContext == nullptr)
    {
        // The capture's bytes are R, G, B, A: the library must read them so.
        if (g_swsGetContext != nullptr)
            swsContext = g_swsGetContext(static_cast<int>(srcWidth), static_cast<int>(rows), AV_PIX_FMT_RGBA,
                                         static_cast<int>(dstWidth), static_cast<int>(outRows), dstFormat,
                                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        // The context stays null after a failure, so the next frame tries again.
        if (swsContext == nullptr)
        {
            KivLogger::error("Can't create conversion context: " + std::to_string(rows) + " rows, " +
                             std::to_string(srcWidth) + " src width, " + std::to_string(dstWidth) + " dst width");
            return;
        }
    }
    const unsigned char* srcPlanes[4] = {src + 4 * srcWidth * srcStartRow, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {static_cast<int>(4 * srcWidth), 0, 0, 0};
    unsigned char* dstPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int dstStrides[4] = {0, 0, 0, 0};
    const int w = static_cast<int>(dstWidth);
    switch (dstFormat)
    {
    case AV_PIX_FMT_YUV420P:
    {
        // libswscale writes the rounded-up halves: an odd width has one
        // chroma column more than w / 2 and an odd band one chroma row more
        // than its half. Bands start on even rows.
        const unsigned long chromaWidth = chromaSide(dstWidth);
        // Example: at width 1920 a band from output row 270 starts at luma offset 1920 x 270 and
        // chroma offset 960 x 135. An odd start row would be halved downwards and land on the
        // previous band's last chroma row.
        dstPlanes[0] = dst0 + dstWidth * dstStartRow;
        dstPlanes[1] = dst1 + chromaWidth * (dstStartRow / 2);
        dstPlanes[2] = dst2 + chromaWidth * (dstStartRow / 2);
        dstStrides[0] = w;
        dstStrides[1] = static_cast<int>(chromaWidth);
        dstStrides[2] = static_cast<int>(chromaWidth);
        break;
    }
    case AV_PIX_FMT_YUV444P:
        dstPlanes[0] = dst0 + dstWidth * dstStartRow;
        dstPlanes[1] = dst1 + dstWidth * dstStartRow;
        dstPlanes[2] = dst2 + dstWidth * dstStartRow;
        dstStrides[0] = dstStrides[1] = dstStrides[2] = w;
        break;
    default:
        // Any other format is written as packed 3-byte pixels; the task passes only RGB24 here.
        dstPlanes[0] = dst0 + 3 * dstWidth * dstStartRow;
        dstStrides[0] = 3 * w;
        break;
    }
    // The slice starts at 0 because the context was made for the band's height: the library sees
    // each band as a complete picture, and the plane pointers carry the offset.
    g_swsScale(static_cast<SwsContext*>(swsContext), srcPlanes, srcStrides, 0, static_cast<int>(rows), dstPlanes,
               dstStrides);
}

// ---------------------------------------------------------------------------
// Conversion context

namespace {

// One report of the conversion method in the life of the process.
std::atomic<bool> s_convMethodReported{false};

} // namespace

KivConvertContext::KivConvertContext() = default;

KivConvertContext::~KivConvertContext()
{
    deleteTasks();
}

// Stops and frees the tasks and may be called repeatedly. The first pass calls prepareStopThread
// on every task before the second calls stopThread on the first of them.
void KivConvertContext::deleteTasks()
{
    if (m_tasks == nullptr)
        return;
    // Counts by m_builtTasks, not m_taskCount, since initConversion has already stored the new
    // count when it calls this. Going from 4 to 8 tasks would otherwise read past the old array.
    for (int i = 0; i < m_builtTasks; ++i)
        if (m_tasks[i] != nullptr)
            m_tasks[i]->prepareStopThread();
    for (int i = 0; i < m_builtTasks; ++i)
    {
        if (m_tasks[i] == nullptr)
            continue;
        m_tasks[i]->stopThread();
        delete m_tasks[i];
    }
    delete[] m_tasks;
    // A null array makes the next call return at once and makes convert refuse work until a new
    // set-up succeeds.
    m_tasks = nullptr;
    m_builtTasks = 0;
}

// Cheap to call before every frame: with unchanged arguments it keeps the running tasks. Any
// change tears them down and builds new ones. Must not run while convert is working on the same
// context, because it deletes the tasks. On false the old tasks are gone too.
bool KivConvertContext::initConversion(int threadCount, KivRGBConvType convType, KivColorFormat inFormat,
                                       KivColorFormat outFormat, unsigned long inWidth, unsigned long inHeight,
                                       unsigned long outWidth, unsigned long outHeight)
{
    bool changed = false;
    if (inWidth != m_inWidth || inHeight != m_inHeight || outWidth != m_outWidth || outHeight != m_outHeight)
    {
        m_inWidth = inWidth;
        m_inHeight = inHeight;
        m_outWidth = outWidth;
        m_outHeight = outHeight;
        changed = true;
    }
    // The count is limited before it is compared, so asking for too many tasks each time does not
    // rebuild them each time. Zero and negative counts become 1.
    if (threadCount > MAX_TASKS)
    {
        KivLogger::warning("Only 32 are currently supported.");
        threadCount = MAX_TASKS;
    }
    if (threadCount < 1)
        threadCount = 1;
    if (threadCount != m_taskCount)
    {
        m_taskCount = threadCount;
        changed = true;
    }
    // The test for m_tasks matters after a failed set-up: the new settings are stored by then, and
    // without it the same call would report success with no tasks.
    if (!changed && convType == m_convType && inFormat == m_inFormat && outFormat == m_outFormat && m_tasks != nullptr)
        return true;
    m_convType = convType;
    m_inFormat = inFormat;
    m_outFormat = outFormat;

    deleteTasks();
    m_usesLibrary = false;

    if (convType < 0 || convType > 3)
    {
        KivLogger::error("No valid function specified");
        return false;
    }

    bool library = false;
    // Types 0 and 3 both try the library and fall back to the own converters; they differ in how
    // loudly a missing library is reported. Type 2 asks for the integer loops and type 1 for the
    // vector ones.
    if (convType == 0 || convType == 3)
    {
        library = initLibAvLibrarySwScale();
        if (library)
        {
            // exchange returns the old value, so just one caller logs even if several contexts are
            // set up at the same time.
            if (!s_convMethodReported.exchange(true))
                KIV_DEBUG("Using library for color conversion");
        }
        else if (!s_convMethodReported.exchange(true))
        {
            if (convType == 3)
                KivLogger::warning("Can't use library for color conversion (swscale not loaded)");
            else
                KIV_DEBUG("Can't use library for color conversion (swscale not loaded)");
        }
    }
    else if (convType == 2)
    {
        if (!s_convMethodReported.exchange(true))
            KivLogger::notice("Using integer calculation for color conversion");
    }
    else if (outFormat != KIV_COLOR_YUV444P && outFormat != KIV_COLOR_RGB24)
    {
        KIV_DEBUG("Using intrinsics for color conversion");
    }

    // A 4:2:0 picture of the output's own size needs no scaling: the own
    // vector converter does it at a fifth of libswscale's cost per frame,
    // which at 1920x1080 and 60 frames/s is most of a core.
    if (library && inWidth == outWidth && inHeight == outHeight && outFormat == KIV_COLOR_YUV420P && inWidth % 2 == 0 &&
        inHeight % 2 == 0)
        library = false;

    // The own converters neither scale nor size rows by two widths: a picture
    // whose size differs from the output's can only go through the library.
    if (!library && (inWidth != outWidth || inHeight != outHeight))
    {
        KivLogger::error("Can't scale " + std::to_string(inWidth) + "x" + std::to_string(inHeight) + " to " +
                         std::to_string(outWidth) + "x" + std::to_string(outHeight) +
                         " without the library for color conversion");
        return false;
    }

    // The output format outranks the type: RGB24 and 4:4:4 have one own converter each, and type 2
    // makes a difference for 4:2:0 alone. Unused when the tasks go through the library.
    KivConvFunction function = RGBAToYUV420pIntr;
    if (outFormat == KIV_COLOR_RGB24)
        function = BGRAToRGB24;
    else if (outFormat == KIV_COLOR_YUV444P)
        function = RGBAToYUV444;
    else if (convType == 2)
        function = RGBAToYUV420p;

    // The parentheses set every slot to null, which the null checks in deleteTasks rely on for
    // slots not yet filled.
    m_tasks = new KivConversionTaskThread*[m_taskCount]();
    m_builtTasks = m_taskCount;
    for (int i = 0; i < m_taskCount; ++i)
    {
        if (library)
        {
            // All tasks get pointers to the context's own mutex, counter and condition, so the
            // context must outlive them; its destructor deletes them first.
            m_tasks[i] =
                new KivLibAVConversionTaskThread(&m_mutex, &m_openTasks, &m_condition, m_inFormat, m_outFormat);
        }
        else
        {
            // Started by its constructor; it waits for work when that returns.
            KivConversionTaskThread* task =
                new KivConversionTaskThread(&m_mutex, &m_openTasks, &m_condition, m_inFormat, m_outFormat);
            task->m_convFunction = function;
            m_tasks[i] = task;
        }
    }
    m_usesLibrary = library;
    distributeRowsToTasks();
    return true;
}

// Cuts input and output into matching bands, one per task. Inner bounds are kept even because
// 4:2:0 rows come in pairs, and the last band takes what is left, including an odd final row.
void KivConvertContext::distributeRowsToTasks()
{
    const int n = m_taskCount;
    const unsigned long height = m_inHeight;
    const unsigned long outHeight = m_outHeight;
    if (n <= 0)
        return;
    if (n == 1)
    {
        m_startRow[0] = 0;
        m_endRow[0] = height;
        m_outStartRow[0] = 0;
        m_outEndRow[0] = outHeight;
        return;
    }
    const uint32_t q = static_cast<uint32_t>(height) / static_cast<uint32_t>(n);
    // Rounded down to even; the loop pays the lost rows back two at a time. 1080 rows over 8 tasks
    // give q = 135 and band = 134.
    const unsigned long band = (q % 2 == 1) ? q - 1 : q;
    const double step = static_cast<double>(height) / n;
    // The guard avoids a division by zero for an empty picture.
    const double ratio = height == 0 ? 0.0 : static_cast<double>(outHeight) / static_cast<double>(height);
    double acc = 0.0;
    unsigned long start = 0;
    unsigned long outStart = 0;
    for (int i = 0; i < n - 1; ++i)
    {
        acc += step;
        const unsigned long tentative = start + band;
        const unsigned long target = static_cast<unsigned long>(acc + 0.5);
        // Adds a row pair once the bounds lag the exact position by two rows. For 1080 rows and 8
        // tasks the ends are 134, 270, 404, 540, 674, 810, 944, and the last band ends at 1080.
        unsigned long end = (tentative + 2 <= target) ? tentative + 2 : tentative;
        // Never past the picture: tiny pictures leave the later bands empty.
        if (end > height)
            end = height;
        // Scales the input bound and makes it even, downwards in the first band and upwards later.
        // For 1080 to 720 rows and 8 tasks, end 134 gives 89 and then 88, while end 404 gives 269
        // and then 270.
        unsigned long outEnd = static_cast<unsigned long>(ratio * static_cast<double>(end) + 0.5);
        if (outEnd % 2 == 1)
            outEnd = (step > static_cast<double>(end)) ? outEnd - 1 : outEnd + 1;
        if (outEnd > outHeight)
            outEnd = outHeight;
        // Rounding must not move a bound behind the previous one; the band becomes empty instead,
        // and ConvRGBALibAv skips it.
        if (outEnd < outStart)
            outEnd = outStart;
        m_startRow[i] = start;
        m_endRow[i] = end;
        m_outStartRow[i] = outStart;
        m_outEndRow[i] = outEnd;
        start = end;
        outStart = outEnd;
    }
    // Taken straight from the picture heights, so rounding in the loop can never lose or add rows.
    m_startRow[n - 1] = start;
    m_endRow[n - 1] = height;
    m_outStartRow[n - 1] = outStart;
    m_outEndRow[n - 1] = outHeight;
}

// Returns false without touching the output when nothing is set up or the sizes differ from the
// set-up; call initConversion with the new sizes then. Otherwise it blocks until the tasks are
// done and leaves the last band's rows in param.
bool KivConvertContext::convert(KivConvertParam* param)
{
    if (m_tasks == nullptr || param->inWidth != m_inWidth || param->inHeight != m_inHeight ||
        param->outWidth != m_outWidth || param->outHeight != m_outHeight)
        return false;
    m_mutex.lock();
    // Set under the mutex and before the first start, so a task that finishes quickly cannot count
    // down a stale value.
    m_openTasks = m_taskCount;
    for (int i = 0; i < m_taskCount; ++i)
    {
        param->startRow = m_startRow[i];
        param->endRow = m_endRow[i];
        param->outStartRow = m_outStartRow[i];
        param->outEndRow = m_outEndRow[i];
        m_tasks[i]->setParams(param);
        m_tasks[i]->startTask();
    }
    // The loop rechecks the counter, since a wake-up may be spurious or come from one task of
    // several. tryWait releases the mutex while waiting, which lets the tasks report. A timeout of
    // 480 ms just logs: returning early would hand the caller back buffers that tasks are still
    // using.
    while (m_openTasks > 0)
    {
        if (!m_condition.tryWait(m_mutex, 480) && m_openTasks > 0)
            KIV_DEBUG("Color conversion: " + std::to_string(m_openTasks) + " of " + std::to_string(m_taskCount) +
                      " tasks still open");
    }
    m_mutex.unlock();
    // Says that the tasks have counted themselves done; it carries no result from their
    // converters.
    return true;
}

// ---------------------------------------------------------------------------
// Library set-up

namespace {

KivMutex s_initMutex;
// Set after a complete load and never cleared, so later calls return without the lock.
std::atomic<bool> s_libAvLoaded{false};

} // namespace

// Checks the flag, takes the lock and checks again, because another thread may have finished
// loading while this one waited.
bool initLibAv()
{
    if (s_libAvLoaded.load())
        return true;
    KivScopedLock lock(&s_initMutex);
    if (s_libAvLoaded.load())
        return true;
    // Order matters: the codec and scaling libraries build on libavutil, and && stops at the first
    // failure. A failure is not remembered, so the next call tries again.
    const bool loaded = initLibAvLibraryAvUtil() && initLibAvLibraryAvCodec() && initLibAvLibrarySwScale();
    if (loaded)
        s_libAvLoaded.store(true);
    return loaded;
}

} // namespace kiv
