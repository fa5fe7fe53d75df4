// The X11 display list: its layout file and EDID parsing, and on a private
// Xvfb server the displays it reports and the changes the display monitor
// sees when the layout changes.

#include "X11DisplayList.h"
#include "DisplayTestSupport.h"
#include "MacOSDisplayEntry.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using display_test::PostedEvent;
using kiv::DisplayConfig;
using kiv::DisplayMonitorThread;
using kiv::KivEvent;
using kiv::X11DisplayList;

namespace {

// Walks one layout text through the parser. Of its six lines only two become displays: the comment
// line and the blank one are skipped, "12x+0+0" has no height, and the second "left" repeats a
// name already taken, so the first one's 1920x1080 stands.
TEST(X11DisplayList, LayoutLinesBecomeMonitorsWithStableIdentities)
{
    const std::vector<kiv::DisplayInfo> displays =
        X11DisplayList::parseLayout("# two monitors side by side\n"
                                    "left 1920x1080+0+0\n"
                                    "right 1280x1024+1920+0 asleep   # the second one sleeps\n"
                                    "broken 12x+0+0\n"
                                    "left 800x600+0+0\n"
                                    "\n");
    // The size is asserted, not just expected, because the checks below index both elements.
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, "left");
    EXPECT_EQ(displays[1].x, 1920);
    EXPECT_EQ(displays[1].width, 1280);
    EXPECT_EQ(displays[1].height, 1024);
    EXPECT_FALSE(displays[0].asleep);
    EXPECT_TRUE(displays[1].asleep);
    EXPECT_NE(displays[0].id, displays[1].id);
    EXPECT_NE(displays[0].uuid, displays[1].uuid);
    // The same name always gives the same identity, wherever it is listed.
    const std::vector<kiv::DisplayInfo> again = X11DisplayList::parseLayout("right 640x480+0+0\nleft 640x480+640+0\n");
    // This layout lists the names in reverse order and with other sizes, so again[0] is matched
    // with displays[1]. Identity follows the name alone, not position or geometry.
    EXPECT_EQ(again[0].id, displays[1].id);
    EXPECT_EQ(again[0].uuid, displays[1].uuid);
    EXPECT_EQ(again[1].uuid, displays[0].uuid);
}

// A mirror needs both the same size and the same origin: a and b share 1920x1080+0+0, while c has
// their size but starts at x 1920 and so stays out of the set.
TEST(X11DisplayList, EqualRectanglesAreMirrors)
{
    const std::vector<kiv::DisplayInfo> displays =
        X11DisplayList::parseLayout("a 1920x1080+0+0\nb 1920x1080+0+0\nc 1920x1080+1920+0\n");
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_TRUE(displays[0].inMirrorSet);
    EXPECT_TRUE(displays[1].inMirrorSet);
    EXPECT_FALSE(displays[2].inMirrorSet);
}

TEST(X11DisplayList, IdsAreNonZeroPositiveAndUuidsPrintInUpperCase)
{
    for (const char* name : {"", "screen", "DP-1", "HDMI-A-2"})
    {
        const uint32_t id = X11DisplayList::idForName(name);
        EXPECT_NE(id, 0u) << name;
        // Below 0x80000000 the top bit is clear, so an id stays positive when it is held in a
        // signed 32-bit integer.
        EXPECT_LT(id, 0x80000000u) << name;
    }
    kiv::DisplayUuid uuid;
    // Parsing accepts lower-case hex digits, and printing turns them into upper case.
    ASSERT_TRUE(kiv::DisplayUuid::fromString("98726600-0000-0000-0000-00000000abcd", uuid));
    EXPECT_EQ(uuid.toString(), "98726600-0000-0000-0000-00000000ABCD");
    // Two rejected forms: a last character that is no hex digit, then a string without the
    // hyphens.
    EXPECT_FALSE(kiv::DisplayUuid::fromString("98726600-0000-0000-0000-00000000abcg", uuid));
    EXPECT_FALSE(kiv::DisplayUuid::fromString("98726600000000000000000000000000abcd", uuid));
}

TEST(X11DisplayList, ProductNameComesFromTheEdidNameDescriptor)
{
    // An EDID base block has 128 bytes, with 18-byte descriptors from offset 54, so the second one
    // covers bytes 72 to 89. The array below fills exactly that: five header bytes with the tag
    // 0xFC at index 3, then 13 bytes of text. The name ends at the newline, so the padding space
    // after it is not part of the result.
    std::vector<uint8_t> edid(128, 0);
    // Descriptor 2 (offset 72): display product name, newline-terminated.
    const uint8_t descriptor[] = {0, 0, 0, 0xFC, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', '7', '2', '0', 'Q', '\n', ' '};
    std::copy(std::begin(descriptor), std::end(descriptor), edid.begin() + 72);
    EXPECT_EQ(X11DisplayList::edidProductName(edid), "DELL U2720Q");
    // A full block without a name descriptor gives an empty name. So does a 60-byte one, which
    // ends inside the first descriptor.
    EXPECT_EQ(X11DisplayList::edidProductName(std::vector<uint8_t>(128, 0)), "");
    EXPECT_EQ(X11DisplayList::edidProductName(std::vector<uint8_t>(60, 0)), "");
}

/// A private Xvfb with a 3840x1080 screen and the display code reading it
/// through the X11 backend, with a layout file the test rewrites.
class X11DisplayListIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_layout = m_dir.file("layout");
        // The monitor, the configuration and the hub are static and outlive a test, so each test
        // starts by resetting them before it installs its own display list and hub.
        kiv::DisplayMonitorThread::resetForTest();
        DisplayConfig::resetForTest();
        DisplayConfig::setDisplayList(std::unique_ptr<kiv::DisplayList>(new X11DisplayList()));
        kiv::DisplayHub::install(&m_host);
        display_test::setStreamLimit(2560, 1440);
    }
    void TearDown() override
    {
        // The variable belongs to the whole process. Left set, it would point later tests at this
        // test's layout file.
        unsetenv(X11DisplayList::kLayoutVariable);
        DisplayConfig::resetForTest();
        DisplayConfig::setDisplayList(nullptr);
        // The installed hub is a member of this fixture, so the pointer has to be withdrawn before
        // the fixture is destroyed.
        kiv::DisplayHub::install(nullptr);
    }
    void writeLayout(const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the text is complete on
        // disk before the variable names the file. Opening it truncates, so each call replaces the
        // former layout.
        std::ofstream(m_layout) << text;
        setenv(X11DisplayList::kLayoutVariable, m_layout.c_str(), 1);
    }
    static kiv::DisplayConfig& config() { return DisplayConfig::g_currentConfig; }

    // Declared first, the server is started before the other members and destroyed after them.
    tessel_test::XvfbDisplay m_xvfb{"3840x1080x24"};
    tessel_test::TempDir m_dir;
    std::string m_layout;
    display_test::RecordingDisplayHub m_host;
};

// No layout is written here, so the display comes from the X screen itself: one display of the
// full 3840x1080.
TEST_F(X11DisplayListIntegration, PlainScreenIsOneDisplay)
{
    X11DisplayList list;
    std::vector<kiv::DisplayInfo> displays;
    ASSERT_TRUE(list.onlineDisplays(displays));
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].x, 0);
    EXPECT_EQ(displays[0].width, 3840);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_FALSE(displays[0].inMirrorSet);
    EXPECT_FALSE(displays[0].asleep);
    EXPECT_NE(list.describe().find("X11 on " + m_xvfb.name()), std::string::npos);

    // Read twice, the display keeps its identity.
    std::vector<kiv::DisplayInfo> again;
    ASSERT_TRUE(list.onlineDisplays(again));
    EXPECT_EQ(again[0].id, displays[0].id);
    EXPECT_EQ(again[0].uuid, displays[0].uuid);

    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    ASSERT_EQ(DisplayConfig::getDisplayCount(), 1);
    kiv::MacOSDisplayEntry* display = config().getDisplayByIdx(0, nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_FALSE(display->isLoginDisplay());
    // 3840x1080 under the default limit 2560x1440: the longer side is held to 2560.
    EXPECT_EQ(display->m_streamWidth, 2560);
    // The height keeps the aspect ratio: 1080 * 2560 / 3840 = 720, well under the limit of 1440.
    EXPECT_EQ(display->m_streamHeight, 720);
    EXPECT_EQ(display->outputName(), "Virtual/Headless Display");
    int width = 0;
    int height = 0;
    uint32_t id = 0;
    ASSERT_TRUE(list.mainDisplay(id, width, height));
    EXPECT_EQ(id, displays[0].id);
    ASSERT_TRUE(list.mainDisplayImageSize(width, height));
    EXPECT_EQ(width, 3840);
}

TEST_F(X11DisplayListIntegration, LayoutChangesReachTheHub)
{
    writeLayout("left 1920x1080+0+0\n");
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    ASSERT_EQ(DisplayConfig::getDisplayCount(), 1);
    // Copied by value, so the comparison at the end does not depend on this entry object.
    const kiv::DisplayUuid leftUuid = *config().getDisplayByIdx(0, nullptr)->m_uuid;

    struct Step
    {
        const char* layout;
        const char* text;
        PostedEvent event;
        int count;
    };
    // The steps build on each other, each starting from the layout before it: 1 to 2 displays, 2
    // with a new size, 2 to 3, 3 to 1. The second and third post the same event type and differ in
    // the number, -1 for a changed layout and -2 for a changed count. The third also resizes and
    // moves displays, yet only the count change is reported.
    const Step steps[] = {
        {"left 1920x1080+0+0\nright 1920x1080+1920+0\n",
         "Found multiple displays, clients need to reconnect",
         {KivEvent::VS_SingleToMultiModeChange, -1},
         2},
        {"left 1920x1080+0+0\nright 1280x720+1920+0\n",
         "Display configuration changed (e.g. size, location, ...)",
         {KivEvent::VS_ScreenLayoutUpdate, -1},
         2},
        {"left 1280x1080+0+0\nright 1280x720+1280+0\nthird 1280x1080+2560+0\n",
         "Number of displays changed, clients need to reconnect",
         {KivEvent::VS_ScreenLayoutUpdate, -2},
         3},
        {"left 1280x1080+0+0\n",
         "Changed to single display mode, clients need to reconnect",
         {KivEvent::VS_MultiToSingleModeChange, -1},
         1},
    };
    for (const Step& step : steps)
    {
        // A new capture and an emptied hub for each step, so that a message or event of an earlier
        // step cannot satisfy this one.
        tessel_test::LogCapture capture("debug");
        m_host.clearEvents();
        writeLayout(step.layout);
        EXPECT_TRUE(DisplayMonitorThread::updateDisplayEntries()) << step.layout;
        EXPECT_TRUE(capture.channel().contains(step.text)) << step.layout;
        // Comparing the whole list also proves that the step posted exactly one event.
        EXPECT_EQ(m_host.events(), std::vector<PostedEvent>{step.event}) << step.layout;
        EXPECT_EQ(DisplayConfig::getDisplayCount(), step.count) << step.layout;
    }
    // The first display kept its identity through all of it.
    kiv::MacOSDisplayEntry* left = config().getDisplayByIdx(0, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(*left->m_uuid, leftUuid);
    EXPECT_EQ(left->width(), 1280);
    // An unchanged layout reports nothing.
    m_host.clearEvents();
    EXPECT_FALSE(DisplayMonitorThread::updateDisplayEntries());
    EXPECT_TRUE(m_host.events().empty());
}

TEST_F(X11DisplayListIntegration, SleepAndMirrorsFromTheLayout)
{
    writeLayout("left 1920x1080+0+0\nright 1920x1080+1920+0\n");
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    // Kept across the next update, which changes the sleep flag in this same entry. The mirror
    // step later takes the entry out of the list, so the pointer is not used after that.
    kiv::MacOSDisplayEntry* right = config().getDisplayByIdx(1, nullptr);
    ASSERT_NE(right, nullptr);
    tessel_test::LogCapture capture("debug");
    // Falling asleep alone is no layout change.
    writeLayout("left 1920x1080+0+0\nright 1920x1080+1920+0 asleep\n");
    EXPECT_FALSE(DisplayMonitorThread::updateDisplayEntries());
    EXPECT_TRUE(right->m_asleep);
    EXPECT_TRUE(capture.channel().contains("Display 1: => asleep"));
    EXPECT_TRUE(m_host.events().empty());
    // Mirrored onto the left one, the right display is hidden.
    writeLayout("left 1920x1080+0+0\nright 1920x1080+0+0\n");
    EXPECT_TRUE(DisplayMonitorThread::updateDisplayEntries());
    // Nobody streamed it, so the clean-up removed its entry at once.
    EXPECT_EQ(config().m_displays.size(), 1u);
    EXPECT_EQ(DisplayConfig::getDisplayCount(), 1);
    EXPECT_EQ(m_host.events(), std::vector<PostedEvent>{PostedEvent(KivEvent::VS_MultiToSingleModeChange, -1)});
}

TEST_F(X11DisplayListIntegration, MonitorThreadNoticesAnAddedDisplay)
{
    writeLayout("left 1920x1080+0+0\n");
    ASSERT_TRUE(kiv::DisplayMonitorThread::initializeDisplayConfig());
    // Initialising leaves a monitor instance behind. It is stopped and reset so that the one
    // created below starts with the interval set here.
    kiv::DisplayMonitorThread::m_instance.load()->stopDisplayMonitorThread();
    kiv::DisplayMonitorThread::resetForTest();
    // Read once before storing, so that the setting is already loaded and a later read keeps the
    // stored value.
    kiv::DisplayMonitorThread::m_screenSizePollingInterval.get();
    kiv::DisplayMonitorThread::m_screenSizePollingInterval.m_value.store(1000);
    kiv::DisplayMonitorThread::initInstance();
    writeLayout("left 1920x1080+0+0\nright 1920x1080+1920+0\n");
    // The update is not called by hand here: the event has to come from the monitor itself. The
    // wait ends as soon as one arrives, and 20 seconds is only the upper bound.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !m_host.events().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(m_host.events().front(), PostedEvent(KivEvent::VS_SingleToMultiModeChange, -1));
    kiv::DisplayMonitorThread::resetForTest();
    // The configuration outlives the monitor's reset and still holds both displays.
    EXPECT_EQ(DisplayConfig::getDisplayCount(), 2);
}

} // namespace
