// The display registry over scripted displays: loading (mirror sets, the
// display limit, missing UUIDs, the login window), users and the clean-up,
// lookups and logs.

#include "DisplayTestSupport.h"
#include "KivServerGlobals.h"
#include "MacOSDisplayAdapterEntry.h"
#include "MacOSDisplayEntry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using display_test::DisplayFixture;
using display_test::ExitRequested;
using display_test::PostedEvent;
using kiv::DisplayConfig;
using kiv::MacOSDisplayEntry;
using tessel_test::FakeDisplays;

namespace {

// Drives the display registry end to end: each test scripts the online displays and host state,
// loads or updates a configuration, then reads the entries, counters, events and log texts that
// result. The script must be in place before the load, because the load is what reads it. Most
// checks go through the one global configuration that loadGlobalConfig fills and config() returns,
// while a few build a local DisplayConfig to look at loading alone. Raw entry pointers taken from
// the lists stay useful only while the registry keeps those entries, which the clean-up tests rely
// on.
class DisplayConfigTest : public DisplayFixture
{
};

// Collects the indices in list order, so comparing the result checks the numbering and the order
// of m_displays together.
std::vector<int> indices(DisplayConfig& config)
{
    std::vector<int> result;
    for (MacOSDisplayEntry* display : config.m_displays)
        result.push_back(display->m_displayIdx);
    return result;
}

// Both displays must land under a single adapter, with indices counted from 0 in the order the
// system reports them.
TEST_F(DisplayConfigTest, LoadsEveryDisplayOnOneAdapterInSystemOrder)
{
    std::vector<kiv::DisplayInfo> displays = row(2);
    displays[1].x = 1920.75; // bounds are truncated toward zero
    displays[1].y = -0.5;
    displays[1].asleep = true;
    m_displays->setDisplays(displays);
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    // An ASSERT rather than an EXPECT, since front() on an empty list would be undefined.
    ASSERT_EQ(config().m_adapters.size(), 1u);
    kiv::MacOSDisplayAdapterEntry* adapter = config().m_adapters.front();
    EXPECT_EQ(adapter->m_label, "DisplayAdapter 0");
    EXPECT_EQ(adapter->adapterNameString(), "Display");
    ASSERT_EQ(adapter->m_displays.size(), 2u);
    EXPECT_EQ(indices(config()), (std::vector<int>{0, 1}));
    MacOSDisplayEntry* second = config().m_displays.back();
    EXPECT_EQ(second->m_label, "Display 1");
    // The two values tell truncation from its alternatives: rounding would turn 1920.75 into 1921,
    // and flooring would turn -0.5 into -1.
    EXPECT_EQ(second->xoffset(), 1920);
    EXPECT_EQ(second->yoffset(), 0);
    EXPECT_TRUE(second->m_asleep);
    // The system id and the index are separate numbers: the second display has id 2 but index 1.
    EXPECT_EQ(second->m_displayID, 2u);
    EXPECT_EQ(*second->m_uuid, displays[1].uuid);
    EXPECT_FALSE(second->isLoginDisplay());
    EXPECT_EQ(second->m_adapter, adapter);
    EXPECT_EQ(DisplayConfig::getDisplayCount(), 2);
    EXPECT_EQ(DisplayConfig::getAdapterCount(), 1);
}

// Displays 1, 2 and 4 carry the mirror flag. Display 1 is the first of them and is kept, 2 and 4
// are dropped, and 3 stays because it is not mirrored.
TEST_F(DisplayConfigTest, OnlyTheFirstMirroredDisplayIsKept)
{
    std::vector<kiv::DisplayInfo> displays = row(4);
    displays[0].inMirrorSet = true; // one mirror set ...
    displays[1].inMirrorSet = true;
    displays[3].inMirrorSet = true; // ... and a second, separate one
    m_displays->setDisplays(displays);
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    ASSERT_EQ(config().m_displays.size(), 2u);
    EXPECT_EQ(config().m_displays.front()->m_displayID, 1u);
    EXPECT_EQ(config().m_displays.back()->m_displayID, 3u);
    // Indices are given to the kept displays only, so id 3 becomes index 1 and the dropped id 2
    // leaves no gap.
    EXPECT_EQ(indices(config()), (std::vector<int>{0, 1}));
}

// Checks the limit exactly at 64, one past it and well past it. Displays over the limit are left
// out with a warning, and the load still succeeds.
TEST_F(DisplayConfigTest, AtMostSixtyFourDisplaysAreTaken)
{
    struct Case
    {
        int online;
        size_t taken;
        bool warning;
    };
    for (const Case& c : {Case{64, 64, false}, Case{65, 64, true}, Case{70, 64, true}})
    {
        // Drops the configuration of the previous pass, so that the count below comes from this
        // load alone.
        DisplayConfig::resetForTest();
        tessel_test::LogCapture capture("warning");
        m_displays->setDisplays(row(c.online));
        ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
        EXPECT_EQ(config().m_displays.size(), c.taken) << c.online;
        // The warning names the number found, 65 or 70, not the 64 that were taken.
        const std::string warning = "Found " + std::to_string(c.online) + " but only 64 are supported";
        EXPECT_EQ(capture.channel().contains(warning), c.warning) << c.online;
        // Holds in all three cases: 64 entries counted from 0 end at index 63.
        EXPECT_EQ(config().m_displays.back()->m_displayIdx, 63);
    }
}

// A UUID whose first six bytes are 0xFF is treated as missing, and a replacement is built from the
// display id, so that two such displays can still be told apart.
TEST_F(DisplayConfigTest, MissingUuidIsMadeFromTheDisplayId)
{
    tessel_test::LogCapture capture("debug");
    std::vector<kiv::DisplayInfo> displays = row(2);
    for (kiv::DisplayInfo& info : displays)
        for (int i = 0; i < 6; ++i)
            info.uuid.bytes[static_cast<size_t>(i)] = 0xFF;
    displays[0].id = 5;
    displays[1].id = 123456;
    m_displays->setDisplays(displays);
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    // The id appears as decimal digits in the last group, padded with zeros to twelve places: 5
    // gives 000000000005 and 123456 gives 000000123456.
    EXPECT_EQ(config().m_displays.front()->m_uuid->toString(), "98726600-0000-0000-0000-000000000005");
    EXPECT_EQ(config().m_displays.back()->m_uuid->toString(), "98726600-0000-0000-0000-000000123456");
    // A made-up UUID still counts as one, so the entry is not mistaken for the login screen.
    EXPECT_FALSE(config().m_displays.front()->isLoginDisplay());
    // Said once per process, not once per display.
    int said = 0;
    // Compares whole texts, so a longer message that merely contains this one would not be
    // counted.
    for (const std::string& text : capture.channel().texts())
        said += text == "Can't create UUDIs from displayID" ? 1 : 0;
    EXPECT_EQ(said, 1);
}

TEST_F(DisplayConfigTest, LoginWindowGetsOneEntryOfTheMainDisplay)
{
    tessel_test::LogCapture capture("debug");
    m_displays->setDisplays(row(2));
    // The main display is the second one and has a size of its own, so the checks can tell that
    // the single entry comes from the main display's facts and not from the first display of the
    // row.
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.mainId = 2;
        facts.mainWidth = 1440;
        facts.mainHeight = 900;
    });
    // Must be set before the load, which chooses between the regular list and the login entry.
    m_host.m_loginWindow = true;
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(false));
    ASSERT_EQ(config().m_displays.size(), 1u);
    MacOSDisplayEntry* login = config().m_displays.front();
    EXPECT_TRUE(login->isLoginDisplay());
    EXPECT_EQ(login->m_displayIdx, 0);
    EXPECT_EQ(login->m_displayID, 2u);
    EXPECT_EQ(login->xoffset(), 0);
    EXPECT_EQ(login->width(), 1440);
    const std::string text = login->toString(false);
    // The suffix is 14 characters long. If the text were shorter, the subtraction would wrap and
    // substr would throw, which also fails the test.
    EXPECT_EQ(text.substr(text.size() - 14), ", login screen");
    EXPECT_TRUE(capture.channel().contains("Started in MacOS X login session"));
    EXPECT_TRUE(capture.channel().contains("Login screen resolution 1440x900"));
}

// With no display online, the load falls back to the size of the screen picture and makes one
// login entry from it. Only when the picture is unavailable too does the process end.
TEST_F(DisplayConfigTest, NoDisplayTakesThePictureSizeOrEndsTheProcess)
{
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.imageWidth = 1024;
        facts.imageHeight = 768;
    });
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    ASSERT_EQ(config().m_displays.size(), 1u);
    EXPECT_EQ(config().m_displays.front()->width(), 1024);
    EXPECT_TRUE(config().m_displays.front()->isLoginDisplay());

    // The fallback entry from the first half has to go before the second half tries a load without
    // any picture.
    DisplayConfig::resetForTest();
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) { facts.imageAvailable = false; });
    tessel_test::LogCapture capture("error");
    try
    {
        // Loads into a local object, because this attempt is left through an exception and never
        // yields a usable configuration.
        DisplayConfig loading;
        loading.loadDisplayAdapters(true);
        FAIL() << "the process would have gone on without a display";
    }
    catch (const ExitRequested& exit)
    {
        // The exit request arrives as an exception that carries status and message, so the test
        // can check both and keep running.
        EXPECT_EQ(exit.m_status, 42);
        EXPECT_STREQ(exit.what(), "No displays found");
    }
    EXPECT_TRUE(capture.channel().contains("No active displays, shutting down server"));
}

// The log speaks up on the first load and when the session kind changes, but not when the same
// kind is loaded again.
TEST_F(DisplayConfigTest, SessionMessageOnlyWhenTheKindOfLoadChanges)
{
    tessel_test::LogCapture capture("debug");
    m_displays->setDisplays(row(2));
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    EXPECT_TRUE(capture.channel().contains("Started in MacOS X regular session, 2 display(s) found"));
    // Empties the log so that the absence check below sees the second load only.
    capture.channel().clear();
    // A new object stays quiet as well, so the last session kind must be remembered outside the
    // single configuration.
    DisplayConfig again;
    again.loadConfig(true);
    EXPECT_FALSE(capture.channel().contains("regular session"));
    // Switching to the login window now logs "Changed to", whereas a first load logs "Started in".
    m_host.m_loginWindow = true;
    DisplayConfig login;
    login.loadConfig(true);
    EXPECT_TRUE(capture.channel().contains("Changed to MacOS X login session"));
}

TEST_F(DisplayConfigTest, LookupsPassOverOfflineAndExcludedDisplays)
{
    m_displays->setDisplays(row(2));
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    MacOSDisplayEntry* first = config().m_displays.front();
    MacOSDisplayEntry* second = config().m_displays.back();
    EXPECT_EQ(config().getDisplayByIdx(1, nullptr), second);
    // The second argument is an entry to pass over: index 1 belongs to that very entry, so nothing
    // is left to return.
    EXPECT_EQ(config().getDisplayByIdx(1, second), nullptr);
    EXPECT_EQ(config().getDisplayByIdx(7, nullptr), nullptr);
    // An offline entry keeps its index until the clean-up; the online one wins.
    second->m_state = 2;
    // Both entries now claim index 1, which makes the state the only thing that can decide the
    // lookup.
    first->m_displayIdx = 1;
    EXPECT_EQ(config().getDisplayByIdx(1, nullptr), first);
    // Offline entries are still in the list but are not counted.
    EXPECT_EQ(DisplayConfig::getDisplayCount(), 1);
    // This lookup goes by position in the adapter's list and ignores state: position 1 is the
    // offline second entry, although the online first entry also carries index 1.
    EXPECT_EQ(config().getDisplayOfAdapter(first->m_adapter, 1), second);
    // Two entries fill positions 0 and 1, so 2 is past the end and gives null.
    EXPECT_EQ(config().getDisplayOfAdapter(first->m_adapter, 2), nullptr);
    EXPECT_EQ(config().getDisplayAdapterEntry(0), first->m_adapter);
    EXPECT_EQ(config().getDisplayAdapterEntry(1), nullptr);
}

// While a display has users, a changed layout is only noted: lost entries stay linked and new
// indices are parked. The last unregistration then removes and renumbers in one go.
TEST_F(DisplayConfigTest, CleanUpWaitsForTheLastUser)
{
    tessel_test::LogCapture capture("debug");
    m_displays->setDisplays(row(2));
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    MacOSDisplayEntry* first = config().m_displays.front();
    MacOSDisplayEntry* second = config().m_displays.back();
    // With false as the last argument, the registration counts both on the entry and in the
    // configuration's total.
    DisplayConfig::registerDisplay(second, "VS:1.1/1", false);
    EXPECT_EQ(config().m_displayUsers, 1);
    EXPECT_EQ(second->m_userCount, 1);

    // The first display goes away while the second one is streamed: it is
    // marked offline, and the second display's new index waits.
    m_displays->setDisplays({row(2)[1]});
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_EQ(first->m_state, 2);
    // The second display is now the only one online and is due index 0, but its live index must
    // not change under the running stream.
    EXPECT_EQ(second->m_pendingDisplayIdx, 0);
    EXPECT_TRUE(config().m_gcPending);
    EXPECT_EQ(config().m_displays.size(), 2u);
    // Discards what the update posted, so the comparison below covers the clean-up alone.
    m_host.clearEvents();

    // The total of users falls to zero here, which sets off the clean-up. The first entry leaves
    // the list, so the later checks touch only the second.
    DisplayConfig::unregisterDisplay(second, "VS:1.1/1", false);
    EXPECT_EQ(config().m_displays.size(), 1u);
    EXPECT_EQ(second->m_displayIdx, 0);
    // -1 means that no new index is waiting.
    EXPECT_EQ(second->m_pendingDisplayIdx, -1);
    EXPECT_FALSE(config().m_gcPending);
    // Comparing the whole list proves that exactly one layout event was posted, however many
    // entries were touched.
    EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{kiv::KivEvent::VS_ScreenLayoutUpdate, -1}}));
    // Both log lines say Display 0: the removed entry held that label, and the remaining one takes
    // it over afterwards.
    EXPECT_TRUE(capture.channel().contains("Unlinked display, id 'Display 0'"));
    EXPECT_TRUE(capture.channel().contains("Display 0: Assigned new display id.  Previous id: 'Display 1'"));
}

// The counterpart of the test before: here the last display disappears, so the remaining one keeps
// index 0. An entry is still removed, but no index changes and so no layout event is due.
TEST_F(DisplayConfigTest, CleanUpWithoutRenumberingPostsNothing)
{
    m_displays->setDisplays(row(2));
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    MacOSDisplayEntry* first = config().m_displays.front();
    DisplayConfig::registerDisplay(first, "VS:1.1/1", false);
    m_displays->setDisplays({row(2)[0]});
    DisplayConfig::updateConfig();
    m_host.clearEvents();
    DisplayConfig::unregisterDisplay(first, "VS:1.1/1", false);
    EXPECT_EQ(config().m_displays.size(), 1u);
    EXPECT_TRUE(m_host.events().empty());
}

TEST_F(DisplayConfigTest, AdapterRegistrationsCountOnTheAdapter)
{
    tessel_test::LogCapture capture("debug");
    m_displays->setDisplays(row(1));
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    MacOSDisplayEntry* display = config().m_displays.front();
    // With true as the last argument, the user is counted on the adapter instead, and the
    // configuration's total stays at 0.
    DisplayConfig::registerDisplay(display, "VS:1.1/1", true);
    EXPECT_EQ(display->m_adapter->m_attachedSources.load(), 1);
    EXPECT_EQ(config().m_displayUsers, 0);
    EXPECT_TRUE(capture.channel().contains("DisplayAdapter 0: VideoSource 'VS:1.1/1' attached, count 1"));
    // The flag has to match the one used when registering, so that the same counter goes back down
    // to 0.
    DisplayConfig::unregisterDisplay(display, "VS:1.1/1", true);
    EXPECT_TRUE(capture.channel().contains("DisplayAdapter 0: VideoSource 'VS:1.1/1' detached, count 0"));
}

TEST_F(DisplayConfigTest, AdapterLogIndentsEveryLineAndNeedsDebug)
{
    m_displays->setDisplays(row(1));
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.gpuResult = 1;
        facts.gpuText = "Test GPU";
    });
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    {
        // The inner scope ends this capture before the debug one starts. At information level the
        // adapter log must stay completely silent.
        tessel_test::LogCapture capture("information");
        DisplayConfig::logAdapters(true);
        EXPECT_TRUE(capture.channel().texts().empty());
    }
    tessel_test::LogCapture capture("debug");
    DisplayConfig::logAdapters(true);
    const std::string uuid = config().m_displays.front()->m_uuid->toString();
    // The display lines are indented two spaces more than in the entry's own multi-line text,
    // because they are nested below the adapter.
    EXPECT_TRUE(capture.channel().contains("Attached display devices:Display adapter 0\n    device : 'Test GPU'\n"
                                           "    display index 0\n      screen: Virtual/Headless Display, w/h: "
                                           "1920/1080, x/y-offsets: 0/0 (active), id: " +
                                           uuid))
        << capture.channel().texts().back();
    DisplayConfig::logDisplays(false, false);
    EXPECT_TRUE(capture.channel().contains("Attached displays:\nDisplay [0] 'Virtual/Headless Display' @ 'Test GPU', "
                                           "1920x1080 (active), id: " +
                                           uuid));
}

// A failed GPU query is logged and yields an empty text, but the failure is not kept: the same
// adapter asks again on the next call.
TEST_F(DisplayConfigTest, GpuModelFallsBackAndRetriesAfterAnError)
{
    tessel_test::LogCapture capture("error");
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.gpuResult = -1;
        facts.gpuText = "device list unavailable";
    });
    kiv::MacOSDisplayAdapterEntry adapter;
    EXPECT_EQ(adapter.m_label, "DisplayAdapter<?>");
    EXPECT_EQ(adapter.adapterIDString(), "");
    EXPECT_TRUE(capture.channel().contains("device list unavailable"));
    // A result of 0 means that no name was found but nothing failed, which leads to the generic
    // name.
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) { facts.gpuResult = 0; });
    EXPECT_EQ(adapter.adapterIDString(), "Generic GPU");
    char buffer[32];
    EXPECT_EQ(displayAdapterName(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "Generic GPU");
}

TEST_F(DisplayConfigTest, SourceKindFollowsLoginWindowThenSetting)
{
    // The setting is shared by the whole process, so its value is saved here and put back after
    // the loop.
    const std::string saved = kiv::s_sConfigVideoSourceType.get();
    struct Case
    {
        const char* setting;
        bool loginWindow;
        kiv::VideoSourceTypes::VSType kind;
    };
    // The last row is the deciding one: the login window forces the quartz source even though the
    // setting asks for stream.
    const Case cases[] = {{"auto", false, kiv::VideoSourceTypes::StreamVideoSource},
                          {"stream", false, kiv::VideoSourceTypes::StreamVideoSource},
                          {"quartz", false, kiv::VideoSourceTypes::OSXQuartzVideoSource},
                          {"stream", true, kiv::VideoSourceTypes::OSXQuartzVideoSource}};
    for (const Case& c : cases)
    {
        tessel_test::LogCapture capture("debug");
        ASSERT_TRUE(kiv::s_sConfigVideoSourceType.setStringSilent(c.setting));
        m_host.m_loginWindow = c.loginWindow;
        EXPECT_EQ(kiv::DisplayAdapterEntry::getCurrentVideoSourceType(nullptr, nullptr), c.kind) << c.setting;
        EXPECT_TRUE(capture.channel().contains(c.loginWindow ? "OSXLogin: Running on login screen"
                                                             : "OSXLogin: Running in regular session"));
    }
    kiv::s_sConfigVideoSourceType.setStringSilent(saved);
    // A value without a name of its own still gives a printable text.
    EXPECT_EQ(kiv::VideoSourceTypes::toString(static_cast<kiv::VideoSourceTypes::VSType>(3)), "Undefined");
    EXPECT_EQ(kiv::VideoSourceTypes::toString(kiv::VideoSourceTypes::OSXQuartzVideoSource), "quartz");
}

} // namespace
