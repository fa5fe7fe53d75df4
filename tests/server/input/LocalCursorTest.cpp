// The local cursor capture: names, the file cache, what a cycle reports, on
// a scripted cursor source (for shapes X cannot show: none, 300 x 20) and on
// the XFixes cursor of a private Xvfb with a cursor built from known bitmaps.

#include "CursorFile.h"
#include "CursorImage.h"
#include "CursorHub.h"
#include "LocalCursorThread.h"
#include "TestCursor.h"
#include "TestSupport.h"
#include "X11CursorImage.h"
#include "XvfbDisplay.h"
#include "checkCursorObj.h"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

/// A cursor source that plays a script: each read takes the next shape (the
/// last one stays); nullopt-like entries (width -1) mean "no image".
class ScriptedCursorImage : public kiv::CursorImage
{
public:
    bool ok() const override { return true; }
    // Plays one entry per call. An empty script and an entry of negative width both give false. A
    // shape with a side over maxSide still gives true, with its size kept and its pixels empty:
    // 300 x 20 against a limit of 256 comes back that way.
    bool current(kiv::CursorPicture& picture, int maxSide) override
    {
        // Counted before the early returns, so a failed read counts too and a zero proves that the
        // source was left alone.
        ++reads;
        if (shapes.empty())
            return false;
        const kiv::CursorPicture shape = shapes.front();
        // The last entry is kept, so a test can check as often as it likes without running the
        // script dry.
        if (shapes.size() > 1)
            shapes.pop_front();
        if (shape.width < 0)
            return false;
        picture = shape;
        if (shape.width > maxSide || shape.height > maxSide)
            picture.pixels.clear();
        return true;
    }
    bool pointerPosition(int& x, int& y) override
    {
        x = pointerX;
        y = pointerY;
        return true;
    }

    std::deque<kiv::CursorPicture> shapes;
    int pointerX = 100;
    int pointerY = 200;
    int reads = 0;
};

/// Records what the capture tells the hub; the file cache is a map.
class RecordingCursorHub : public kiv::CursorHub
{
public:
    bool isCapturingCursor() override { return false; }
    bool localCursorEnabled() override { return true; }
    int connectedClients() override { return clients; }
    void updateClientCursor(const std::string& name, int, int) override { updates.push_back(name); }
    bool hasCachedFile(const std::string& name) override { return files.count(name) != 0; }
    // Refuses a name that is already there and keeps the first bytes. They are copied, so the map
    // does not depend on the caller's buffer after the call.
    bool addCachedFile(const std::string& name, unsigned char* data, unsigned size) override
    {
        if (files.count(name) != 0)
            return false;
        files[name] = std::vector<unsigned char>(data, data + size);
        return true;
    }

    int clients = 1;
    std::vector<std::string> updates;
    std::map<std::string, std::vector<unsigned char>> files;
};

// Builds an opaque picture in one shade of blue: 32 x 32 gives 4096 bytes, four to a pixel, with
// blue first and alpha last. Two pictures of the same size and shade have equal pixels whatever
// their hot spots.
kiv::CursorPicture solid(int width, int height, uint8_t blue, double hotX = 0, double hotY = 0)
{
    kiv::CursorPicture shape;
    shape.width = width;
    shape.height = height;
    shape.hotX = hotX;
    shape.hotY = hotY;
    shape.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (std::size_t i = 0; i < shape.pixels.size(); i += 4)
    {
        shape.pixels[i] = blue;
        shape.pixels[i + 3] = 255;
    }
    return shape;
}

kiv::CursorPicture noImage()
{
    kiv::CursorPicture shape;
    shape.width = -1;
    return shape;
}

/// The name the capture gives a picture: the stem over the integer 32 and the pixels.
std::string expectedName(const kiv::CursorPicture& shape)
{
    std::string data(4, '\0');
    // The integer is laid out low byte first; the other three bytes are already zero.
    data[0] = 32;
    data.append(shape.pixels.begin(), shape.pixels.end());
    // Zero-filled so that the stem is terminated: f480962 has seven characters and leaves the
    // eighth byte for the end.
    char stem[8] = {0};
    kiv::getMD5UrlBase(&data[0], static_cast<int>(data.size()), stem);
    return std::string(stem) + ".cur";
}

// Joins two bytes low byte first, as .cur files store their numbers: 5 and 0 give 5, 0 and 1 give
// 256. There is no range check, so at + 1 must lie inside the file.
uint16_t read16(const std::vector<unsigned char>& bytes, std::size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

TEST(LocalCursorCapture, NoImageIsReportedOnceAsNullCur)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    source.shapes = {noImage()};
    // The directory is given without its final slash here and the capture adds one, since file
    // names are appended to it directly.
    kiv::checkCursorObj capture("/web/cursors", source, host);
    EXPECT_EQ(capture.directory(), "/web/cursors/");
    EXPECT_TRUE(capture.checkCursor());
    EXPECT_EQ(capture.name(), "null.cur");
    EXPECT_TRUE(capture.imageChanged());
    source.pointerX += 5;
    EXPECT_FALSE(capture.checkCursor()) << "no image: a move alone is not reported";
    EXPECT_TRUE(host.files.empty()) << "nothing is built for null.cur";
}

TEST(LocalCursorCapture, ANewShapeIsNamedByItsPixelsAndCachedAsACurFile)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    const kiv::CursorPicture arrow = solid(32, 32, 0x40, 5, 3);
    source.shapes = {arrow};
    kiv::checkCursorObj capture("/web/cursors/", source, host);
    ASSERT_TRUE(capture.checkCursor());
    EXPECT_TRUE(capture.imageChanged());
    EXPECT_EQ(capture.name(), expectedName(arrow));
    EXPECT_EQ(kiv::checkCursorObj::lastCursorName(), capture.name());
    ASSERT_EQ(host.files.count("/web/cursors/" + capture.name()), 1u);
    const std::vector<unsigned char>& file = host.files["/web/cursors/" + capture.name()];
    // A .cur file with one image: 6 bytes of header, 16 of directory entry and 40 of bitmap header
    // make 62. Then come 32 x 32 x 4 = 4096 bytes of colour and 32 mask rows of 4 bytes, 128,
    // together 4286. The hot spot is in the directory entry, x at byte 10 and y at byte 12.
    ASSERT_EQ(file.size(), 4286u);
    EXPECT_EQ(read16(file, 10), 5);
    EXPECT_EQ(read16(file, 12), 3);
    EXPECT_TRUE(std::equal(arrow.pixels.begin(), arrow.pixels.end(), file.begin() + 62));
    for (std::size_t i = 62 + 4096; i < file.size(); ++i)
        ASSERT_EQ(file[i], 0) << "the capture's mask is all zero";
}

TEST(LocalCursorCapture, AFullyTransparentCaptureIsNamedF480962)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    kiv::CursorPicture clear = solid(32, 32, 0);
    // The alpha bytes that solid() set to 255 have to go as well for the picture to be fully
    // transparent.
    std::fill(clear.pixels.begin(), clear.pixels.end(), 0);
    source.shapes = {clear};
    kiv::checkCursorObj capture("/c/", source, host);
    ASSERT_TRUE(capture.checkCursor());
    // A literal and not expectedName(), which calls the project's own hash function and would
    // follow a change in it.
    EXPECT_EQ(capture.name(), "f480962.cur");
}

TEST(LocalCursorCapture, SameShapeWithAnotherHotSpotKeepsItsNameAndFile)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    // Equal pixels with different hot spots. The name comes from the pixels, so the second shape
    // counts as no change and its (9, 9) does not reach the file.
    source.shapes = {solid(16, 16, 0x80, 1, 1), solid(16, 16, 0x80, 9, 9)};
    kiv::checkCursorObj capture("/c/", source, host);
    ASSERT_TRUE(capture.checkCursor());
    const std::string first = capture.name();
    EXPECT_FALSE(capture.checkCursor()) << "neither name nor position changed";
    EXPECT_EQ(capture.name(), first);
    ASSERT_EQ(host.files.size(), 1u);
    EXPECT_EQ(read16(host.files.begin()->second, 10), 1) << "the cached file keeps the first hot spot";
}

TEST(LocalCursorCapture, APointerMoveAloneIsReportedWithoutImageChange)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    source.shapes = {solid(8, 8, 1)};
    kiv::checkCursorObj capture("/c/", source, host);
    ASSERT_TRUE(capture.checkCursor());
    // The script has one shape left, so the next check differs from the first in the pointer
    // alone: x goes from 100 to 640.
    source.pointerX = 640;
    EXPECT_TRUE(capture.checkCursor());
    EXPECT_TRUE(capture.positionChanged());
    EXPECT_FALSE(capture.imageChanged());
    EXPECT_EQ(capture.lastX(), 640);
}

TEST(LocalCursorCapture, ACursorOver256IsRefusedAndTheNextOneReportedNormally)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    const kiv::CursorPicture small = solid(32, 32, 7);
    // One shape per check. The wide one stands twice to match the two cycles of the loop below.
    // 300 is over the limit and 20 is not, so one long side is enough for a refusal.
    source.shapes = {solid(16, 16, 3), solid(300, 20, 9), solid(300, 20, 9), small};
    kiv::checkCursorObj capture("/c/", source, host);
    ASSERT_TRUE(capture.checkCursor());
    const std::string before = capture.name();
    for (int cycle = 0; cycle < 2; ++cycle)
    {
        EXPECT_FALSE(capture.checkCursor()) << "refused, pointer still";
        EXPECT_EQ(capture.name(), before);
        EXPECT_EQ(kiv::checkCursorObj::lastCursorName(), before);
    }
    EXPECT_EQ(host.files.size(), 1u);
    ASSERT_TRUE(capture.checkCursor());
    EXPECT_EQ(capture.name(), expectedName(small));
}

TEST(LocalCursorCapture, InvalidatingTheNameMakesTheNextCheckReportItAgain)
{
    ScriptedCursorImage source;
    RecordingCursorHub host;
    source.shapes = {solid(8, 8, 2)};
    kiv::checkCursorObj capture("/c/", source, host);
    ASSERT_TRUE(capture.checkCursor());
    EXPECT_FALSE(capture.checkCursor());
    // A static call: the last name belongs to the class and not to one capture. Shape and pointer
    // stay the same, so the next report comes from the forgotten name alone.
    kiv::checkCursorObj::invalidateLastCursorName();
    EXPECT_TRUE(capture.checkCursor());
    EXPECT_TRUE(capture.imageChanged());
    EXPECT_EQ(host.files.size(), 1u) << "a known file is not built again";
}

TEST(LocalCursorThread, CyclesCaptureOnlyWithClientsAndSendOnlyNewNames)
{
    auto owned = std::make_unique<ScriptedCursorImage>();
    // Taken before the source is moved into the thread. The move hands over ownership but leaves
    // the object where it is, so the reference holds while the thread object keeps the source.
    ScriptedCursorImage& source = *owned;
    RecordingCursorHub host;
    const kiv::CursorPicture first = solid(8, 8, 10);
    const kiv::CursorPicture second = solid(8, 8, 20);
    source.shapes = {first, first, second};
    // startThread() is not called here. The cycles run on the test's own thread, one for each
    // checkCursor(), so the script's position is known at each step.
    kiv::LocalCursorThread thread(host, std::move(owned), "/w/cursors", 40);
    host.clients = 0;
    thread.checkCursor();
    EXPECT_EQ(source.reads, 0) << "no client: no capture";
    host.clients = 1;
    // This cycle reads the first entry and sends its name. The next reads the same shape with the
    // pointer at 333 and sends nothing, and the last reads the second shape: three reads, two
    // updates.
    thread.checkCursor();
    source.pointerX = 333;
    thread.checkCursor();
    EXPECT_EQ(thread.lastX(), 333);
    thread.checkCursor();
    ASSERT_EQ(host.updates.size(), 2u) << "a move alone sends nothing";
    EXPECT_EQ(host.updates[0], expectedName(first));
    EXPECT_EQ(host.updates[1], expectedName(second));
}

TEST(LocalCursorThread, TheRunningThreadReportsTheFirstShapeAndStops)
{
    auto owned = std::make_unique<ScriptedCursorImage>();
    owned->shapes = {solid(8, 8, 30)};
    RecordingCursorHub host;
    kiv::LocalCursorThread thread(host, std::move(owned), "/w/cursors", 20);
    thread.startThread();
    // Waits on the thread's own counter and not for a fixed time, so a slow machine gets up to 5
    // s.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return thread.cpCount() > 3; }, std::chrono::milliseconds(5000)));
    // The hub's vector has no lock, so the test looks at it after the thread has been stopped.
    thread.stopThread();
    ASSERT_FALSE(host.updates.empty());
    EXPECT_EQ(host.updates.front(), expectedName(solid(8, 8, 30)));
}

// ---------------------------------------------------------------- on X

constexpr int kWindowX = 100;
constexpr int kWindowY = 80;
constexpr unsigned kCursorSide = tessel_test::kTestCursorSide;

/// A window on a private Xvfb whose cursor the test builds from bitmaps: the
/// top half in the foreground colour (red), the bottom half in the
/// background colour (blue), the two right columns transparent; hot spot (3, 5).
class CursorCaptureIntegration : public ::testing::Test
{
protected:
    // Puts a 200 x 150 window at (100, 80) and gives the cursor helper the point (150, 120), which
    // lies inside it: X shows a window's cursor while the pointer is over that window.
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_display = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_display, nullptr);
        const Window root = DefaultRootWindow(m_display);
        XSetWindowAttributes attributes{};
        // Keeps a window manager from moving or framing the window, so that its corner stays where
        // the pointer positions expect it.
        attributes.override_redirect = True;
        attributes.event_mask = StructureNotifyMask;
        m_window = XCreateWindow(m_display, root, kWindowX, kWindowY, 200, 150, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        m_cursor = tessel_test::defineTestCursor(m_display, m_window, kWindowX + 50, kWindowY + 40);
    }

    void TearDown() override
    {
        // Null when SetUp() left before opening the display. Closing the connection also frees the
        // window and the cursor made on it.
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }

    /// Waits until the source shows the test's cursor (16 x 16).
    bool readTestCursor(kiv::CursorImage& source, kiv::CursorPicture& picture)
    {
        return tessel_test::waitUntil(
            [&] {
                // Until the window's own cursor is up the source may show another one, and the
                // size tells them apart. The picture of the successful read stays in the caller's
                // variable.
                return source.current(picture, 256) && picture.width == static_cast<int>(kCursorSide) &&
                       picture.height == static_cast<int>(kCursorSide);
            },
            std::chrono::milliseconds(5000));
    }

    tessel_test::XvfbDisplay m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;
    Cursor m_cursor = 0;
};

const uint8_t kRedBGRA[4] = {0, 0, 255, 255};
const uint8_t kBlueBGRA[4] = {255, 0, 0, 255};
const uint8_t kClearBGRA[4] = {0, 0, 0, 0};

TEST_F(CursorCaptureIntegration, XFixesPixelsComeBottomRowFirstAsPremultipliedBGRA)
{
    kiv::X11CursorImage source;
    ASSERT_TRUE(source.ok());
    kiv::CursorPicture picture;
    ASSERT_TRUE(readTestCursor(source, picture)) << "the window's cursor under the pointer";
    EXPECT_EQ(picture.hotX, 3);
    EXPECT_EQ(picture.hotY, 5);
    ASSERT_EQ(picture.pixels.size(), kCursorSide * kCursorSide * 4);
    struct Probe
    {
        int row; // in the picture, from the top
        int column;
        const uint8_t* bgra;
    };
    // The probes lie on the edges of the areas: rows 7 and 8 on either side of the colour change,
    // column 13 the last opaque one, 14 and 15 the transparent ones.
    const Probe probes[] = {{0, 0, kRedBGRA},    {7, 13, kRedBGRA},   {8, 0, kBlueBGRA},
                            {15, 13, kBlueBGRA}, {0, 14, kClearBGRA}, {15, 15, kClearBGRA}};
    for (const Probe& probe : probes)
    {
        // The buffer starts with the bottom row. Picture row 0 is buffer row 15, which starts at
        // byte 15 x 16 x 4 = 960; picture row 15 starts at byte 0.
        const int bufferRow = static_cast<int>(kCursorSide) - 1 - probe.row;
        const uint8_t* pixel = &picture.pixels[(static_cast<std::size_t>(bufferRow) * kCursorSide + probe.column) * 4];
        EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), std::vector<uint8_t>(probe.bgra, probe.bgra + 4))
            << "picture row " << probe.row << ", column " << probe.column;
    }
    int x = 0;
    int y = 0;
    ASSERT_TRUE(source.pointerPosition(x, y));
    EXPECT_EQ(x, kWindowX + 50);
    EXPECT_EQ(y, kWindowY + 40);
}

TEST_F(CursorCaptureIntegration, TheCaptureCachesTheXCursorAsACurFileWithItsHotSpot)
{
    kiv::X11CursorImage source;
    ASSERT_TRUE(source.ok());
    kiv::CursorPicture picture;
    ASSERT_TRUE(readTestCursor(source, picture));
    RecordingCursorHub host;
    kiv::checkCursorObj capture("/www/cursors", source, host);
    ASSERT_TRUE(capture.checkCursor());
    ASSERT_EQ(capture.name(), expectedName(picture));
    ASSERT_EQ(host.files.count("/www/cursors/" + capture.name()), 1u);
    const std::vector<unsigned char>& file = host.files["/www/cursors/" + capture.name()];
    // A mask row of 16 pixels takes 2 bytes and is padded to 4, so 16 rows take 64: 62 + 1024 + 64
    // = 1150.
    ASSERT_EQ(file.size(), 62u + 16 * 16 * 4 + 4 * 16);
    EXPECT_EQ(file[6], 16);
    EXPECT_EQ(read16(file, 10), 3);
    EXPECT_EQ(read16(file, 12), 5);
    // The file's first colour row is the picture's bottom row: blue.
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + 62, file.begin() + 66),
              std::vector<unsigned char>(kBlueBGRA, kBlueBGRA + 4));
    // The sixteenth colour row starts at 62 + 960 = 1022 and holds the picture's top row, which is
    // red.
    const std::size_t lastRow = 62 + 15 * 16 * 4;
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + lastRow, file.begin() + lastRow + 4),
              std::vector<unsigned char>(kRedBGRA, kRedBGRA + 4));
}

} // namespace
