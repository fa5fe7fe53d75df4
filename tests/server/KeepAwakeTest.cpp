// The keep-awake process on a real X server: while a client holds it, the
// display's screen saver does not start; once the last holder leaves, it
// starts again.
#include "CaffeinateConnection.h"
#include "KivOSCmd.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sys/stat.h>

using kiv::CaffeinateConnection;

namespace {

/// The saver's state and the idle time of the display, read afresh.
struct SaverState
{
    int state = -1;
    unsigned long idleMs = 0;
};

SaverState readSaver(Display* display)
{
    SaverState result;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info != nullptr && XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0)
    {
        result.state = info->state;
        result.idleMs = info->idle;
    }
    XFree(info);
    return result;
}

} // namespace

TEST(KeepAwake, TheScreenSaverWaitsWhileAClientHoldsTheKeepAwakeProcess)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    int eventBase = 0;
    int errorBase = 0;
    if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase))
    {
        XCloseDisplay(display);
        TESSEL_SKIP("the X server has no MIT-SCREEN-SAVER extension");
    }
    tessel_test::TempDir dir;
    const std::string standin = dir.path() + "/standin";
    ASSERT_TRUE(kiv::test::useStagedKeepAwake(dir.path()));

    // A saver that starts after one idle second.
    constexpr unsigned long kTimeoutMs = 1000;
    XSetScreenSaver(display, 1, 0, DontPreferBlanking, AllowExposures);
    XResetScreenSaver(display);
    XSync(display, False);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return readSaver(display).state == ScreenSaverOn; },
                                       std::chrono::seconds(10)))
        << "the saver starts on its own";

    {
        auto client = std::make_unique<CaffeinateConnection>();
        client->activate();
        // The program records its start once the suspension is in force.
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return !kiv::test::readWholeFile(standin + "/caffeinate.log").empty(); }, std::chrono::seconds(10)));
        XResetScreenSaver(display);
        XSync(display, False);
        // Idle well past the saver's time-out and still off: it is held back.
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] {
                const SaverState saver = readSaver(display);
                return saver.state == ScreenSaverOff && saver.idleMs >= kTimeoutMs + 1500;
            },
            std::chrono::seconds(10)));
        EXPECT_NE(readSaver(display).state, ScreenSaverOn);
    }
    // The last holder left: the keep-awake process is gone and the saver
    // starts again.
    EXPECT_EQ(CaffeinateConnection::processId(), 0);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return readSaver(display).state == ScreenSaverOn; },
                                       std::chrono::seconds(10)));

    CaffeinateConnection::stop();
    unsetenv("TESSEL_STANDIN_DIR");
    kiv::setExtraCommandFolder("");
    XCloseDisplay(display);
}
