// The page's 4:2:0-to-RGBA conversion compiled to WebAssembly with 128-bit
// SIMD: about ten times quicker than the same arithmetic in script, whose
// results it gives to the bit (desk-video-painter.js keeps that version for
// browsers without WebAssembly SIMD). Fixed-point (x256) factors as the
// script's: luma scale, red from Cr, green from Cb and from Cr, blue from
// Cb, the luma's black level. Each chroma sample serves its 2x2 luma block;
// pixels are opaque RGBA bytes.
#include <stdint.h>
#include <wasm_simd128.h>

static inline uint32_t clampByte(int32_t value)
{
    return value < 0 ? 0u : (value > 255 ? 255u : (uint32_t)value);
}

static inline uint32_t pixel(int32_t luma, int32_t red, int32_t green, int32_t blue)
{
    return 0xff000000u | clampByte((luma + blue) >> 8) << 16 | clampByte((luma + green) >> 8) << 8 |
           clampByte((luma + red) >> 8);
}

// One channel of 16 pixels: their luma terms plus the chroma terms, shifted
// down and clamped to 0..255 by the saturating narrowings.
static inline v128_t channel(const v128_t* luma, const v128_t* chroma)
{
    v128_t a = wasm_i32x4_shr(wasm_i32x4_add(luma[0], chroma[0]), 8);
    v128_t b = wasm_i32x4_shr(wasm_i32x4_add(luma[1], chroma[1]), 8);
    v128_t c = wasm_i32x4_shr(wasm_i32x4_add(luma[2], chroma[2]), 8);
    v128_t d = wasm_i32x4_shr(wasm_i32x4_add(luma[3], chroma[3]), 8);
    return wasm_u8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(a, b), wasm_i16x8_narrow_i32x4(c, d));
}

// 16 pixels of one row.
static inline void row16(const uint8_t* lumaIn, uint32_t* out, v128_t scale, v128_t black, const v128_t* red,
                         const v128_t* green, const v128_t* blue)
{
    const v128_t bytes = wasm_v128_load(lumaIn);
    const v128_t low = wasm_i16x8_sub(wasm_u16x8_extend_low_u8x16(bytes), black);
    const v128_t high = wasm_i16x8_sub(wasm_u16x8_extend_high_u8x16(bytes), black);
    const v128_t luma[4] = {
        wasm_i32x4_mul(wasm_i32x4_extend_low_i16x8(low), scale),
        wasm_i32x4_mul(wasm_i32x4_extend_high_i16x8(low), scale),
        wasm_i32x4_mul(wasm_i32x4_extend_low_i16x8(high), scale),
        wasm_i32x4_mul(wasm_i32x4_extend_high_i16x8(high), scale),
    };
    const v128_t r = channel(luma, red);
    const v128_t g = channel(luma, green);
    const v128_t b = channel(luma, blue);
    const v128_t a = wasm_i8x16_splat((int8_t)0xff);
    const v128_t rgLow = wasm_i8x16_shuffle(r, g, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const v128_t rgHigh = wasm_i8x16_shuffle(r, g, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const v128_t baLow = wasm_i8x16_shuffle(b, a, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const v128_t baHigh = wasm_i8x16_shuffle(b, a, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    wasm_v128_store(out, wasm_i16x8_shuffle(rgLow, baLow, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(out + 4, wasm_i16x8_shuffle(rgLow, baLow, 4, 12, 5, 13, 6, 14, 7, 15));
    wasm_v128_store(out + 8, wasm_i16x8_shuffle(rgHigh, baHigh, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(out + 12, wasm_i16x8_shuffle(rgHigh, baHigh, 4, 12, 5, 13, 6, 14, 7, 15));
}

// The chroma terms of 8 samples (two vectors of 4) for 16 pixels: each
// sample serves two neighbouring pixels.
static inline void spread(v128_t low, v128_t high, v128_t* out)
{
    out[0] = wasm_i32x4_shuffle(low, low, 0, 0, 1, 1);
    out[1] = wasm_i32x4_shuffle(low, low, 2, 2, 3, 3);
    out[2] = wasm_i32x4_shuffle(high, high, 0, 0, 1, 1);
    out[3] = wasm_i32x4_shuffle(high, high, 2, 2, 3, 3);
}

// Converts width x height pixels from the three planes (byte offsets and
// strides in this module's memory) with the six factors at factorsAt into
// out, width * height words.
__attribute__((export_name("convertI420"))) void convertI420(const uint8_t* lumaPlane, int32_t lumaStride,
                                                             const uint8_t* cbPlane, int32_t cbStride,
                                                             const uint8_t* crPlane, int32_t crStride, int32_t width,
                                                             int32_t height, const int32_t* factors, uint32_t* out)
{
    const int32_t scale = factors[0], redCr = factors[1], greenCb = factors[2], greenCr = factors[3],
                  blueCb = factors[4], black = factors[5];
    const v128_t scaleV = wasm_i32x4_splat(scale), blackV = wasm_i16x8_splat((int16_t)black);
    const v128_t redCrV = wasm_i32x4_splat(redCr), greenCbV = wasm_i32x4_splat(greenCb),
                 greenCrV = wasm_i32x4_splat(greenCr), blueCbV = wasm_i32x4_splat(blueCb);
    // The rounding half, added once to every chroma term.
    const v128_t half = wasm_i32x4_splat(128);
    const v128_t centre = wasm_i16x8_splat(128);
    for (int32_t y = 0; y < height; y += 2)
    {
        const uint8_t* luma0 = lumaPlane + y * lumaStride;
        const uint8_t* luma1 = luma0 + lumaStride;
        const uint8_t* cb = cbPlane + (y >> 1) * cbStride;
        const uint8_t* cr = crPlane + (y >> 1) * crStride;
        uint32_t* out0 = out + y * width;
        uint32_t* out1 = out0 + width;
        const int second = y + 1 < height;
        int32_t x = 0;
        for (; x + 16 <= width; x += 16)
        {
            const v128_t b16 = wasm_i16x8_sub(wasm_u16x8_load8x8(cb + (x >> 1)), centre);
            const v128_t r16 = wasm_i16x8_sub(wasm_u16x8_load8x8(cr + (x >> 1)), centre);
            const v128_t bLow = wasm_i32x4_extend_low_i16x8(b16), bHigh = wasm_i32x4_extend_high_i16x8(b16);
            const v128_t rLow = wasm_i32x4_extend_low_i16x8(r16), rHigh = wasm_i32x4_extend_high_i16x8(r16);
            v128_t red[4], green[4], blue[4];
            spread(wasm_i32x4_add(wasm_i32x4_mul(rLow, redCrV), half),
                   wasm_i32x4_add(wasm_i32x4_mul(rHigh, redCrV), half), red);
            spread(
                wasm_i32x4_sub(wasm_i32x4_sub(half, wasm_i32x4_mul(bLow, greenCbV)), wasm_i32x4_mul(rLow, greenCrV)),
                wasm_i32x4_sub(wasm_i32x4_sub(half, wasm_i32x4_mul(bHigh, greenCbV)), wasm_i32x4_mul(rHigh, greenCrV)),
                green);
            spread(wasm_i32x4_add(wasm_i32x4_mul(bLow, blueCbV), half),
                   wasm_i32x4_add(wasm_i32x4_mul(bHigh, blueCbV), half), blue);
            row16(luma0 + x, out0 + x, scaleV, blackV, red, green, blue);
            if (second)
                row16(luma1 + x, out1 + x, scaleV, blackV, red, green, blue);
        }
        // The last columns, fewer than 16.
        for (; x < width; x += 2)
        {
            const int32_t b = cb[x >> 1] - 128, r = cr[x >> 1] - 128;
            const int32_t red = redCr * r + 128, green = 128 - greenCb * b - greenCr * r, blue = blueCb * b + 128;
            out0[x] = pixel((luma0[x] - black) * scale, red, green, blue);
            if (second)
                out1[x] = pixel((luma1[x] - black) * scale, red, green, blue);
            if (x + 1 < width)
            {
                out0[x + 1] = pixel((luma0[x + 1] - black) * scale, red, green, blue);
                if (second)
                    out1[x + 1] = pixel((luma1[x + 1] - black) * scale, red, green, blue);
            }
        }
    }
}
