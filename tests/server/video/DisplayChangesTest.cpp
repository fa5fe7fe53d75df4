// Display configuration changes and the display monitor over scripted
// displays: which displays go offline, come back or are new, index changes,
// the events the hub gets and the monitor's own mode-change events.

#include "DisplayTestSupport.h"
#include "MacOSDisplayAdapterEntry.h"
#include "MacOSDisplayEntry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using display_test::DisplayFixture;
using display_test::PostedEvent;
using kiv::DisplayConfig;
using kiv::DisplayMonitorThread;
using kiv::KivEvent;
using kiv::MacOSDisplayEntry;

namespace {

// Drives display configuration changes by swapping the scripted display list and then updating,
// either through DisplayConfig directly or through the monitor, which adds the events about the
// overall mode. A test loads a first configuration with start, may register a source on a display,
// changes the list and checks entries, log and posted events. Registration decides much of the
// outcome: a display in use keeps its entry when it goes offline and its index when the numbering
// changes, until it is unregistered. Unused displays are renumbered or dropped at once.
class DisplayChangesTest : public DisplayFixture
{
protected:
    /// Loads the displays given as the current configuration.
    void start(const std::vector<kiv::DisplayInfo>& displays)
    {
        m_displays->setDisplays(displays);
        ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
        m_host.clearEvents();
    }
    // Looks a display up by its system id, which stays the same while indices move; row gives the
    // display at position n the id n + 1. Offline entries that are still in the list are found
    // too, and nullptr means there is none.
    MacOSDisplayEntry* byId(uint32_t id)
    {
        for (MacOSDisplayEntry* display : config().m_displays)
            if (display->m_displayID == id)
                return display;
        return nullptr;
    }
};

TEST_F(DisplayChangesTest, NothingChangedReportsNothing)
{
    start(row(2));
    // Captured at the lowest level used here, so that the absence of the message is not just a
    // matter of filtering.
    tessel_test::LogCapture capture("trace");
    EXPECT_FALSE(DisplayMonitorThread::updateDisplayEntries());
    EXPECT_TRUE(m_host.events().empty());
    for (const std::string& text : capture.channel().texts())
        EXPECT_EQ(text.find("Display configuration changed"), std::string::npos) << text;
}

TEST_F(DisplayChangesTest, UnpluggedStreamedDisplayWhoseIndexLivesOnSwitches)
{
    tessel_test::LogCapture capture("debug");
    start(row(3));
    MacOSDisplayEntry* first = byId(1);
    // The registration keeps the entry in the list after the display is gone, which the checks on
    // first below rely on.
    DisplayConfig::registerDisplay(first, "VS:1.1/1", false);
    // d1 goes; the loader numbers d2 and d3 from 0 again, so index 0 lives on.
    m_displays->setDisplays({row(3)[1], row(3)[2]});
    EXPECT_TRUE(DisplayConfig::updateConfig());
    // State 2 is offline and 1 is online. The entry stays in the list, with m_gcPending noting
    // that the clean-up is still owed.
    EXPECT_EQ(first->m_state, 2);
    EXPECT_TRUE(config().m_gcPending);
    EXPECT_EQ(config().m_displays.size(), 3u); // no clean-up while registered
    EXPECT_TRUE(capture.channel().contains("Display 0: Display went offline: "));
    EXPECT_TRUE(capture.channel().contains("Display 0: New display with id: 0"));
    // The source streamed index 0, and d2 now has that index, so the hub is told to switch display
    // 0 instead of hearing that it went offline.
    EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{KivEvent::VS_DisplaySwitchChange, 0}}));
    // The unused displays took their new indices at once.
    EXPECT_EQ(byId(2)->m_displayIdx, 0);
    EXPECT_EQ(byId(3)->m_displayIdx, 1);
    EXPECT_TRUE(capture.channel().contains("Display 0: Assgined new display id.  Previous id: 'Display 1'"));
    // Dropping the last registration runs the clean-up that was put off, and the list shrinks from
    // 3 entries to 2.
    DisplayConfig::unregisterDisplay(first, "VS:1.1/1", false);
    EXPECT_EQ(config().m_displays.size(), 2u);
}

TEST_F(DisplayChangesTest, UnpluggedStreamedDisplayWithoutSuccessorGoesOffline)
{
    tessel_test::LogCapture capture("debug");
    start(row(3));
    MacOSDisplayEntry* third = byId(3);
    DisplayConfig::registerDisplay(third, "VS:1.1/1", false);
    m_displays->setDisplays({row(3)[0], row(3)[1]});
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_TRUE(capture.channel().contains("Display 2: No new display with id: 2"));
    EXPECT_TRUE(capture.channel().contains("Attached displays:"));
    // The remaining displays have indices 0 and 1, so nothing succeeds index 2 and the event is an
    // offline one, unlike in the test before.
    EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{KivEvent::VS_ScreenOffline, 2}}));
    DisplayConfig::unregisterDisplay(third, "VS:1.1/1", false);
}

TEST_F(DisplayChangesTest, UnusedDisplaysSwapIndicesQuietly)
{
    start(row(2));
    // The loader numbers displays by their place in the list, so reversing it gives d2 index 0 and
    // d1 index 1.
    m_displays->setDisplays({row(2)[1], row(2)[0]});
    tessel_test::LogCapture capture("debug");
    // With nobody using the displays the swap is complete within the update. It therefore does not
    // count as a change, and no flag or event is left behind.
    EXPECT_FALSE(DisplayConfig::updateConfig());
    EXPECT_EQ(byId(1)->m_displayIdx, 1);
    EXPECT_EQ(byId(2)->m_displayIdx, 0);
    EXPECT_FALSE(config().m_indexChanged);
    EXPECT_FALSE(config().m_gcPending);
    EXPECT_TRUE(m_host.events().empty());
}

TEST_F(DisplayChangesTest, DisplayInUseWaitsForItsNewIndex)
{
    tessel_test::LogCapture capture("debug");
    start(row(2));
    MacOSDisplayEntry* second = byId(2);
    DisplayConfig::registerDisplay(second, "VS:1.1/1", false);
    m_displays->setDisplays({row(2)[1], row(2)[0]});
    DisplayConfig::updateConfig();
    EXPECT_EQ(second->m_displayIdx, 1);
    // A client still streams d2 as display 1, so the new index 0 is only noted as pending. The
    // event carries -1 instead of a display index.
    EXPECT_EQ(second->m_pendingDisplayIdx, 0);
    EXPECT_TRUE(config().m_indexChanged);
    EXPECT_TRUE(capture.channel().contains("Display 1: Index changed, 1 => 0, need to disconnect client(s)"));
    EXPECT_TRUE(capture.channel().contains("Display ids changed, while client still connected"));
    EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{KivEvent::VS_DisplaySwitchChange, -1}}));
    m_host.clearEvents();
    // Unregistering applies the pending index and posts a layout update, so the new numbering
    // becomes known only after the client has let go.
    DisplayConfig::unregisterDisplay(second, "VS:1.1/1", false);
    EXPECT_EQ(second->m_displayIdx, 0);
    EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{KivEvent::VS_ScreenLayoutUpdate, -1}}));
}

TEST_F(DisplayChangesTest, SeveralToOneSendsNoPerDisplayEvent)
{
    start(row(2));
    MacOSDisplayEntry* second = byId(2);
    DisplayConfig::registerDisplay(second, "VS:1.1/1", false);
    // Mirroring switched on: the second display is hidden behind the first.
    std::vector<kiv::DisplayInfo> mirrored = row(2);
    mirrored[0].inMirrorSet = mirrored[1].inMirrorSet = true;
    m_displays->setDisplays(mirrored);
    // The change goes through the monitor, which knows that two displays became one. Its mode
    // change must be the only event, even though the display in use, index 1, went offline.
    EXPECT_TRUE(DisplayMonitorThread::updateDisplayEntries());
    EXPECT_EQ(second->m_state, 2);
    EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{KivEvent::VS_MultiToSingleModeChange, -1}}));
    DisplayConfig::unregisterDisplay(second, "VS:1.1/1", false);
}

TEST_F(DisplayChangesTest, ReturningDisplayKeepsItsIndex)
{
    tessel_test::LogCapture capture("information");
    start(row(2));
    MacOSDisplayEntry* first = byId(1);
    DisplayConfig::registerDisplay(first, "VS:1.1/1", false); // keeps the offline entry around
    MacOSDisplayEntry* second = byId(2);
    // The second display must be in use as well. Unused, it would take index 0 as soon as the
    // first is unplugged, and the returning display could not show that it keeps that index.
    DisplayConfig::registerDisplay(second, "VS:2.1/1", false);
    m_displays->setDisplays({row(2)[1]});
    DisplayConfig::updateConfig();
    EXPECT_EQ(first->m_state, 2);
    // Back, listed after the other one this time: it still keeps index 0.
    m_displays->setDisplays({row(2)[1], row(2)[0]});
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_EQ(first->m_state, 1);
    EXPECT_EQ(first->m_displayIdx, 0);
    EXPECT_TRUE(config().m_displaysAdded);
    EXPECT_TRUE(capture.channel().contains("Display 0: Configured display back online: "));
    DisplayConfig::unregisterDisplay(first, "VS:1.1/1", false);
    DisplayConfig::unregisterDisplay(second, "VS:2.1/1", false);
}

TEST_F(DisplayChangesTest, NewDisplayIsAdoptedWithItsLoaderIndex)
{
    tessel_test::LogCapture capture("information");
    start(row(1));
    m_displays->setDisplays(row(2));
    EXPECT_TRUE(DisplayConfig::updateConfig());
    MacOSDisplayEntry* added = byId(2);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->m_displayIdx, 1);
    // A new display has to be entered in two lists, that of the configuration and that of its
    // adapter, and point back to the adapter.
    EXPECT_EQ(added->m_adapter, config().m_adapters.front());
    EXPECT_EQ(config().m_adapters.front()->m_displays.size(), 2u);
    EXPECT_TRUE(capture.channel().contains("Display 1: New display online: Display [1] 'Virtual/Headless Display'"));
    EXPECT_TRUE(capture.channel().contains(", index = 1"));
}

TEST_F(DisplayChangesTest, LoginWindowSwitchTradesUserDisplaysForTheLoginEntry)
{
    start(row(2));
    // At the login window one login entry replaces all user displays, so the count falls from 2 to
    // 1 although the scripted list is unchanged.
    m_host.m_loginWindow = true;
    EXPECT_TRUE(DisplayConfig::updateConfig());
    ASSERT_EQ(DisplayConfig::getDisplayCount(), 1);
    MacOSDisplayEntry* login = config().getDisplayByIdx(0, nullptr);
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isLoginDisplay());
    // Back to the user session and to the login window again while a source
    // holds the offline login entry: that entry comes back.
    DisplayConfig::registerDisplay(login, "VS:1.1/1", false);
    m_host.m_loginWindow = false;
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_EQ(login->m_state, 2);
    m_host.m_loginWindow = true;
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_EQ(login->m_state, 1);
    DisplayConfig::unregisterDisplay(login, "VS:1.1/1", false);
}

TEST_F(DisplayChangesTest, ChangedBoundsUpdateTheEntry)
{
    start(row(2));
    std::vector<kiv::DisplayInfo> resized = row(2);
    resized[1].width = 1366;
    resized[1].height = 768;
    m_displays->setDisplays(resized);
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_TRUE(config().m_displaysUpdated);
    EXPECT_EQ(byId(2)->width(), 1366);
    // The stream width is not simply the display width: 1366 is reduced to 1360, while width()
    // keeps the full value.
    EXPECT_EQ(byId(2)->m_streamWidth, 1360);
}

TEST_F(DisplayChangesTest, UnreachableDisplaySystemLeavesTheLoginEntry)
{
    start(row(1));
    // The scripted system answers but lists no display. The configuration is then not left empty:
    // the login entry takes index 0.
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.reachable = true;
        facts.displays.clear();
        facts.mainWidth = 800;
        facts.mainHeight = 600;
    });
    EXPECT_TRUE(DisplayConfig::updateConfig());
    EXPECT_EQ(DisplayConfig::getDisplayCount(), 1);
    EXPECT_TRUE(config().getDisplayByIdx(0, nullptr)->isLoginDisplay());
}

// One change as the monitor sees it: the number of displays before and after, whether the first
// one is resized, and the log text and single event expected.
struct MonitorCase
{
    int before;
    int after;
    bool resize;
    const char* text;
    int type;
    int display;
};

TEST_F(DisplayChangesTest, MonitorNamesTheKindOfChange)
{
    // What counts is whether there is one display or several on each side. Crossing that line
    // posts a mode change; staying among several posts a layout update, with -2 when the number
    // changed and -1 when only the geometry did.
    const MonitorCase cases[] = {
        {1, 3, false, "Found multiple displays, clients need to reconnect", KivEvent::VS_SingleToMultiModeChange, -1},
        {3, 1, false, "Changed to single display mode, clients need to reconnect", KivEvent::VS_MultiToSingleModeChange,
         -1},
        // No display left: the login entry stands in, so two become one.
        {2, 0, false, "Changed to single display mode, clients need to reconnect", KivEvent::VS_MultiToSingleModeChange,
         -1},
        {2, 2, true, "Display configuration changed (e.g. size, location, ...)", KivEvent::VS_ScreenLayoutUpdate, -1},
        {2, 3, false, "Number of displays changed, clients need to reconnect", KivEvent::VS_ScreenLayoutUpdate, -2},
        {3, 2, false, "Number of displays changed, clients need to reconnect", KivEvent::VS_ScreenLayoutUpdate, -2},
    };
    for (const MonitorCase& c : cases)
    {
        // Each case needs a fresh configuration, or entries of the case before would count towards
        // the displays found.
        DisplayConfig::resetForTest();
        start(row(c.before));
        std::vector<kiv::DisplayInfo> next = row(c.after);
        if (c.resize)
            next[0].width = 1280;
        m_displays->setDisplays(next);
        // The main display size is set for the case without displays, where the login entry stands
        // in for them.
        m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
            facts.mainWidth = 800;
            facts.mainHeight = 600;
        });
        tessel_test::LogCapture capture("debug");
        EXPECT_TRUE(DisplayMonitorThread::updateDisplayEntries()) << c.before << " -> " << c.after;
        EXPECT_TRUE(capture.channel().contains(c.text)) << c.before << " -> " << c.after;
        EXPECT_EQ(m_host.events(), (std::vector<PostedEvent>{{c.type, c.display}})) << c.before << " -> " << c.after;
    }
}

TEST_F(DisplayChangesTest, MonitorThreadPollsUntilStopped)
{
    tessel_test::LogCapture capture("debug");
    start(row(1));
    kiv::DisplayMonitorThread::m_screenSizePollingInterval.get();
    kiv::DisplayMonitorThread::m_screenSizePollingInterval.m_value.store(1000);
    EXPECT_EQ(DisplayMonitorThread::initInstance(), 1000);
    ASSERT_NE(DisplayMonitorThread::m_instance.load(), nullptr);
    EXPECT_EQ(DisplayMonitorThread::m_instance.load()->id(), "DisplayMonitorThread");
    EXPECT_TRUE(capture.channel().contains("Polling screen size every 1000 ms"));
    // A display comes: within a few intervals the hub hears of it.
    m_displays->setDisplays(row(2));
    // The thread polls every 1000 ms, so 20 seconds leave ample room on a slow machine; the wait
    // ends as soon as an event is there.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !m_host.events().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(m_host.events().front(), PostedEvent(KivEvent::VS_SingleToMultiModeChange, -1));
    EXPECT_TRUE(capture.channel().contains("DisplayMonitorThread: Polling screen size"));
    DisplayMonitorThread::resetForTest();
    // The count is taken only after the thread has been stopped, so a last poll cannot slip in
    // between and look like a later read.
    const int reads = m_displays->reads();
    m_displays->setDisplays(row(3));
    // Stopped: nothing reads the displays any more.
    EXPECT_FALSE(tessel_test::waitUntil([&] { return m_displays->reads() != reads; }, std::chrono::milliseconds(2500)));
}

TEST_F(DisplayChangesTest, PollingSwitchedOffWarnsAndDoesNotPoll)
{
    // The capture is open before the displays load, so the nine texts expected below also mean
    // that loading logs no warning of its own.
    tessel_test::LogCapture capture("warning");
    start(row(1));
    kiv::DisplayMonitorThread::m_screenSizePolling.get();
    kiv::DisplayMonitorThread::m_screenSizePolling.m_value.store(false);
    kiv::DisplayMonitorThread::m_screenSizePollingInterval.get();
    kiv::DisplayMonitorThread::m_screenSizePollingInterval.m_value.store(1000);
    DisplayMonitorThread::initInstance();
    const std::vector<std::string> texts = capture.channel().texts();
    // An ASSERT, since the lines after it index up to texts[8].
    ASSERT_EQ(texts.size(), 9u);
    EXPECT_EQ(texts[0], "Automatic detection of screen size changes is disabled at the moment.");
    EXPECT_EQ(texts[1], "  It can be turned on but setting 'Server.Video.PollScreenSize'");
    EXPECT_EQ(texts[8], "  only thing to do.)");
    // The monitor instance exists even with polling off; only the reading of the displays is left
    // out.
    ASSERT_NE(DisplayMonitorThread::m_instance.load(), nullptr);
    const int reads = m_displays->reads();
    EXPECT_FALSE(tessel_test::waitUntil([&] { return m_displays->reads() != reads; }, std::chrono::milliseconds(2500)));
    DisplayMonitorThread::resetForTest();
    // The setting is static and outlives the test, so polling is switched on again for tests that
    // run later.
    kiv::DisplayMonitorThread::m_screenSizePolling.m_value.store(true);
}

} // namespace
