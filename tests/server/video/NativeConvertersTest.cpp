// The own colour converters against reference values and against each
// other, and the conversion context's bands and tasks.

#include "KivLibAv.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

using namespace kiv;

namespace {

// Checks the RGB to YUV and RGB24 converters at two levels: direct calls on row ranges, compared
// with fixed values or with another code path, and runs through a conversion context that splits a
// picture over tasks. Helpers build source pictures and tightly packed output planes, which start
// with a filler so that unwritten bytes stay visible. Context tests call initConversion before
// convert and take one direct call on the whole picture as the reference for banded output. The
// instruction set limit outlives a single call, so whoever lowers it has to put it back.
struct Yuv
{
    int y, u, v;
};

// Two result columns are needed because the 4:2:0 converters do not round alike: white is 235,
// 128, 128 in one and 229, 129, 125 in the other.
struct PixelCase
{
    const char* name;
    unsigned char r, g, b;
    Yuv plain; // RGBAToYUV420p and RGBAToYUV444
    Yuv intr;  // RGBAToYUV420pIntr
};

const PixelCase kPixels[] = {
    {"black", 0, 0, 0, {16, 128, 128}, {16, 128, 128}},  {"white", 255, 255, 255, {235, 128, 128}, {229, 129, 125}},
    {"red", 255, 0, 0, {81, 90, 240}, {79, 93, 239}},    {"green", 0, 255, 0, {144, 53, 34}, {143, 53, 33}},
    {"blue", 0, 0, 255, {41, 240, 109}, {39, 239, 109}}, {"grey", 128, 128, 128, {126, 128, 128}, {124, 128, 126}},
};

/// A packed 4:2:0, 4:4:4 or RGB24 picture with the tight layout the
/// converters are given.
struct Planes
{
    // The filler 0xAA lets a test tell a byte that was never written from a converted one. In
    // 4:2:0 the halves round down, so that format needs even sizes to cover the whole picture; 64
    // x 32 gives 32 x 16 = 512 bytes per chroma plane.
    Planes(unsigned long w, unsigned long h, KivColorFormat format) : width(w), height(h)
    {
        if (format == KIV_COLOR_RGB24)
        {
            p0.assign(3 * w * h, 0xAA);
            stride0 = 3 * w;
        }
        else
        {
            const unsigned long chroma = format == KIV_COLOR_YUV444P ? w * h : (w / 2) * (h / 2);
            p0.assign(w * h, 0xAA);
            p1.assign(chroma, 0xAA);
            p2.assign(chroma, 0xAA);
            stride0 = w;
            // In 4:2:0 this is not the distance between chroma rows. A width of 64 gives a step of
            // 16, while the checks below find the chroma rows packed 32 bytes apart.
            chromaStep = format == KIV_COLOR_YUV444P ? w : w / 4;
        }
    }
    unsigned long width, height, stride0 = 0, chromaStep = 0;
    std::vector<unsigned char> p0, p1, p2;

    // Converts the rows from start up to, but not including, end. The source has no padding, so
    // its stride is 4 * width, and src must hold the full picture even for a partial band. An
    // empty plane is handed over as null.
    void run(KivConvFunction f, const std::vector<unsigned char>& src, unsigned long start, unsigned long end)
    {
        f(width, height, src.data(), 4 * width, p0.data(), stride0, p1.empty() ? nullptr : p1.data(),
          p2.empty() ? nullptr : p2.data(), chromaStep, start, end);
    }
    // Compares the plane bytes only, not the dimensions or strides, so both sides should be built
    // for the same size and format.
    bool operator==(const Planes& o) const { return p0 == o.p0 && p1 == o.p1 && p2 == o.p2; }
};

// One flat colour makes the average of each chroma block equal to the colour itself, so a single
// expected triple holds for the whole picture.
std::vector<unsigned char> solid(unsigned long w, unsigned long h, unsigned char r, unsigned char g, unsigned char b)
{
    std::vector<unsigned char> pixels(4 * w * h);
    for (unsigned long i = 0; i < w * h; ++i)
    {
        pixels[4 * i] = r;
        pixels[4 * i + 1] = g;
        pixels[4 * i + 2] = b;
        pixels[4 * i + 3] = 77; // never read
    }
    return pixels;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The fourth byte
// is random too, which would expose a converter that lets it into the result.
std::vector<unsigned char> noise(unsigned long w, unsigned long h, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> pixels(4 * w * h);
    for (auto& byte : pixels)
        byte = static_cast<unsigned char>(random());
    return pixels;
}

} // namespace

TEST(NativeConverters, EachPixelOfTheTableGivesItsReferenceValuesInEveryConverter)
{
    // 32 x 4 covers the vector path; 6 x 2 only the scalar tail.
    for (unsigned long width : {32UL, 6UL})
    {
        for (const PixelCase& c : kPixels)
        {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
            const unsigned long height = 4;
            const auto src = solid(width, height, c.r, c.g, c.b);

            Planes plain(width, height, KIV_COLOR_YUV420P);
            plain.run(RGBAToYUV420p, src, 0, height);
            Planes intr(width, height, KIV_COLOR_YUV420P);
            intr.run(RGBAToYUV420pIntr, src, 0, height);
            Planes full(width, height, KIV_COLOR_YUV444P);
            full.run(RGBAToYUV444, src, 0, height);
            for (unsigned long i = 0; i < width * height; ++i)
            {
                ASSERT_EQ(plain.p0[i], c.plain.y);
                ASSERT_EQ(intr.p0[i], c.intr.y);
                // The 4:4:4 converter shares the reference column of the plain 4:2:0 one; only its
                // chroma planes are larger, with one sample per pixel.
                ASSERT_EQ(full.p0[i], c.plain.y);
                ASSERT_EQ(full.p1[i], c.plain.u);
                ASSERT_EQ(full.p2[i], c.plain.v);
            }
            // Chroma is checked in a loop of its own because 4:2:0 has a quarter as many samples:
            // 32 for the 32 x 4 picture and 6 for the 6 x 4 one.
            for (unsigned long i = 0; i < plain.p1.size(); ++i)
            {
                ASSERT_EQ(plain.p1[i], c.plain.u);
                ASSERT_EQ(plain.p2[i], c.plain.v);
                ASSERT_EQ(intr.p1[i], c.intr.u);
                ASSERT_EQ(intr.p2[i], c.intr.v);
            }
        }
    }
}

TEST(NativeConverters, ABlockOfFourColoursAveragesItsChromaButKeepsEachLuma)
{
    // Red, green / blue, black: averages (63, 63, 63).
    std::vector<unsigned char> src = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0};
    // A 2 x 2 picture is a single chroma block, so each chroma plane holds one byte. The averaged
    // colour is grey, hence 128 in both, while the four luma values stay those of red, green, blue
    // and black.
    Planes out(2, 2, KIV_COLOR_YUV420P);
    out.run(RGBAToYUV420p, src, 0, 2);
    EXPECT_EQ(out.p0, (std::vector<unsigned char>{81, 144, 41, 16}));
    EXPECT_EQ(out.p1[0], 128);
    EXPECT_EQ(out.p2[0], 128);
}

// Three source pixels of four bytes become nine bytes. The fourth bytes 40, 80 and 4 disappear,
// and the other three of each pixel keep their order: nothing is swapped.
TEST(NativeConverters, RGB24KeepsTheCaptureOrderAndDropsAlpha)
{
    std::vector<unsigned char> src = {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4};
    // Odd width, one row; then a 3 x 1 picture through the band form.
    std::vector<unsigned char> flat(9, 0);
    BGRAToRGB24Simple(src.data(), 3, flat.data());
    EXPECT_EQ(flat, (std::vector<unsigned char>{10, 20, 30, 50, 60, 70, 1, 2, 3}));
    Planes band(3, 1, KIV_COLOR_RGB24);
    band.run(BGRAToRGB24, src, 0, 1);
    EXPECT_EQ(band.p0, flat);
}

TEST(NativeConverters, AZeroWidthOrAnEmptyBandWritesNothing)
{
    const auto src = noise(32, 4, 1);
    // The two arrays are paired by index: each converter has to get planes of the format it
    // writes.
    const KivConvFunction functions[] = {RGBAToYUV420pIntr, RGBAToYUV420p, RGBAToYUV444, BGRAToRGB24};
    const KivColorFormat formats[] = {KIV_COLOR_YUV420P, KIV_COLOR_YUV420P, KIV_COLOR_YUV444P, KIV_COLOR_RGB24};
    for (int i = 0; i < 4; ++i)
    {
        Planes out(32, 4, formats[i]);
        // Copied before the first call, so it still holds nothing but the filler.
        const Planes untouched = out;
        out.run(functions[i], src, 2, 2);
        // A start beyond the end must count as empty too. The rows are unsigned, so a plain end -
        // start would wrap from -2 to a huge count.
        out.run(functions[i], src, 3, 1);
        // Called directly because run() passes the width of the planes, and here the width and the
        // strides have to be 0 while the row range is the full picture.
        functions[i](0, 4, src.data(), 0, out.p0.data(), 0, out.p1.empty() ? nullptr : out.p1.data(),
                     out.p2.empty() ? nullptr : out.p2.data(), 0, 0, 4);
        EXPECT_TRUE(out == untouched) << "converter " << i;
    }
}

namespace {

/// Restores the instruction set the converter chose at start.
struct SimdLimit
{
    explicit SimdLimit(KivSimd limit) { kivLimitSimd(limit); }
    // AVX2 is the highest limit used here, so it lifts the restriction rather than forcing that
    // set: a processor with SSE2 only goes back to SSE2. The destructor also runs when a failed
    // ASSERT leaves the test early.
    ~SimdLimit() { kivLimitSimd(KivSimd::AVX2); }
};

/// A picture whose pixels hit the extremes of every channel as well as noise.
std::vector<unsigned char> extremes(unsigned long w, unsigned long h, unsigned seed)
{
    std::vector<unsigned char> pixels = noise(w, h, seed);
    const unsigned char values[] = {0, 255, 1, 254, 128, 127};
    // Every third pixel gets extreme values and the rest stays noise. The offset c * 5 keeps the
    // channels apart: pixel 0 gets 0, 127, 128 and pixel 3 gets 255, 0, 127. Each channel has met
    // all six values after 18 pixels.
    for (unsigned long i = 0; i < w * h; i += 3)
        for (int c = 0; c < 3; ++c)
            pixels[4 * i + c] = values[(i / 3 + c * 5) % 6];
    return pixels;
}

} // namespace

TEST(NativeConverters, EveryInstructionSetGivesTheScalarBytes)
{
    // The set is chosen at run time from the processor; each set this
    // processor has must give exactly the bytes of the scalar path, at widths
    // that use 32- and 16-pixel steps, their remainders and the scalar tail.
    std::vector<KivSimd> sets = {KivSimd::SSE2};
    if (kivSimdAvailable() == KivSimd::AVX2)
        sets.push_back(KivSimd::AVX2);
    else
        std::printf("no AVX2 here: only SSE2 compared\n");
    // Examples of the split: 62 is 32 + 16 + 14, which needs both step sizes and a tail, 34 is 32
    // + 2, and 1922 is 60 steps of 32 plus 2. Widths 2 and 6 are below any vector step.
    for (unsigned long width : {2UL, 6UL, 16UL, 30UL, 32UL, 34UL, 48UL, 62UL, 64UL, 66UL, 96UL, 130UL, 1922UL})
    {
        for (unsigned long height : {2UL, 6UL})
        {
            const auto src = extremes(width, height, static_cast<unsigned>(width * 7 + height));
            Planes scalar(width, height, KIV_COLOR_YUV420P);
            {
                SimdLimit limit(KivSimd::Scalar);
                // Proves that the limit took effect. Otherwise the reference might come from a
                // vector path and be compared with itself.
                ASSERT_EQ(KivSimd::Scalar, kivSimdInUse());
                scalar.run(RGBAToYUV420pIntr, src, 0, height);
            }
            for (KivSimd set : sets)
            {
                SimdLimit limit(set);
                ASSERT_EQ(set, kivSimdInUse());
                Planes vector(width, height, KIV_COLOR_YUV420P);
                vector.run(RGBAToYUV420pIntr, src, 0, height);
                EXPECT_TRUE(vector == scalar) << kivSimdName(set) << " at " << width << "x" << height;
            }
        }
    }
    // With every limit object gone, the best available set must be in use again, or later tests
    // would run on a slower path unnoticed.
    EXPECT_EQ(kivSimdAvailable(), kivSimdInUse());
}

TEST(NativeConverters, TheVectorPathEqualsItsScalarFormAtEveryWidth)
{
    // The scalar tail is the reference of the vector step: a picture whose
    // width is no multiple of 16 runs both, and every column must agree with
    // the same picture converted two columns at a time.
    for (unsigned long width : {16UL, 18UL, 34UL, 50UL, 64UL, 1922UL})
    {
        const unsigned long height = 6;
        const auto src = noise(width, height, static_cast<unsigned>(width));
        Planes whole(width, height, KIV_COLOR_YUV420P);
        whole.run(RGBAToYUV420pIntr, src, 0, height);
        // Two-column pictures take only the scalar path.
        for (unsigned long x = 0; x < width; x += 2)
        {
            // Two columns of four bytes over six rows, 48 bytes. Strips start at even columns and
            // are two wide because 4:2:0 averages 2 x 2 blocks; a strip from an odd column would
            // mix pixels of two blocks.
            std::vector<unsigned char> strip(4 * 2 * height);
            for (unsigned long y = 0; y < height; ++y)
                std::copy_n(&src[4 * (y * width + x)], 8, &strip[8 * y]);
            Planes part(2, height, KIV_COLOR_YUV420P);
            part.run(RGBAToYUV420pIntr, strip, 0, height);
            for (unsigned long y = 0; y < height; ++y)
            {
                // For width 18, column 16 and row 3, strip byte 6 is compared with byte 3 * 18 +
                // 16 = 70 of the whole picture.
                ASSERT_EQ(part.p0[2 * y], whole.p0[y * width + x]) << width << " " << x << " " << y;
                ASSERT_EQ(part.p0[2 * y + 1], whole.p0[y * width + x + 1]);
            }
            // A strip has one chroma sample per pair of rows, so y alone indexes it, while the
            // whole picture has width / 2 samples in each chroma row.
            for (unsigned long y = 0; y < height / 2; ++y)
            {
                ASSERT_EQ(part.p1[y], whole.p1[y * (width / 2) + x / 2]);
                ASSERT_EQ(part.p2[y], whole.p2[y * (width / 2) + x / 2]);
            }
        }
    }
}

// The bounds leave room for the different rounding seen in the reference table, where white
// differs by 6 levels in luma and by up to 3 in chroma.
TEST(NativeConverters, TheTwo420ConvertersStayWithinAFewLevelsOfEachOther)
{
    const auto src = noise(64, 8, 7);
    Planes plain(64, 8, KIV_COLOR_YUV420P);
    plain.run(RGBAToYUV420p, src, 0, 8);
    Planes intr(64, 8, KIV_COLOR_YUV420P);
    intr.run(RGBAToYUV420pIntr, src, 0, 8);
    for (size_t i = 0; i < plain.p0.size(); ++i)
        ASSERT_LE(std::abs(plain.p0[i] - intr.p0[i]), 8) << i;
    for (size_t i = 0; i < plain.p1.size(); ++i)
        ASSERT_LE(std::abs(plain.p1[i] - intr.p1[i]), 6) << i;
}

// ---------------------------------------------------------------------------
// Conversion context

namespace {

// ends[i] is the first source row after band i and also the start of band i + 1; outEnds gives the
// same for the output rows. Both need one entry per task, since the tests index them by task
// number.
struct BandCase
{
    unsigned long height;
    int tasks;
    unsigned long outHeight;
    std::vector<unsigned long> ends;
    std::vector<unsigned long> outEnds;
};

} // namespace

// An odd boundary would cut through a 2 x 2 chroma block, so each end must be even. 1050 rows over
// 4 tasks are 262.5 each: the exact ends 262.5, 525, 787.5 and 1050 become 262, 524, 788 and 1050.
TEST(NativeConvertContext, BandTablesSplitRowsOnEvenBoundaries)
{
    const BandCase cases[] = {
        {1080, 4, 720, {270, 540, 810, 1080}, {180, 360, 540, 720}},
        {1050, 4, 1050, {262, 524, 788, 1050}, {262, 524, 788, 1050}},
        {1050, 4, 788, {262, 524, 788, 1050}, {196, 394, 592, 788}},
        {900, 4, 900, {224, 450, 674, 900}, {224, 450, 674, 900}},
    };
    for (const BandCase& c : cases)
    {
        KivConvertContext context;
        // Type 1 (own converters) sets the band table without the library;
        // differing sizes are refused there, so the table is checked on a
        // same-size set-up and the output rows with distributeRowsToTasks.
        ASSERT_TRUE(context.initConversion(c.tasks, 1, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 64, c.height, 64, c.height));
        // Carries the previous end forward, so the bands must follow each other without a gap or
        // an overlap, beginning at row 0.
        unsigned long start = 0;
        for (int i = 0; i < c.tasks; ++i)
        {
            EXPECT_EQ(context.startRow(i), start);
            EXPECT_EQ(context.endRow(i), c.ends[i]) << c.height << " band " << i;
            start = c.ends[i];
        }
    }
}

TEST(NativeConvertContext, ScaledBandTablesGiveTheOutputRowsOfEachBand)
{
    if (!initLibAv())
        TESSEL_SKIP("libswscale is not loadable here");
    // The output ends fit the source ends scaled to the output height and taken to the nearest
    // even row: 262 of 1050 rows is 196.6 of 788, so 196, and 524 is 393.2, so 394.
    const BandCase cases[] = {
        {1080, 4, 720, {270, 540, 810, 1080}, {180, 360, 540, 720}},
        {1050, 4, 788, {262, 524, 788, 1050}, {196, 394, 592, 788}},
    };
    for (const BandCase& c : cases)
    {
        KivConvertContext context;
        ASSERT_TRUE(
            context.initConversion(c.tasks, 0, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 64, c.height, 64, c.outHeight));
        EXPECT_TRUE(context.usesLibrary());
        for (int i = 0; i < c.tasks; ++i)
        {
            EXPECT_EQ(context.endRow(i), c.ends[i]) << c.height << " band " << i;
            EXPECT_EQ(context.outEndRow(i), c.outEnds[i]) << c.height << " band " << i;
        }
    }
}

// Ten rows make only five pairs, and a pair is never split between bands, so at most five of the
// 32 bands can have work.
TEST(NativeConvertContext, TenRowsOverThirtyTwoTasksFillOnlyFiveBands)
{
    // Has to exist before initConversion, which logs the warning about the 40 tasks asked for.
    tessel_test::LogCapture log("warning");
    KivConvertContext context;
    ASSERT_TRUE(context.initConversion(40, 1, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 32, 10, 32, 10));
    EXPECT_TRUE(log.channel().contains("Only 32 are currently supported."));
    ASSERT_EQ(context.taskCount(), 32);
    std::vector<int> filled;
    for (int i = 0; i < 32; ++i)
        if (context.endRow(i) > context.startRow(i))
            filled.push_back(i);
    EXPECT_EQ(filled, (std::vector<int>{4, 11, 17, 23, 30}));
    EXPECT_EQ(context.endRow(31), 10UL);
    EXPECT_EQ(context.startRow(31), 10UL);

    // Every band, empty ones included, counts down: the frame completes.
    const auto src = noise(32, 10, 3);
    Planes out(32, 10, KIV_COLOR_YUV420P);
    KivConvertParam param{32,
                          10,
                          const_cast<unsigned char*>(src.data()),
                          128,
                          32,
                          10,
                          out.p0.data(),
                          32,
                          out.p1.data(),
                          out.p2.data(),
                          8,
                          0,
                          0,
                          0,
                          0};
    EXPECT_TRUE(context.convert(&param));
    Planes reference(32, 10, KIV_COLOR_YUV420P);
    reference.run(RGBAToYUV420pIntr, src, 0, 10);
    EXPECT_TRUE(out == reference);
}

TEST(NativeConvertContext, AnyTaskCountGivesTheBytesOfOneWholePictureCall)
{
    // With libswscale loaded where it can be, so that type 0 could choose it.
    if (!initLibAv() && tessel_test::requireAll())
        ADD_FAILURE() << "libswscale is not loadable here";
    // Sizes that do not divide evenly: 200 columns leave 8 after steps of 32 or 16, and 134 rows
    // over 3 tasks are 44.67 each, so bands differ in height.
    const unsigned long w = 200, h = 134;
    const auto src = noise(w, h, 11);
    struct Method
    {
        KivRGBConvType type;
        KivColorFormat format;
        KivConvFunction reference;
    };
    // Type 0 at the output's own size in 4:2:0 needs no scaling and takes
    // the vector converter even where libswscale is loaded.
    const Method methods[] = {{0, KIV_COLOR_YUV420P, RGBAToYUV420pIntr},
                              {1, KIV_COLOR_YUV420P, RGBAToYUV420pIntr},
                              {2, KIV_COLOR_YUV420P, RGBAToYUV420p},
                              {1, KIV_COLOR_YUV444P, RGBAToYUV444},
                              {2, KIV_COLOR_RGB24, BGRAToRGB24}};
    for (const Method& m : methods)
    {
        Planes reference(w, h, m.format);
        reference.run(m.reference, src, 0, h);
        // One context serves all task counts, so each initConversion must fully replace the band
        // table of the one before.
        KivConvertContext context;
        for (int tasks : {1, 2, 3, 7, 16, 32})
        {
            SCOPED_TRACE("type " + std::to_string(m.type) + " format " + std::to_string(m.format) + " tasks " +
                         std::to_string(tasks));
            ASSERT_TRUE(context.initConversion(tasks, m.type, KIV_COLOR_BGRA, m.format, w, h, w, h));
            EXPECT_FALSE(context.usesLibrary());
            Planes out(w, h, m.format);
            KivConvertParam param{w,
                                  h,
                                  const_cast<unsigned char*>(src.data()),
                                  4 * w,
                                  w,
                                  h,
                                  out.p0.data(),
                                  out.stride0,
                                  out.p1.empty() ? nullptr : out.p1.data(),
                                  out.p2.empty() ? nullptr : out.p2.data(),
                                  out.chromaStep,
                                  0,
                                  0,
                                  0,
                                  0};
            ASSERT_TRUE(context.convert(&param));
            EXPECT_TRUE(out == reference);
        }
    }
}

TEST(NativeConvertContext, InvalidMethodsAndUnscalableSizesAreRefused)
{
    tessel_test::LogCapture log("error");
    KivConvertContext context;
    EXPECT_FALSE(context.initConversion(4, 4, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 64, 64, 64, 64));
    EXPECT_TRUE(log.channel().contains("No valid function specified"));
    // The same arguments again must not count as a working set-up.
    EXPECT_FALSE(context.initConversion(4, 4, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 64, 64, 64, 64));

    // The own converters cannot scale: differing sizes never reach them.
    EXPECT_FALSE(context.initConversion(4, 1, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 128, 64, 64, 32));
    // All three planes point at one buffer because no conversion is expected to run. Its 4096
    // bytes would even hold the 64 x 34 luma plane used further down, which takes 2176.
    std::vector<unsigned char> src(4 * 128 * 64), out(64 * 32 * 2);
    KivConvertParam param{128, 64, src.data(), 512, 64, 32, out.data(), 64, out.data(), out.data(), 16, 0, 0, 0, 0};
    // A refused set-up must leave the context unusable, so convert() fails as well.
    EXPECT_FALSE(context.convert(&param));

    // A job whose geometry is not the context's is refused, not converted.
    ASSERT_TRUE(context.initConversion(2, 1, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, 64, 32, 64, 32));
    param = KivConvertParam{64, 34, src.data(), 256, 64, 34, out.data(), 64, out.data(), out.data(), 16, 0, 0, 0, 0};
    EXPECT_FALSE(context.convert(&param));
}

TEST(NativeConvertContext, TheLibraryConvertsInTheCaptureByteOrderAndScales)
{
    if (!initLibAv())
        TESSEL_SKIP("libswscale is not loadable here");
    // Left half red, right half blue: a swapped byte order would show as
    // blue on the left.
    const unsigned long w = 64, h = 32;
    std::vector<unsigned char> src(4 * w * h);
    for (unsigned long y = 0; y < h; ++y)
        for (unsigned long x = 0; x < w; ++x)
        {
            // Byte 0 carries red and byte 2 blue, although the format constant passed below is
            // called BGRA. This is the order the RGB24 checks expect back.
            unsigned char* p = &src[4 * (y * w + x)];
            p[0] = x < w / 2 ? 255 : 0;
            p[1] = 0;
            p[2] = x < w / 2 ? 0 : 255;
            p[3] = 255;
        }
    for (KivColorFormat format : {KIV_COLOR_YUV420P, KIV_COLOR_YUV444P, KIV_COLOR_RGB24})
    {
        for (unsigned long outW : {w, w / 2})
        {
            const unsigned long outH = outW == w ? h : h / 2;
            SCOPED_TRACE("format " + std::to_string(format) + " width " + std::to_string(outW));
            KivConvertContext context;
            ASSERT_TRUE(context.initConversion(4, 0, KIV_COLOR_BGRA, format, w, h, outW, outH));
            Planes out(outW, outH, format);
            KivConvertParam param{w,
                                  h,
                                  src.data(),
                                  4 * w,
                                  outW,
                                  outH,
                                  out.p0.data(),
                                  out.stride0,
                                  out.p1.empty() ? nullptr : out.p1.data(),
                                  out.p2.empty() ? nullptr : out.p2.data(),
                                  out.chromaStep,
                                  0,
                                  0,
                                  0,
                                  0};
            ASSERT_TRUE(context.convert(&param));
            // Sample well inside each half, away from the scaled edge.
            const unsigned long left = outW / 8, right = outW - outW / 8 - 1, row = outH / 2;
            if (format == KIV_COLOR_RGB24)
            {
                const unsigned char* l = &out.p0[3 * (row * outW + left)];
                const unsigned char* r = &out.p0[3 * (row * outW + right)];
                EXPECT_GT(l[0], 240);
                EXPECT_LT(l[2], 15);
                EXPECT_LT(r[0], 15);
                EXPECT_GT(r[2], 240);
            }
            else
            {
                // In 4:2:0 the chroma position is half the luma position both ways: column 8, row
                // 16 of a 64 wide picture is sample 8 * 32 + 4 = 260.
                const unsigned long cw = format == KIV_COLOR_YUV444P ? outW : outW / 2;
                const unsigned long cr = format == KIV_COLOR_YUV444P ? row : row / 2;
                const unsigned long cl = format == KIV_COLOR_YUV444P ? left : left / 2;
                const unsigned long crt = format == KIV_COLOR_YUV444P ? right : right / 2;
                // Red: Y 81, V 240; blue: Y 41, U 240 (within the library's rounding).
                EXPECT_NEAR(out.p0[row * outW + left], 81, 3);
                // V is high for red and U for blue, so one plane per side is enough: swapped bytes
                // would give V 109 on the left. The tolerance of 3 also covers the vector
                // converter, which type 0 takes for unscaled 4:2:0 and which gives 79 and 239 for
                // red.
                EXPECT_NEAR(out.p2[cr * cw + cl], 240, 3);
                EXPECT_NEAR(out.p0[row * outW + right], 41, 3);
                EXPECT_NEAR(out.p1[cr * cw + crt], 240, 3);
            }
        }
    }
}
