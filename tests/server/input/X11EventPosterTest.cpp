// Pointer and key events posted through XTest on a private Xvfb, watched by
// a test window: positions, buttons, wheel clicks, keysyms and modifiers, and
// a held key that the display does not auto-repeat and that repeats as the
// client repeats it.

#include "KivMessage.h"
#include "KvlCSCom.h"
#include "MacOSDisplayEntry.h"
#include "MouseEventHandler.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

// Xlib's macros (None among them) break gtest's headers: after them.
#include "X11EventPoster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using kiv::PointerButton;
using kiv::X11EventPoster;
using kiv::KeyFlags::Command;
using kiv::KeyFlags::Control;
using kiv::KeyFlags::Option;
using kiv::KeyFlags::Shift;

namespace {

// 100 pixels into the second monitor, which starts at x = 1920.
constexpr int kWindowX = 2020;
constexpr int kWindowY = 50;

/// A test window on the right half (the second monitor) of a 3840x1080
/// screen, with the focus, recording the pointer and key events it gets.
class X11EventPosterIntegration : public ::testing::Test
{
protected:
    X11EventPosterIntegration() : m_xvfb("3840x1080x24") {}

    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_display = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        // X sends a client the event types it has selected. StructureNotifyMask brings the
        // MapNotify awaited below, the others bring what the tests count.
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                                KeyReleaseMask | StructureNotifyMask;
        m_window =
            XCreateWindow(m_display, DefaultRootWindow(m_display), kWindowX, kWindowY, 400, 300, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        XEvent mapped{};
        ASSERT_TRUE(nextEvent(MapNotify, mapped));
        // X refuses the focus to a window that is not viewable, hence the wait for MapNotify
        // before this.
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        // Without this round trip the focus request could still sit in the output buffer when the
        // poster sends its first key on its own connection.
        XSync(m_display, False);
        m_poster = std::make_unique<X11EventPoster>();
        ASSERT_TRUE(m_poster->ok());
    }

    void TearDown() override
    {
        // The poster goes first, while the server is still running and before the test's own
        // connection closes.
        m_poster.reset();
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }

    /// The next event of the type for the window, within 5 s.
    bool nextEvent(int type, XEvent& event)
    {
        // Polls: the sync brings in what the server has sent, then the check takes the first event
        // of the type off the queue and leaves the other types there for later calls. So a press
        // and its release can be posted together and read one after the other.
        return tessel_test::waitUntil(
            [&] {
                XSync(m_display, False);
                return XCheckTypedWindowEvent(m_display, m_window, type, &event) == True;
            },
            std::chrono::milliseconds(5000));
    }

    /// Every pending event of the type after a round trip through the server.
    std::vector<XEvent> drain(int type)
    {
        std::vector<XEvent> events;
        // False keeps the queue; True would throw away the events that are to be collected.
        XSync(m_display, False);
        XEvent event{};
        while (XCheckTypedWindowEvent(m_display, m_window, type, &event))
            events.push_back(event);
        return events;
    }

    void pointer(int& x, int& y)
    {
        Window root = 0;
        Window child = 0;
        int winX = 0;
        int winY = 0;
        unsigned mask = 0;
        // Asks the server on the test's connection, as a check that does not go through the
        // poster. x and y are root window coordinates, and the other results are not used.
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &x, &y, &winX, &winY, &mask);
    }

    bool keyDown(unsigned keycode)
    {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        // The map has one bit for each of 256 keycodes: keycode 50 is bit 2 of byte 6.
        return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    }

    /// True once the key's state is held (or released), within 3 s.
    bool heldWithin(unsigned keycode, bool held)
    {
        return tessel_test::waitUntil([&] { return keyDown(keycode) == held; }, std::chrono::seconds(3));
    }

    tessel_test::XvfbDisplay m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;
    std::unique_ptr<X11EventPoster> m_poster;
};

TEST_F(X11EventPosterIntegration, MovesAndButtonsReachTheWindow)
{
    ASSERT_TRUE(m_poster->movePointer(kWindowX + 30, kWindowY + 40, nullptr));
    // The move went out on the poster's connection, so the server may not have made it yet when
    // asked on this one.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            int x = 0;
            int y = 0;
            pointer(x, y);
            return x == kWindowX + 30 && y == kWindowY + 40;
        },
        std::chrono::milliseconds(5000)));
    int x = 0;
    int y = 0;
    ASSERT_TRUE(m_poster->pointerPosition(x, y));
    EXPECT_EQ(x, kWindowX + 30);
    EXPECT_EQ(y, kWindowY + 40);

    struct Case
    {
        PointerButton button;
        unsigned xButton;
        int at;
    };
    for (const Case& c :
         {Case{PointerButton::Left, 1, 10}, Case{PointerButton::Middle, 2, 20}, Case{PointerButton::Right, 3, 30}})
    {
        // No move comes before it: postButton takes the pointer to the position itself. The
        // event's x and y are relative to the window and so come out as c.at.
        ASSERT_TRUE(m_poster->postButton(kWindowX + c.at, kWindowY + c.at, c.button, true, 1));
        ASSERT_TRUE(m_poster->postButton(kWindowX + c.at, kWindowY + c.at, c.button, false, 1));
        XEvent press{};
        ASSERT_TRUE(nextEvent(ButtonPress, press));
        EXPECT_EQ(press.xbutton.button, c.xButton);
        EXPECT_EQ(press.xbutton.x, c.at);
        EXPECT_EQ(press.xbutton.y, c.at);
        XEvent release{};
        ASSERT_TRUE(nextEvent(ButtonRelease, release));
        EXPECT_EQ(release.xbutton.button, c.xButton);
    }
}

TEST_F(X11EventPosterIntegration, WheelPixelsBecomeClicksWithTheRemainderCarried)
{
    ASSERT_TRUE(m_poster->movePointer(kWindowX + 5, kWindowY + 5, nullptr));
    struct Case
    {
        int pixelsY;
        int pixelsX;
        std::vector<unsigned> buttons;
    };
    // One click stands for 33 pixels; positive y is button 4 and negative 5, positive x is 6 and
    // negative 7. The cases share one poster and depend on their order, as each axis carries its
    // own remainder: -10 and 10 cancel out, and the -7 left by -40 outlasts the vertical cases
    // until the 7 clears it.
    const Case cases[] = {
        {33, 0, {4}},
        {-66, 0, {5, 5}},
        {20, 0, {}},
        {13, 0, {4}}, // 20 + 13 = one click
        {-10, 0, {}},
        {10, 0, {}},
        {0, 33, {6}},
        {0, -40, {7}},
        // A huge delta scrolls at most the most clicks of one event, and carries nothing.
        {100000, 0, std::vector<unsigned>(X11EventPoster::kMaxWheelStepsPerEvent, 4)},
        {0, 0, {}},
        {std::numeric_limits<int>::min(), 0, std::vector<unsigned>(X11EventPoster::kMaxWheelStepsPerEvent, 5)},
        {1000000000, 0, std::vector<unsigned>(X11EventPoster::kMaxWheelStepsPerEvent, 4)},
        {0, 7, {}}, // -40 left -7 to carry
        {0, std::numeric_limits<int>::max(), std::vector<unsigned>(X11EventPoster::kMaxWheelStepsPerEvent, 6)},
        {33, 0, {4}},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(m_poster->postScroll(c.pixelsY, c.pixelsX));
        // A move after the clicks marks where this case's events end.
        ASSERT_TRUE(m_poster->movePointer(kWindowX + 6, kWindowY + 6, nullptr));
        // Away and back, so that both moves change the position and the next case starts from the
        // same point.
        ASSERT_TRUE(m_poster->movePointer(kWindowX + 5, kWindowY + 5, nullptr));
        XEvent marker{};
        ASSERT_TRUE(nextEvent(MotionNotify, marker));
        // Events posted on one connection arrive in order, so once the marker is here the clicks
        // are too. Waiting for a second one covers a move still queued from before, such as the
        // opening one in the first case.
        ASSERT_TRUE(nextEvent(MotionNotify, marker));
        std::vector<unsigned> seen;
        for (const XEvent& e : drain(ButtonPress))
            seen.push_back(e.xbutton.button);
        EXPECT_EQ(seen, c.buttons) << c.pixelsY << "," << c.pixelsX;
        drain(ButtonRelease);
        drain(MotionNotify);
    }
}

TEST_F(X11EventPosterIntegration, KeysArriveByPositionWithTheirModifiers)
{
    struct Case
    {
        uint16_t mac;
        uint64_t flags;
        KeySym keysym;
        unsigned state; // modifier bits the press must carry
    };
    // The flags name the modifiers that go with the one key. Shift turns 0x00 from a into A,
    // Option arrives as Mod5 and Command as Mod4. Command with Shift on 0x14 becomes Print and
    // carries neither modifier.
    const Case cases[] = {
        {0x00, 0, XK_a, 0},
        {0x00, Shift, XK_A, ShiftMask},
        {0x0C, 0, XK_q, 0},
        {0x12, Shift, XK_exclam, ShiftMask},
        {0x1D, 0, XK_0, 0},
        {0x24, 0, XK_Return, 0},
        {0x31, 0, XK_space, 0},
        {0x32, 0, XK_grave, 0},
        {0x33, 0, XK_BackSpace, 0},
        {0x35, 0, XK_Escape, 0},
        {0x7B, 0, XK_Left, 0},
        {0x7E, 0, XK_Up, 0},
        {0x7A, 0, XK_F1, 0},
        {0x73, 0, XK_Home, 0},
        {0x75, 0, XK_Delete, 0},
        {0x08, Control, XK_c, ControlMask},
        {0x09, Command, XK_v, Mod4Mask},
        {0x00, Option, XK_a, Mod5Mask},
        {0x14, Command | Shift, XK_Print, 0},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(m_poster->postKey(c.mac, true, c.flags));
        ASSERT_TRUE(m_poster->postKey(c.mac, false, 0));
        // Skip the modifier keys' own events.
        XEvent press{};
        KeySym keysym = NoSymbol;
        // A modifier's press arrives before the key's. XLookupString applies the state in the
        // event, so the same key gives a or A. If no other press comes, the loop ends after 5 s
        // and the comparison fails on the last keysym read.
        while (nextEvent(KeyPress, press))
        {
            char text[16];
            XLookupString(&press.xkey, text, sizeof(text), &keysym, nullptr);
            if (!IsModifierKey(keysym) && keysym != XK_ISO_Level3_Shift)
                break;
        }
        EXPECT_EQ(keysym, c.keysym) << std::hex << c.mac << " flags " << c.flags;
        // The mask leaves out other bits, such as that of NumLock, which the poster switches on
        // and which would upset the comparison.
        EXPECT_EQ(press.xkey.state & (ShiftMask | ControlMask | Mod4Mask | Mod5Mask), c.state) << std::hex << c.mac;
        drain(KeyPress);
        drain(KeyRelease);
        // Modifiers pressed for the one key are released again.
        for (unsigned keycode : {50u, 62u, 37u, 105u, 133u, 134u, 92u, 107u})
            EXPECT_FALSE(keyDown(keycode)) << keycode << " after " << std::hex << c.mac;
    }
}

TEST_F(X11EventPosterIntegration, HeldShiftIsLiftedForAnUnshiftedKeyAndPutBack)
{
    ASSERT_TRUE(m_poster->postKey(0x38, true, Shift));
    struct Case
    {
        uint64_t flags;
        KeySym keysym;
    };
    // With flags 0 the key has to come out as a although Shift is down, so the poster lifts Shift
    // around it. With the Shift flag it gives A.
    for (const Case& c : {Case{0, XK_a}, Case{Shift, XK_A}})
    {
        ASSERT_TRUE(m_poster->postKey(0x00, true, c.flags));
        ASSERT_TRUE(m_poster->postKey(0x00, false, 0));
        XEvent press{};
        KeySym keysym = NoSymbol;
        // Putting Shift back makes a Shift press of its own, which the loop skips here or in the
        // next round.
        while (nextEvent(KeyPress, press))
        {
            char text[16];
            XLookupString(&press.xkey, text, sizeof(text), &keysym, nullptr);
            if (!IsModifierKey(keysym))
                break;
        }
        EXPECT_EQ(keysym, c.keysym);
        // The poster's events travel on its own connection, which the X
        // server may read after this test's query: wait for the state.
        EXPECT_TRUE(heldWithin(50, true)) << "the client's Shift is held again";
    }
    ASSERT_TRUE(m_poster->postKey(0x38, false, 0));
    EXPECT_TRUE(heldWithin(50, false)) << "Shift is released";
}

namespace {

/// The names of what a report says is held or on, in a fixed order.
std::string reportText(const kiv::KeyboardModifierReport& r)
{
    std::string text;
    // The order of the table is the order of the words in the expected texts, for example capsLock
    // before numLock.
    const std::pair<bool, const char*> parts[] = {
        {r.shift, "shift"},     {r.control, "control"},   {r.alt, "alt"},         {r.altGr, "altGr"},
        {r.command, "command"}, {r.capsLock, "capsLock"}, {r.numLock, "numLock"}, {r.scrollLock, "scrollLock"},
    };
    for (const auto& part : parts)
        if (part.first)
            text += (text.empty() ? "" : " ") + std::string(part.second);
    return text;
}

} // namespace

TEST_F(X11EventPosterIntegration, ModifiersAreReportedAsTheDesktopHoldsThem)
{
    auto report = [&] {
        kiv::KeyboardModifierReport r;
        r.scrollLock = true; // cleared by the read
        EXPECT_TRUE(m_poster->readModifiers(r));
        return reportText(r);
    };
    // The poster switches NumLock on when it opens.
    EXPECT_EQ(report(), "numLock");
    struct Held
    {
        uint16_t macKeyCode;
        const char* reported;
    };
    // 0x38 and 0x3C both report as shift, while 0x3A and 0x3D are told apart as alt and altGr.
    // numLock stands in each row because the poster's lock stays on throughout.
    const Held held[] = {
        {0x38, "shift numLock"}, {0x3C, "shift numLock"}, {0x3B, "control numLock"},
        {0x3A, "alt numLock"},   {0x3D, "altGr numLock"}, {0x37, "command numLock"},
    };
    for (const Held& h : held)
    {
        // Read right after the post, without waiting: the report comes on
        // the connection the key went out on.
        ASSERT_TRUE(m_poster->postKey(h.macKeyCode, true, std::nullopt));
        EXPECT_EQ(report(), h.reported) << "held: 0x" << std::hex << h.macKeyCode;
        ASSERT_TRUE(m_poster->postKey(h.macKeyCode, false, std::nullopt));
        EXPECT_EQ(report(), "numLock") << "released: 0x" << std::hex << h.macKeyCode;
    }
    // Locks and latches that another client (the desktop's own keyboard) set.
    struct Lock
    {
        const char* what;
        unsigned locked;
        unsigned latched;
        const char* reported;
    };
    // Which modifier bit NumLock has depends on the keymap, so the display is asked. With a zero
    // the rows below would not touch NumLock at all.
    const unsigned numLockMask = XkbKeysymToModifiers(m_display, XK_Num_Lock);
    ASSERT_NE(numLockMask, 0u);
    const Lock locks[] = {
        {"Caps Lock locked", LockMask | numLockMask, 0, "capsLock numLock"},
        {"Caps Lock latched", numLockMask, LockMask, "capsLock numLock"},
        {"Shift latched", numLockMask, ShiftMask, "shift numLock"},
        {"NumLock off", 0, 0, ""},
    };
    for (const Lock& l : locks)
    {
        // The first mask names the bits to change and the second their new values. The two calls
        // cover the bits used in the table, so a row also clears what the one before it locked or
        // latched.
        XkbLockModifiers(m_display, XkbUseCoreKbd, LockMask | numLockMask, l.locked);
        XkbLatchModifiers(m_display, XkbUseCoreKbd, LockMask | ShiftMask, l.latched);
        // The poster reads on another connection; the server must have carried out these requests
        // first.
        XSync(m_display, False);
        EXPECT_EQ(report(), l.reported) << l.what;
    }
}

TEST_F(X11EventPosterIntegration, AHeldKeyRepeatsOnlyAsTheClientRepeatsIt)
{
    auto controls = [&] {
        XKeyboardState state{};
        XGetKeyboardControl(m_display, &state);
        return state;
    };
    auto repeats = [](const XKeyboardState& state, unsigned keycode) {
        // Laid out like the map in keyDown(): keycode 38 is bit 6 of byte 4.
        return (state.auto_repeats[keycode / 8] & (1u << (keycode % 8))) != 0;
    };
    auto setRepeat = [&](unsigned keycode, bool on) {
        XKeyboardControl control{};
        control.key = static_cast<int>(keycode);
        control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        // With KBKey the change is for the one key; the mode alone would switch auto-repeat for
        // the whole keyboard.
        XChangeKeyboardControl(m_display, KBKey | KBAutoRepeatMode, &control);
        XSync(m_display, False);
    };
    auto countOf = [&](int type, unsigned keycode) {
        int count = 0;
        // Draining takes the events of other keys off the queue too, so a second count of the same
        // type would find nothing.
        for (const XEvent& e : drain(type))
            count += e.xkey.keycode == keycode ? 1 : 0;
        return count;
    };
    // With it off, the number of presses would prove nothing about the poster.
    ASSERT_TRUE(controls().global_auto_repeat == AutoRepeatModeOn) << "the display auto-repeats keys";
    struct Case
    {
        const char* what;
        uint16_t mac;
        unsigned keycode;
        bool repeatsBefore;
        bool posterEnds;     // the poster goes away instead of releasing the key
        int clientRepeats;   // key-downs the client sends while the key is down
        int expectedPresses; // what the X client reads
    };
    // Three repeats of a letter key make 1 + 3 = 4 presses. For Shift and Caps Lock the repeats
    // add nothing and 1 press remains. Keycode 39 starts with its auto-repeat off, to show that
    // the poster puts back the setting it found and does not simply turn it on.
    const Case cases[] = {
        {"a key that auto-repeats", 0x00, 38, true, false, 0, 1},
        {"a key set not to auto-repeat", 0x01, 39, false, false, 0, 1},
        {"a key held when the poster ends", 0x02, 40, true, true, 0, 1},
        // Each repeat of the client is a release and a press, as X's own.
        {"a key the client repeats", 0x03, 41, true, false, 3, 4},
        {"a key set not to auto-repeat that the client repeats", 0x01, 39, false, false, 3, 4},
        {"Shift repeated", 0x38, 50, true, false, 3, 1},
        {"Caps Lock repeated", 0x39, 66, true, false, 3, 1},
    };
    for (const Case& c : cases)
    {
        setRepeat(c.keycode, c.repeatsBefore);
        // Taken after setRepeat(), so that the comparisons at the end of the case are with the
        // setting the poster found.
        const XKeyboardState before = controls();
        ASSERT_EQ(repeats(before, c.keycode), c.repeatsBefore) << c.what;
        drain(KeyPress);
        drain(KeyRelease);
        ASSERT_TRUE(m_poster->postKey(c.mac, true, 0)) << c.what;
        ASSERT_TRUE(heldWithin(c.keycode, true)) << c.what;
        EXPECT_FALSE(repeats(controls(), c.keycode)) << c.what << ": no auto-repeat while the poster holds it";
        for (int i = 0; i < c.clientRepeats; ++i)
            ASSERT_TRUE(m_poster->postKey(c.mac, true, 0)) << c.what;
        // Three times the display's auto-repeat delay, with the key down.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Had the display repeated the key during the sleep, the extra presses would be in the
        // queue now and show in the count below.
        EXPECT_TRUE(keyDown(c.keycode)) << c.what << ": still held after the repeats";
        EXPECT_FALSE(repeats(controls(), c.keycode)) << c.what << ": no auto-repeat after the client's repeats";
        // A poster that goes away must release the key it holds and restore its setting, since no
        // key-up will follow.
        if (c.posterEnds)
            m_poster.reset();
        else
            ASSERT_TRUE(m_poster->postKey(c.mac, false, 0)) << c.what;
        ASSERT_TRUE(heldWithin(c.keycode, false)) << c.what;
        XEvent release{};
        // This takes one release off the queue, which is why the count below adds one. Four
        // presses go with four releases, three from the repeats and the last from the key-up.
        ASSERT_TRUE(nextEvent(KeyRelease, release)) << c.what;
        // A display auto-repeat would add releases and presses.
        EXPECT_EQ(countOf(KeyPress, c.keycode), c.expectedPresses) << c.what;
        EXPECT_EQ(countOf(KeyRelease, c.keycode) + 1, c.expectedPresses) << c.what;
        const XKeyboardState after = controls();
        EXPECT_EQ(repeats(after, c.keycode), c.repeatsBefore) << c.what << ": the key's setting is back";
        // The map has 32 bytes, so one comparison covers the settings of the other 255 keycodes as
        // well.
        EXPECT_EQ(std::memcmp(after.auto_repeats, before.auto_repeats, sizeof before.auto_repeats), 0)
            << c.what << ": no other key's setting changed";
        EXPECT_EQ(after.global_auto_repeat, before.global_auto_repeat) << c.what;
        EXPECT_EQ(after.bell_percent, before.bell_percent) << c.what;
        EXPECT_EQ(after.key_click_percent, before.key_click_percent) << c.what;
        // Later rows need a poster again after the row that ended it.
        if (!m_poster)
        {
            m_poster = std::make_unique<X11EventPoster>();
            ASSERT_TRUE(m_poster->ok());
        }
    }
    // The lock went on once; one more tap takes it off again.
    XkbStateRec state{};
    ASSERT_TRUE(XkbGetState(m_display, XkbUseCoreKbd, &state) == Success);
    // The client sent four key-downs for Caps Lock. Had each one toggled it, the lock would be off
    // again after the fourth.
    EXPECT_NE(state.locked_mods & LockMask, 0) << "Caps Lock toggled once by the held key";
    ASSERT_TRUE(m_poster->postKey(0x39, true, 0));
    ASSERT_TRUE(m_poster->postKey(0x39, false, 0));
    // The rows for keycode 39 left it without auto-repeat.
    setRepeat(39, true);
}

/// The mouse handler end to end: a client's picture of the second monitor at
/// half size, mapped onto the screen and clicked, dragged and scrolled there.
TEST_F(X11EventPosterIntegration, MouseHandlerClicksDragsAndScrollsOnTheSecondMonitor)
{
    // The corner and size are those of the right half of the screen. The scale of 2 passed to
    // process() turns the half-size picture back into screen pixels.
    kiv::MacOSDisplayEntry display;
    display.m_screenX = 1920;
    display.m_screenY = 0;
    display.m_screenWidth = 1920;
    display.m_screenHeight = 1080;
    std::atomic<int> cursorX{-1};
    std::atomic<int> cursorY{-1};
    kiv::MouseEventHandler handler(*m_poster, cursorX, cursorY);
    kiv::MouseEventHandler::m_leftMouseDown = false;
    kiv::MouseEventHandler::m_centerMouseDown = false;
    kiv::MouseEventHandler::m_rightMouseDown = false;
    auto send = [&](const std::string& evt, int button, double x, double y, const std::string& dy) {
        kiv::KivMessage m(kiv::KvlCSCom::CLNT_MOUSE);
        m.addField(kiv::KvlCSCom::KIV_CLNT_MOUSE_EVT, evt);
        m.addField(kiv::KvlCSCom::KIV_CLNT_MOUSE_BUTTON, static_cast<long long>(button));
        m.addFieldDbl(kiv::KvlCSCom::KIV_CLNT_MOUSE_X, x);
        m.addFieldDbl(kiv::KvlCSCom::KIV_CLNT_MOUSE_Y, y);
        m.addField(kiv::KvlCSCom::KIV_CLNT_MOUSE_DY, dy);
        handler.process(m, 2.0, 2.0, &display);
    };

    // (60.7, 40.2) × 2 → (121, 80) + (1920, 0) → window (21, 30).
    send("mousemove", 0, 60.7, 40.2, "0");
    // The press goes to the position the move stored. Scaling comes before truncation: 60.7 x 2 is
    // 121.4 and gives 121, where 60 x 2 would give 120.
    send("mousedown", 0, 60.7, 40.2, "0");
    XEvent press{};
    ASSERT_TRUE(nextEvent(ButtonPress, press));
    EXPECT_EQ(press.xbutton.button, 1u);
    EXPECT_EQ(press.xbutton.x, 21);
    EXPECT_EQ(press.xbutton.y, 30);

    send("mousemove", 0, 110, 90, "0");
    XEvent motion{};
    // The first move may have left motion events in the queue. They are skipped until the one at
    // (120, 130) comes: 110 x 2 + 1920 - 2020 = 120 and 90 x 2 - 50 = 130.
    bool dragged = false;
    while (!dragged && nextEvent(MotionNotify, motion))
        dragged = motion.xmotion.x == 120 && motion.xmotion.y == 130;
    ASSERT_TRUE(dragged);
    EXPECT_NE(motion.xmotion.state & Button1Mask, 0u) << "the move is a drag";
    send("mouseup", 0, 110, 90, "0");
    XEvent release{};
    ASSERT_TRUE(nextEvent(ButtonRelease, release));
    EXPECT_EQ(release.xbutton.x, 120);
    EXPECT_EQ(release.xbutton.y, 130);

    // A browser notch down (100) is one click of button 5.
    send("wheel", 0, 110, 90, "100");
    XEvent wheel{};
    // The handler turns 100 into -33 pixels, and 33 pixels are one click. The left button's press
    // has been read already, so the next press is the wheel's.
    ASSERT_TRUE(nextEvent(ButtonPress, wheel));
    EXPECT_EQ(wheel.xbutton.button, 5u);
    // The wheel leaves the stored position where the drag put it.
    EXPECT_EQ(cursorX.load(), 1920 + 220);
    EXPECT_EQ(cursorY.load(), 180);
}

} // namespace
