// Screen capture from a real X server: what the test draws with Xlib comes
// back in R, G, B, A order, from the requested area, scaled to the output.
// And the pixel copy behind it, on its own: every channel layout, width,
// stride and instruction set gives the bytes of the one-pixel-at-a-time rule.

#include "ScreenCapture.h"
#include "X11ScreenCapture.h"

#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

/// An Xlib client that fills rectangles on the root window.
class Painter
{
public:
    Painter() : m_display(XOpenDisplay(nullptr)) {}
    ~Painter()
    {
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    void fill(int x, int y, unsigned w, unsigned h, unsigned char r, unsigned char g, unsigned char b)
    {
        const Window root = DefaultRootWindow(m_display);
        GC gc = XCreateGC(m_display, root, 0, nullptr);
        XSetForeground(m_display, gc, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
        XSetSubwindowMode(m_display, gc, IncludeInferiors);
        XFillRectangle(m_display, root, gc, x, y, w, h);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

const unsigned char* pixel(const std::vector<unsigned char>& picture, unsigned width, unsigned x, unsigned y)
{
    return &picture[4 * (static_cast<size_t>(y) * width + x)];
}

const char* simdName(X11PixelSimd simd)
{
    switch (simd)
    {
    case X11PixelSimd::AVX2:
        return "AVX2";
    case X11PixelSimd::SSE2:
        return "SSE2";
    default:
        return "scalar";
    }
}

class X11ScreenCaptureIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
    }
    tessel_test::XvfbDisplay m_xvfb;
};

/// A capture that tracks damage of a 64 x 64 area painted 40, 50, 60, taken
/// until the damage of that drawing is in: a capture of the still screen
/// then needs no grab.
class X11DamageIntegration : public X11ScreenCaptureIntegration
{
protected:
    void SetUp() override
    {
        X11ScreenCaptureIntegration::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(painter.ok());
        ASSERT_TRUE(capture.ok());
        if (!capture.usesDamage())
            TESSEL_SKIP("the X server has no DAMAGE extension");
        painter.fill(area.x, area.y, area.width, area.height, 40, 50, 60);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&]() {
                const unsigned long before = capture.unchangedCaptures();
                return capture.capture(area, out.data(), 64, 64) && capture.unchangedCaptures() > before;
            },
            std::chrono::seconds(5)));
    }
    Painter painter;
    X11ScreenCapture capture;
    const ScreenRect area{0, 0, 64, 64};
    std::vector<unsigned char> out = std::vector<unsigned char>(4 * 64 * 64);
};

} // namespace

TEST_F(X11ScreenCaptureIntegration, CapturesWhatWasDrawnInCaptureByteOrder)
{
    Painter painter;
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 200, 100, 255, 0, 0);
    painter.fill(100, 0, 100, 100, 0, 0, 255);
    painter.fill(50, 50, 30, 30, 10, 200, 30);

    tessel_test::LogCapture log("information");
    std::unique_ptr<ScreenCapture> capture = ScreenCapture::create();
    ASSERT_NE(capture, nullptr);
    EXPECT_NE(capture->description().find("X11 on " + m_xvfb.name()), std::string::npos);
    auto* x11 = dynamic_cast<X11ScreenCapture*>(capture.get());
    ASSERT_NE(x11, nullptr);
    EXPECT_TRUE(x11->usesSharedMemory());

    std::vector<unsigned char> out(4 * 200 * 100);
    ASSERT_TRUE(capture->capture(ScreenRect{0, 0, 200, 100}, out.data(), 200, 100));
    struct Expect
    {
        unsigned x, y;
        unsigned char r, g, b;
    };
    for (const Expect& e : {Expect{10, 10, 255, 0, 0}, Expect{150, 90, 0, 0, 255}, Expect{60, 60, 10, 200, 30},
                            Expect{99, 0, 255, 0, 0}, Expect{100, 99, 0, 0, 255}})
    {
        const unsigned char* p = pixel(out, 200, e.x, e.y);
        EXPECT_EQ(p[0], e.r) << e.x << "," << e.y;
        EXPECT_EQ(p[1], e.g) << e.x << "," << e.y;
        EXPECT_EQ(p[2], e.b) << e.x << "," << e.y;
        EXPECT_EQ(p[3], 255);
    }

    // An area of its own: the green square alone. Its rows are no multiple of
    // the vector step, so the last pixels take the general path.
    std::vector<unsigned char> square(4 * 30 * 30);
    ASSERT_TRUE(capture->capture(ScreenRect{50, 50, 30, 30}, square.data(), 30, 30));
    for (unsigned i = 0; i < 30 * 30; ++i)
    {
        ASSERT_EQ(square[4 * i], 10) << i;
        ASSERT_EQ(square[4 * i + 1], 200) << i;
        ASSERT_EQ(square[4 * i + 2], 30) << i;
        ASSERT_EQ(square[4 * i + 3], 255) << i;
    }
}

TEST_F(X11ScreenCaptureIntegration, ScalesTheAreaToTheOutputSize)
{
    Painter painter;
    ASSERT_TRUE(painter.ok());
    // Left half white, right half black over 400 x 200.
    painter.fill(0, 0, 200, 200, 255, 255, 255);
    painter.fill(200, 0, 200, 200, 0, 0, 0);
    X11ScreenCapture capture;
    ASSERT_TRUE(capture.ok());
    std::vector<unsigned char> out(4 * 100 * 50);
    ASSERT_TRUE(capture.capture(ScreenRect{0, 0, 400, 200}, out.data(), 100, 50));
    EXPECT_EQ(pixel(out, 100, 10, 25)[0], 255);
    EXPECT_EQ(pixel(out, 100, 90, 25)[0], 0);
    // Across the edge the scaled picture steps from white to black.
    EXPECT_GT(pixel(out, 100, 48, 25)[0], 200);
    EXPECT_LT(pixel(out, 100, 51, 25)[0], 55);
}

TEST_F(X11DamageIntegration, AnUnchangedScreenIsServedWithoutANewGrabAndAChangeIsSeen)
{
    EXPECT_EQ(pixel(out, 64, 5, 5)[0], 40);
    EXPECT_EQ(pixel(out, 64, 5, 5)[2], 60);

    painter.fill(0, 0, 64, 64, 200, 10, 20);
    ASSERT_TRUE(tessel_test::waitUntil(
        [&]() { return capture.capture(area, out.data(), 64, 64) && pixel(out, 64, 5, 5)[0] == 200; },
        std::chrono::seconds(5)));
    EXPECT_EQ(pixel(out, 64, 5, 5)[2], 20);
}

TEST_F(X11DamageIntegration, AWaitForAChangeEndsAtTheChangeOrAtItsDeadline)
{

    // A still screen: the wait lasts until its deadline and says no change.
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(capture.waitForChange(start + std::chrono::milliseconds(200)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));

    // A drawing during the wait ends it, long before its deadline.
    std::thread drawer([this]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        painter.fill(0, 0, 64, 64, 200, 10, 20);
    });
    start = Clock::now();
    const bool changed = capture.waitForChange(start + std::chrono::seconds(60));
    drawer.join();
    EXPECT_TRUE(changed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    // The change the wait saw is the next capture's: a new grab, not the
    // last picture again.
    const unsigned long before = capture.unchangedCaptures();
    ASSERT_TRUE(capture.capture(area, out.data(), 64, 64));
    EXPECT_EQ(capture.unchangedCaptures(), before);
    EXPECT_EQ(pixel(out, 64, 5, 5)[0], 200);
    EXPECT_EQ(pixel(out, 64, 5, 5)[2], 20);
}

TEST_F(X11ScreenCaptureIntegration, AnAreaOffTheScreenIsAFailedCapture)
{
    X11ScreenCapture capture;
    ASSERT_TRUE(capture.ok());
    std::vector<unsigned char> out(4 * 64 * 64);
    EXPECT_FALSE(capture.capture(ScreenRect{100000, 0, 64, 64}, out.data(), 64, 64));
    EXPECT_FALSE(capture.capture(ScreenRect{0, 0, 0, 64}, out.data(), 64, 64));
    // And the connection still works afterwards.
    EXPECT_TRUE(capture.capture(ScreenRect{0, 0, 64, 64}, out.data(), 64, 64));
}

TEST(X11PixelCopy, EveryLayoutWidthStrideAndInstructionSetGivesTheBytesOfEachPixelsChannels)
{
    struct Case
    {
        const char* name;
        X11PixelLayout layout;
    };
    // B, G, R, X in memory (the usual 24-bit visual); R, G, B, X; X, R, G, B;
    // X, B, G, R; and ten-bit channels (depth 30), whose shifts are no byte's.
    const Case layouts[] = {{"bgrx", {16, 8, 0}},
                            {"rgbx", {0, 8, 16}},
                            {"xrgb", {8, 16, 24}},
                            {"xbgr", {24, 16, 8}},
                            {"30-bit", {20, 10, 0}}};
    struct Geometry
    {
        unsigned int width;
        unsigned int height;
        std::size_t inPadding;  // bytes after each input row
        std::size_t outPadding; // bytes after each output row
    };
    // Widths around the vector steps (4 and 8 pixels); padded strides; the
    // last two are large enough for the streamed stores.
    const Geometry geometries[] = {{1, 3, 0, 0},  {3, 2, 4, 0},   {7, 3, 0, 8},  {8, 2, 0, 0},      {9, 4, 12, 4},
                                   {15, 2, 0, 0}, {33, 3, 4, 12}, {67, 5, 0, 0}, {1027, 257, 0, 0}, {1021, 259, 8, 20}};
    // Offsets of the output from a 64-byte boundary, whole pixels and not.
    const std::size_t offsets[] = {0, 4, 12, 20, 3};
    std::vector<X11PixelSimd> sets{X11PixelSimd::Scalar};
    if (x11PixelSimdAvailable() >= X11PixelSimd::SSE2)
        sets.push_back(X11PixelSimd::SSE2);
    if (x11PixelSimdAvailable() >= X11PixelSimd::AVX2)
        sets.push_back(X11PixelSimd::AVX2);
    std::cout << "instruction sets compared: " << sets.size() << " (widest " << simdName(sets.back()) << ")\n";

    std::mt19937 random(40);
    constexpr unsigned char kUntouched = 0x5a;
    for (const Geometry& g : geometries)
    {
        const std::size_t inStride = 4 * static_cast<std::size_t>(g.width) + g.inPadding;
        std::vector<uint32_t> in((inStride * g.height + 3) / 4);
        for (uint32_t& p : in)
            p = static_cast<uint32_t>(random());
        const auto* inBytes = reinterpret_cast<const unsigned char*>(in.data());
        const std::size_t outStride = 4 * static_cast<std::size_t>(g.width) + g.outPadding;
        const std::size_t outBytes = outStride * g.height;
        std::vector<unsigned char> storage(outBytes + 128);
        auto* aligned =
            reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t{63});
        for (const Case& c : layouts)
            for (std::size_t offset : offsets)
            {
                // What the storage must hold afterwards: each pixel's channels
                // by the one-pixel rule, and every other byte untouched.
                const std::size_t start = static_cast<std::size_t>(aligned - storage.data()) + offset;
                std::vector<unsigned char> expected(storage.size(), kUntouched);
                const int shifts[3] = {c.layout.red, c.layout.green, c.layout.blue};
                for (std::size_t y = 0; y < g.height; ++y)
                    for (std::size_t x = 0; x < g.width; ++x)
                    {
                        uint32_t p = 0;
                        std::memcpy(&p, inBytes + y * inStride + 4 * x, 4);
                        unsigned char* e = &expected[start + y * outStride + 4 * x];
                        for (int channel = 0; channel < 3; ++channel)
                            e[channel] = static_cast<unsigned char>((p >> shifts[channel]) & 0xff);
                        e[3] = 255;
                    }
                for (X11PixelSimd simd : sets)
                {
                    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(g.width) + "x" + std::to_string(g.height) +
                                 ", paddings " + std::to_string(g.inPadding) + "/" + std::to_string(g.outPadding) +
                                 ", offset " + std::to_string(offset) + ", " + simdName(simd));
                    std::fill(storage.begin(), storage.end(), kUntouched);
                    x11PixelsToRGBA(inBytes, inStride, aligned + offset, outStride, g.width, g.height, c.layout, simd);
                    const auto diff = std::mismatch(storage.begin(), storage.end(), expected.begin());
                    ASSERT_TRUE(diff.first == storage.end())
                        << "byte " << (diff.first - storage.begin()) - static_cast<std::ptrdiff_t>(start) << ": "
                        << int{*diff.first} << " instead of " << int{*diff.second};
                }
            }
    }
}
