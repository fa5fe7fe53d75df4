// Several threads that each open a connection to the X server, use X
// extensions on it and close it again, as the display monitor, the start-up
// and the capture do at once: the process's heap survives it.
#include "TestSupport.h"
#include "X11Open.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kiv;

TEST(X11ConcurrentConnectionsIntegration, ThreadsOpeningUsingAndClosingConnectionsAtOnceKeepTheHeapIntact)
{
    tessel_test::XvfbDisplay xvfb("320x240x24");
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");

    // Each round's last close used to tear down libXext's shared extension
    // bookkeeping while another thread was registering with it; the freed
    // memory was written and the heap broke (an abort, sooner or later).
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> failedOpens{0};
    std::atomic<int> missingExtensions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round)
            {
                Display* display = openX11Display();
                if (display == nullptr)
                {
                    ++failedOpens;
                    continue;
                }
                int eventBase = 0;
                int errorBase = 0;
                if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
                    !XDamageQueryExtension(display, &eventBase, &errorBase))
                    ++missingExtensions;
                closeX11Display(display);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failedOpens.load(), 0);
    EXPECT_EQ(missingExtensions.load(), 0);
}
