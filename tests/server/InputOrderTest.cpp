// Clicks and keys posted one after the other by the server's two callers (the
// pointer through the local cursor's poster, keys through the keyboard's)
// reach an X client on a private Xvfb in the order they were posted.

#include "EventPoster.h"
#include "KivOSKey.h"
#include "LocalCursor.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using kiv::KivOSKey;
using kiv::LocalCursor;
using kiv::PointerButton;

namespace {

constexpr int kWindowX = 40;
constexpr int kWindowY = 40;
/// The macOS virtual key code of "A".
constexpr uint16_t kKeyA = 0;

/// A focused test window under the pointer that records presses. The
/// process-wide poster binds to the first $DISPLAY it sees, so this suite
/// needs a process of its own (as CTest runs every test).
class InputOrderIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_display = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | KeyPressMask | StructureNotifyMask;
        m_window =
            XCreateWindow(m_display, DefaultRootWindow(m_display), kWindowX, kWindowY, 300, 200, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                XEvent event{};
                return XCheckTypedWindowEvent(m_display, m_window, MapNotify, &event) == True;
            },
            std::chrono::milliseconds(5000)));
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        // Both callers open their posters now: whatever opening them posts
        // (NumLock) is not part of the sequence under test.
        KivOSKey::setPoster(nullptr);
        ASSERT_TRUE(LocalCursor::osPoster().ok());
        ASSERT_TRUE(KivOSKey::poster().ok());
        ASSERT_TRUE(LocalCursor::osPoster().movePointer(kWindowX + 50, kWindowY + 50, nullptr));
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                int x = 0;
                int y = 0;
                return LocalCursor::getCurrentCursorPosition(x, y) && x == kWindowX + 50 && y == kWindowY + 50;
            },
            std::chrono::milliseconds(5000)));
        XSync(m_display, False);
        XEvent stale{};
        while (XCheckWindowEvent(m_display, m_window, ButtonPressMask | KeyPressMask, &stale))
        {
        }
    }

    void TearDown() override
    {
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }

    tessel_test::XvfbDisplay m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;
};

TEST_F(InputOrderIntegration, AlternatingClicksAndKeysArriveInTheOrderPosted)
{
    constexpr int kActions = 200;
    std::string posted;
    for (int i = 0; i < kActions; ++i)
    {
        if (i % 2 == 0)
        {
            ASSERT_TRUE(LocalCursor::osPoster().postButton(-1, -1, PointerButton::Left, true, 1));
            ASSERT_TRUE(LocalCursor::osPoster().postButton(-1, -1, PointerButton::Left, false, 1));
            posted += 'c';
        }
        else
        {
            KivOSKey::postKeyEvent(kKeyA, true, std::nullopt);
            KivOSKey::postKeyEvent(kKeyA, false, std::nullopt);
            posted += 'k';
        }
    }

    std::string seen;
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            XSync(m_display, False);
            XEvent event{};
            while (XCheckWindowEvent(m_display, m_window, ButtonPressMask | KeyPressMask, &event))
                seen += event.type == ButtonPress ? 'c' : 'k';
            return seen.size() >= posted.size();
        },
        std::chrono::milliseconds(10000)))
        << "presses seen: " << seen.size() << " of " << posted.size();
    EXPECT_EQ(seen, posted);
}

} // namespace
