// Typing through the whole key path (key messages as a browser sends them,
// key mapper over the X keymap, XTest) into a focused X client on a private
// Xvfb that reads text with its local input method, in us, de and fr.

#include "KeyboardTestSupport.h"

#include "KivUserKeyMapEntry.h"
#include "KvlCSCom.h"
#include "X11EventPoster.h"
#include "XvfbDisplay.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kiv;
using keyboard_test::keyMessage;
using keyboard_test::send;

namespace {

/// One key message: code, key value, UTF-16 unit, modifier bits, down.
struct Key
{
    const char* code;
    const char* key;
    int utf16;
    int mods;
    bool down;
};

/// Down and up of a key that types a character.
std::vector<Key> press(const char* code, const char* key, int utf16, int mods = 0)
{
    return {{code, key, utf16, mods, true}, {code, key, utf16, mods, false}};
}

/// A shifted character as a browser sends it: Shift down, the key, Shift up.
std::vector<Key> shifted(const char* code, const char* key, int utf16)
{
    return {{"ShiftLeft", "Shift", 0, 8, true},
            {code, key, utf16, 8, true},
            {code, key, utf16, 8, false},
            {"ShiftLeft", "Shift", 0, 0, false}};
}

class KeyTypingIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        // The test client reads text as X clients do: locale, input method,
        // the locale's compose table.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        ASSERT_TRUE(XSupportsLocale());
        XSetLocaleModifiers("@im=none");
        m_display = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask =
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 10, 10, 300, 200, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                XEvent event{};
                return XCheckTypedWindowEvent(m_display, m_window, MapNotify, &event) == True;
            },
            std::chrono::milliseconds(5000)));
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        m_im = XOpenIM(m_display, nullptr, nullptr, nullptr);
        ASSERT_NE(m_im, nullptr);
        m_ic = XCreateIC(m_im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, m_window,
                         XNFocusWindow, m_window, nullptr);
        ASSERT_NE(m_ic, nullptr);
        XSetICFocus(m_ic);
        XSync(m_display, False);
    }

    void TearDown() override
    {
        if (m_display != nullptr)
        {
            keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockEnable, false);
            keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockDisable, true);
            keyboard_test::resetKeyboard(nullptr);
            KivOSKey::setPoster(nullptr);
            if (m_ic != nullptr)
                XDestroyIC(m_ic);
            if (m_im != nullptr)
                XCloseIM(m_im);
            XCloseDisplay(m_display);
        }
    }

    /// Switches the desktop's layout and lets the key mapper follow it, as
    /// the server's worker does.
    void useLayout(const std::string& layout)
    {
        ASSERT_TRUE(m_xvfb.setKeyboardLayout(layout));
        KivKeyMapper* mapper = KivKeyMapper::getMapper();
        mapper->layoutChanged();
        ServerKeyboard::getKeyboard()->execClearModifiers();
        KivKeyMapper::changeLayout();
        // A poster of this display (and its NumLock) for the keys.
        keyboard_test::resetKeyboard(std::make_shared<X11EventPoster>());
        ASSERT_TRUE(KivOSKey::poster().ok());
        drainText();
    }

    void sendKeys(const std::vector<Key>& keys)
    {
        for (const Key& key : keys)
            send(keyMessage(key.down, key.code, key.key, key.utf16, key.mods));
    }

    /// The text the client has read so far.
    std::string drainText()
    {
        XSync(m_display, False);
        XEvent event{};
        while (XCheckWindowEvent(m_display, m_window, KeyPressMask | KeyReleaseMask, &event))
        {
            if (XFilterEvent(&event, None) || event.type != KeyPress)
                continue;
            char buffer[64] = {};
            KeySym keysym = 0;
            Status status = 0;
            const int length = Xutf8LookupString(m_ic, &event.xkey, buffer, sizeof buffer - 1, &keysym, &status);
            if (status == XLookupChars || status == XLookupBoth)
                m_text.append(buffer, static_cast<size_t>(length));
        }
        std::string text;
        text.swap(m_text);
        return text;
    }

    /// Waits until the client has read exactly the expected text.
    std::string typed(const std::string& expected)
    {
        std::string text;
        tessel_test::waitUntil(
            [&] {
                text += drainText();
                return text.size() >= expected.size();
            },
            std::chrono::milliseconds(3000));
        text += drainText();
        return text;
    }

    /// One key or button event the client read.
    struct Seen
    {
        int type;
        KeySym keysym; // NoSymbol for a button
        unsigned keycode;
        unsigned state;
    };

    /// Types a plain 0 after whatever was sent and returns every key and
    /// button event the client reads before that 0: the 0 comes after them
    /// on the poster's connection, so nothing sent before is still on its way.
    /// A digit, as Caps Lock leaves it alone: a page sends it alike with the
    /// lock on or off.
    std::vector<Seen> eventsBeforeSentinel()
    {
        send(keyMessage(true, "Digit0", "0", '0'));
        send(keyMessage(false, "Digit0", "0", '0'));
        const unsigned sentinelKeycode = XKeysymToKeycode(m_display, XK_0);
        std::vector<Seen> seen;
        bool sentinel = false;
        tessel_test::waitUntil(
            [&] {
                XSync(m_display, False);
                XEvent event{};
                while (!sentinel &&
                       XCheckWindowEvent(m_display, m_window,
                                         KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask, &event))
                {
                    Seen one{event.type, NoSymbol, 0, 0};
                    if (event.type == KeyPress || event.type == KeyRelease)
                    {
                        char text[16];
                        XLookupString(&event.xkey, text, sizeof text, &one.keysym, nullptr);
                        one.keycode = event.xkey.keycode;
                        one.state = event.xkey.state;
                    }
                    else
                        one.state = event.xbutton.state;
                    if (event.type == KeyPress && one.keycode == sentinelKeycode)
                        sentinel = true;
                    else
                        seen.push_back(one);
                }
                return sentinel;
            },
            std::chrono::milliseconds(5000));
        EXPECT_TRUE(sentinel) << "the 0 typed after the keys under test";
        // Its release, so that the next keys start with nothing held.
        tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000));
        drainText();
        return seen;
    }

    static bool isAlt(KeySym keysym)
    {
        return keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L || keysym == XK_Meta_R;
    }

    /// Whether Caps Lock is locked on the desktop.
    bool capsLocked()
    {
        XkbStateRec state{};
        XkbGetState(m_display, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    }

    /// Caps Lock pressed and released on the desktop's own keyboard: another
    /// X client's XTest, not the server's poster. Waits until it toggled.
    void desktopPressesCapsLock()
    {
        const bool before = capsLocked();
        const unsigned keycode = XKeysymToKeycode(m_display, XK_Caps_Lock);
        XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        XSync(m_display, False);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return capsLocked() != before; }, std::chrono::milliseconds(3000)));
    }

    /// The server's own record of Caps Lock.
    static bool capsLatched()
    {
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        return ServerKeyboard::getKeyboard()->m_kbState.m_modLatches[caps_lock];
    }

    /// Caps Lock off on the desktop and in the server's record, for what
    /// follows; nothing is held.
    void unlockCapsLock()
    {
        if (capsLocked())
        {
            XkbLockModifiers(m_display, XkbUseCoreKbd, LockMask, 0);
            XSync(m_display, False);
        }
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        KivKeyboardState& state = ServerKeyboard::getKeyboard()->m_kbState;
        state.m_modLatches[caps_lock] = false;
        state.updateState();
    }

    bool anyKeyDown()
    {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        for (char byte : keys)
            if (byte != 0)
                return true;
        return false;
    }

    tessel_test::XvfbDisplay m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;
    XIM m_im = nullptr;
    XIC m_ic = nullptr;
    std::string m_text;
};

struct TypingCase
{
    const char* what;
    std::vector<Key> keys;
    const char* text;
};

} // namespace

TEST_F(KeyTypingIntegration, TextArrivesInUsGermanAndFrenchLayouts)
{
    const std::vector<std::pair<std::string, std::vector<TypingCase>>> layouts = {
        {"us",
         {
             {"letters", press("KeyA", "a", 'a'), "a"},
             {"shifted letter", shifted("KeyZ", "Z", 'Z'), "Z"},
             {"digit and shifted digit",
              [] {
                  auto keys = press("Digit1", "1", '1');
                  auto more = shifted("Digit2", "@", '@');
                  keys.insert(keys.end(), more.begin(), more.end());
                  return keys;
              }(),
              "1@"},
             {"keypad digit", press("Numpad7", "7", '7'), "7"},
             {"space and enter",
              [] {
                  auto keys = press("Space", " ", ' ');
                  auto more = press("Enter", "Enter", 13);
                  keys.insert(keys.end(), more.begin(), more.end());
                  return keys;
              }(),
              " \r"},
         }},
        {"de",
         {
             // A US client's y and z land on the German keys that type them.
             {"moved letters",
              [] {
                  auto keys = press("KeyY", "y", 'y');
                  auto more = press("KeyZ", "z", 'z');
                  keys.insert(keys.end(), more.begin(), more.end());
                  return keys;
              }(),
              "yz"},
             {"shifted and keypad digits",
              [] {
                  auto keys = shifted("Digit7", "/", '/');
                  auto more = press("Numpad3", "3", '3');
                  keys.insert(keys.end(), more.begin(), more.end());
                  return keys;
              }(),
              "/3"},
             {"AltGr level from characters",
              [] {
                  auto keys = press("KeyQ", "@", '@', 1);
                  auto euro = press("KeyE", "\xE2\x82\xAC", 0x20AC, 1);
                  auto bar = press("IntlBackslash", "|", '|', 1);
                  keys.insert(keys.end(), euro.begin(), euro.end());
                  keys.insert(keys.end(), bar.begin(), bar.end());
                  return keys;
              }(),
              "@\xE2\x82\xAC|"},
             {"AltGr held by the client",
              {{"AltRight", "AltGraph", 0, 0, true},
               {"KeyQ", "@", '@', 0, true},
               {"KeyQ", "@", '@', 0, false},
               {"AltRight", "AltGraph", 0, 0, false}},
              "@"},
             {"dead key composition", press("KeyE", "\xC3\xAA", 0xEA), "\xC3\xAA"},
             {"a composed character on the key typed with AltGr before",
              {{"AltRight", "AltGraph", 0, 0, true},
               {"KeyE", "\xE2\x82\xAC", 0x20AC, 0, true},
               {"KeyE", "\xE2\x82\xAC", 0x20AC, 0, false},
               {"AltRight", "AltGraph", 0, 0, false},
               {"KeyE", "\xC3\xA9", 0xE9, 0, true},
               {"KeyE", "\xC3\xA9", 0xE9, 0, false}},
              "\xE2\x82\xAC\xC3\xA9"},
             {"French client's e acute", press("Digit2", "\xC3\xA9", 0xE9), "\xC3\xA9"},
         }},
        {"fr",
         {
             {"base level accent", press("Digit2", "\xC3\xA9", 0xE9), "\xC3\xA9"},
             {"AltGr level",
              [] {
                  auto keys = press("Digit0", "@", '@', 1);
                  auto hash = press("Digit3", "#", '#', 1);
                  auto euro = press("KeyE", "\xE2\x82\xAC", 0x20AC, 1);
                  keys.insert(keys.end(), hash.begin(), hash.end());
                  keys.insert(keys.end(), euro.begin(), euro.end());
                  return keys;
              }(),
              "@#\xE2\x82\xAC"},
             {"dead keys",
              [] {
                  auto keys = press("BracketLeft", "\xC3\xAA", 0xEA);
                  auto more = press("KeyE", "\xC3\xAB", 0xEB);
                  keys.insert(keys.end(), more.begin(), more.end());
                  return keys;
              }(),
              "\xC3\xAA\xC3\xAB"},
             {"letters of a US client", press("KeyQ", "q", 'q'), "q"},
         }},
    };
    for (const auto& layout : layouts)
    {
        useLayout(layout.first);
        for (const TypingCase& c : layout.second)
        {
            sendKeys(c.keys);
            EXPECT_EQ(typed(c.text), c.text) << layout.first << ": " << c.what;
            // The release follows the press on the server's own connection,
            // which the X server may not have read yet when the text is here.
            EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000)))
                << layout.first << ": " << c.what << " left a key held";
            EXPECT_EQ(ServerKeyboard::getKeyboard()->m_kbState.m_level, Base) << layout.first << ": " << c.what;
        }
    }
}

TEST_F(KeyTypingIntegration, ClearingReleasesHeldKeys)
{
    useLayout("us");
    // Shift and a letter held, then the client is gone.
    sendKeys({{"ShiftLeft", "Shift", 0, 8, true}, {"KeyA", "A", 'A', 8, true}});
    EXPECT_EQ(typed("A"), "A");
    EXPECT_TRUE(anyKeyDown());
    ServerKeyboard::getKeyboard()->execClearModifiers();
    XSync(m_display, False);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000)));
    sendKeys(press("KeyB", "b", 'b'));
    EXPECT_EQ(typed("b"), "b");
}

TEST_F(KeyTypingIntegration, CapsLockAndShiftTypeTheBrowsersKey)
{
    struct Char
    {
        const char* code;
        const char* key;
        int utf16;
    };
    struct Case
    {
        const char* what;
        const char* layout;
        const char* os;
        bool capsLock; // pressed through the page before the keys
        bool shift;    // held by the page around the keys
        std::vector<Char> keys;
        const char* text;
        // Caps Lock ends released when AutoCapsLockOff is on: the key needed
        // it released (the page's own Caps Lock is off).
        bool releasedByAutoCapsLockOff;
    };
    const char* ae = "\xC3\xA4";
    const char* capitalAe = "\xC3\x84";
    const Case cases[] = {
        {"letter", "us", "Linux", false, false, {{"KeyC", "c", 'c'}}, "c", false},
        {"letter", "us", "Linux", false, true, {{"KeyC", "C", 'C'}}, "C", false},
        {"letter", "us", "Linux", true, false, {{"KeyC", "C", 'C'}}, "C", false},
        {"letter", "us", "Linux", true, true, {{"KeyC", "c", 'c'}}, "c", false},
        {"digit", "us", "Linux", false, false, {{"Digit1", "1", '1'}}, "1", false},
        {"digit", "us", "Linux", false, true, {{"Digit1", "!", '!'}}, "!", false},
        {"digit", "us", "Linux", true, false, {{"Digit1", "1", '1'}}, "1", false},
        {"digit", "us", "Linux", true, true, {{"Digit1", "!", '!'}}, "!", false},
        {"symbol", "us", "Linux", false, false, {{"Semicolon", ";", ';'}}, ";", false},
        {"symbol", "us", "Linux", false, true, {{"Semicolon", ":", ':'}}, ":", false},
        {"symbol", "us", "Linux", true, false, {{"Semicolon", ";", ';'}}, ";", false},
        {"symbol", "us", "Linux", true, true, {{"Semicolon", ":", ':'}}, ":", false},
        // On a Mac, Caps Lock with Shift types upper case.
        {"Mac letter", "us", "MacOS", true, true, {{"KeyC", "C", 'C'}}, "C", false},
        {"Mac digit", "us", "MacOS", true, true, {{"Digit1", "!", '!'}}, "!", false},
        // A page whose Caps Lock is off while the desktop's is on, and the
        // other way round.
        {"lower case without Caps Lock", "us", "Linux", true, false, {{"KeyC", "c", 'c'}}, "c", true},
        {"upper case without Shift", "us", "Linux", false, false, {{"KeyC", "C", 'C'}}, "C", false},
        // A keypad key does not lose the lock for the keys after it.
        {"keypad digit", "us", "Linux", true, false, {{"Numpad7", "7", '7'}, {"KeyC", "C", 'C'}}, "7C", false},
        {"letter outside ASCII", "de", "Linux", false, false, {{"Quote", ae, 0xE4}}, ae, false},
        {"letter outside ASCII", "de", "Linux", false, true, {{"Quote", capitalAe, 0xC4}}, capitalAe, false},
        {"letter outside ASCII", "de", "Linux", true, false, {{"Quote", capitalAe, 0xC4}}, capitalAe, false},
        {"letter outside ASCII", "de", "Linux", true, true, {{"Quote", ae, 0xE4}}, ae, false},
        {"Mac letter outside ASCII", "de", "MacOS", true, true, {{"Quote", capitalAe, 0xC4}}, capitalAe, false},
        {"lower case outside ASCII without Caps Lock", "de", "Linux", true, false, {{"Quote", ae, 0xE4}}, ae, true},
    };
    auto pressCapsLock = [&](const char* os) {
        send(keyMessage(true, "CapsLock", "CapsLock", 0, 0, os));
        send(keyMessage(false, "CapsLock", "CapsLock", 0, 0, os));
    };
    std::string layout;
    for (const bool autoCapsLockOn : {false, true})
        for (const bool autoCapsLockOff : {true, false})
            for (const Case& c : cases)
            {
                const std::string what = std::string(c.layout) + " " + c.os + " " + c.what +
                                         (c.capsLock ? ", Caps Lock" : "") + (c.shift ? ", Shift" : "") +
                                         ", AutoCapsLockOn " + (autoCapsLockOn ? "on" : "off") + ", AutoCapsLockOff " +
                                         (autoCapsLockOff ? "on" : "off");
                if (layout != c.layout)
                {
                    layout = c.layout;
                    useLayout(layout);
                }
                ASSERT_TRUE(keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockEnable, autoCapsLockOn));
                ASSERT_TRUE(keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockDisable, autoCapsLockOff));
                ASSERT_FALSE(capsLocked()) << what;
                ASSERT_FALSE(capsLatched()) << what;
                if (c.capsLock)
                {
                    pressCapsLock(c.os);
                    ASSERT_TRUE(tessel_test::waitUntil([&] { return capsLocked(); }, std::chrono::milliseconds(3000)))
                        << what;
                }
                const int mods = c.shift ? KvlCSCom::KIV_CLNT_KBM_SHIFT : 0;
                if (c.shift)
                    send(keyMessage(true, "ShiftLeft", "Shift", 0, mods, c.os));
                for (const Char& k : c.keys)
                {
                    send(keyMessage(true, k.code, k.key, k.utf16, mods, c.os));
                    send(keyMessage(false, k.code, k.key, k.utf16, mods, c.os));
                }
                if (c.shift)
                    send(keyMessage(false, "ShiftLeft", "Shift", 0, 0, c.os));
                EXPECT_EQ(typed(c.text), c.text) << what;
                // The key-up follows whatever the key changed on the poster's
                // connection: once it is in, so are the changes.
                EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000)))
                    << what << " left a key held";
                const bool lockedAfter = c.capsLock && !(c.releasedByAutoCapsLockOff && autoCapsLockOff);
                EXPECT_EQ(capsLocked(), lockedAfter) << what;
                EXPECT_EQ(capsLatched(), lockedAfter) << what << ": the server's Caps Lock";
                // Off again for the next row, through the page while the
                // server and the desktop agree, else directly.
                if (capsLatched())
                    pressCapsLock(c.os);
                tessel_test::waitUntil([&] { return !capsLocked(); }, std::chrono::milliseconds(3000));
                if (capsLocked() || capsLatched())
                    unlockCapsLock();
                drainText();
            }
}

TEST_F(KeyTypingIntegration, CapsLockSetOnTheDesktopLeavesThePagesCharactersAsTyped)
{
    struct Case
    {
        const char* what;
        bool pageLocksFirst; // the page presses Caps Lock before the desktop's press
        std::vector<Key> keys;
        const char* text;
        // The desktop's lock after the keys, with AutoCapsLockOff on and off.
        bool lockedWithAutoOff;
        bool lockedWithoutAutoOff;
    };
    auto keys = [](std::initializer_list<std::vector<Key>> parts) {
        std::vector<Key> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const std::vector<Key> shiftDown = {{"ShiftLeft", "Shift", 0, 8, true}};
    const std::vector<Key> shiftUp = {{"ShiftLeft", "Shift", 0, 0, false}};
    const Case cases[] = {
        // The page's own Caps Lock is off: its c releases the desktop's lock,
        // for good or only for that key.
        {"the desktop locks, the page types", false,
         keys({press("KeyC", "c", 'c'), shifted("KeyC", "C", 'C'), press("Digit1", "1", '1'),
               shifted("Digit1", "!", '!')}),
         "cC1!", false, true},
        // Shift goes down while the desktop is locked: the server re-reads
        // what the desktop holds then, and keeps the Shift it holds itself.
        {"the desktop locks, the page types with Shift held", false,
         keys({shiftDown, press("KeyC", "C", 'C', 8), press("Digit1", "!", '!', 8), shiftUp, press("KeyC", "c", 'c')}),
         "C!c", false, true},
        // The page thinks its lock is on; the desktop's is off.
        {"the page locks, the desktop unlocks, the page types", true,
         keys({press("KeyC", "C", 'C'), press("KeyC", "c", 'c'), press("KeyC", "c", 'c')}), "Ccc", false, false},
    };
    useLayout("us");
    for (const bool autoCapsLockOn : {false, true})
        for (const bool autoCapsLockOff : {true, false})
            for (const Case& c : cases)
            {
                const std::string what = std::string(c.what) + ", AutoCapsLockOn " + (autoCapsLockOn ? "on" : "off") +
                                         ", AutoCapsLockOff " + (autoCapsLockOff ? "on" : "off");
                ASSERT_TRUE(keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockEnable, autoCapsLockOn));
                ASSERT_TRUE(keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockDisable, autoCapsLockOff));
                ASSERT_FALSE(capsLocked()) << what;
                if (c.pageLocksFirst)
                {
                    sendKeys(press("CapsLock", "CapsLock", 0));
                    ASSERT_TRUE(tessel_test::waitUntil([&] { return capsLocked(); }, std::chrono::milliseconds(3000)))
                        << what;
                }
                desktopPressesCapsLock();
                ASSERT_EQ(capsLocked(), !c.pageLocksFirst) << what;
                drainText();
                sendKeys(c.keys);
                EXPECT_EQ(typed(c.text), c.text) << what;
                EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000)))
                    << what << " left a key held";
                const bool lockedAfter = autoCapsLockOff ? c.lockedWithAutoOff : c.lockedWithoutAutoOff;
                EXPECT_EQ(capsLocked(), lockedAfter) << what;
                EXPECT_EQ(capsLatched(), lockedAfter) << what << ": the server's Caps Lock";
                unlockCapsLock();
                drainText();
            }
    // Shift pressed while the desktop is locked makes the server re-read the
    // keys the desktop holds: the Shift it holds itself stays in its record.
    desktopPressesCapsLock();
    send(keyMessage(true, "ShiftLeft", "Shift", 0, KvlCSCom::KIV_CLNT_KBM_SHIFT));
    {
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        const KivKeyboardState& state = ServerKeyboard::getKeyboard()->m_kbState;
        EXPECT_TRUE(state.m_modKeys[shift]);
        EXPECT_EQ(state.m_level, ShiftCapsLock);
    }
    send(keyMessage(false, "ShiftLeft", "Shift", 0, 0));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000)));
    unlockCapsLock();
}

TEST_F(KeyTypingIntegration, AMacCapsLockTogglesOncePerPressWhicheverWayTheBrowserSendsIt)
{
    // What a press sends: Caps Lock's own key-down and key-up, and a letter
    // whose key-down and key-up may come in between (a roll-over).
    enum Step
    {
        CapsDown,
        CapsUp,
        LetterDown,
        LetterUp
    };
    struct Case
    {
        const char* what;
        // The messages of the press that locks and of the one that unlocks.
        std::vector<Step> locking;
        std::vector<Step> unlocking;
    };
    const Case cases[] = {
        {"a key-down alone to lock, a key-up alone to unlock", {CapsDown}, {CapsUp}},
        {"a key-down and a key-up for each press", {CapsDown, CapsUp}, {CapsDown, CapsUp}},
        {"a key-down and a key-up for each press, a letter rolled over each",
         {CapsDown, LetterDown, CapsUp, LetterUp},
         {CapsDown, LetterDown, CapsUp, LetterUp}},
    };
    useLayout("us");
    auto capsLock = [](bool down) { send(keyMessage(down, "CapsLock", "CapsLock", 0, 0, "MacOS")); };
    auto letter = [](const char* key, int utf16) {
        send(keyMessage(true, "KeyC", key, utf16, 0, "MacOS"));
        send(keyMessage(false, "KeyC", key, utf16, 0, "MacOS"));
    };
    // A press; the letter within it is the one the Mac types with the lock
    // as the press leaves it. Returns the text it should type.
    auto press = [&capsLock](const std::vector<Step>& steps, bool locks) {
        const char* key = locks ? "A" : "a";
        std::string text;
        for (const Step step : steps)
        {
            if (step == CapsDown || step == CapsUp)
                capsLock(step == CapsDown);
            else
                send(keyMessage(step == LetterDown, "KeyA", key, key[0], 0, "MacOS"));
            if (step == LetterDown)
                text += key;
        }
        return text;
    };
    for (const bool autoCapsLockOff : {true, false})
        for (const Case& c : cases)
        {
            const std::string what = std::string(c.what) + ", AutoCapsLockOff " + (autoCapsLockOff ? "on" : "off");
            ASSERT_TRUE(keyboard_test::setSetting(KivKeyMapper::m_autoCapsLockDisable, autoCapsLockOff));
            ASSERT_FALSE(capsLocked()) << what;
            // Two rounds: each press toggles once, also the second time.
            for (const char* round : {"first", "second"})
            {
                const std::string when = what + ", " + round + " round";
                const std::string lockingText = press(c.locking, true);
                EXPECT_EQ(typed(lockingText), lockingText) << when << ": typed within the press that locks";
                eventsBeforeSentinel();
                EXPECT_TRUE(capsLocked()) << when << ": locked";
                EXPECT_TRUE(capsLatched()) << when << ": locked in the server's record";
                letter("C", 'C');
                EXPECT_EQ(typed("C"), "C") << when;
                const std::string unlockingText = press(c.unlocking, false);
                EXPECT_EQ(typed(unlockingText), unlockingText) << when << ": typed within the press that unlocks";
                eventsBeforeSentinel();
                EXPECT_FALSE(capsLocked()) << when << ": unlocked";
                EXPECT_FALSE(capsLatched()) << when << ": unlocked in the server's record";
                letter("c", 'c');
                EXPECT_EQ(typed("c"), "c") << when;
            }
            EXPECT_FALSE(anyKeyDown()) << what << " left a key held";
            unlockCapsLock();
            drainText();
        }
}

TEST_F(KeyTypingIntegration, UserMappingApplies)
{
    useLayout("us");
    // The Insert key, which the desktop lacks, typed as Enter.
    sendKeys(press("Insert", "Insert", 0));
    EXPECT_EQ(typed(""), "");
    KivUserKeyMapEntry::m_userKeyMapping = {{"Insert", "Insert", "Enter", "Enter", "all", 0, 0}};
    sendKeys(press("Insert", "Insert", 0));
    KivUserKeyMapEntry::m_userKeyMapping.clear();
    EXPECT_EQ(typed("\r"), "\r");
}

TEST_F(KeyTypingIntegration, KeysTheLayoutLacksFallBackOrAreRefused)
{
    useLayout("de");
    // A character the German layout cannot type, from a code with a
    // fallback: the key at that place types its own character.
    keyboard_test::KeyboardLogCapture capture("warning");
    sendKeys(press("KeyQ", "\xD1\x89", 0x449));
    EXPECT_EQ(typed("q"), "q");
    // Without a fallback nothing is typed.
    sendKeys(press("Lang9", "\xD1\x89", 0x449));
    EXPECT_EQ(typed(""), "");
    EXPECT_TRUE(capture.channel().contains("Unsupported key event, code 'Lang9'"));

    // The composite and character maps of the layout.
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    std::list<KivOSKey*> keys;
    KivKeyMapper::KivLookUpStatus status = KivKeyMapper::Error;
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    ASSERT_TRUE(mapper->convertJSKeyCodeToCharList("\xC3\xAA", 0xEA, "KeyE", keys, status));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.front()->m_name, "Key ^");
    EXPECT_EQ(keys.back()->m_name, "Key e");
    ASSERT_TRUE(mapper->convertJSKeyCodeToCharList("\xC3\xBC", 0xFC, "BracketLeft", keys, status));
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(mapper->compositeKeyMap().count(KivCharCode(0xFC)), 0u);

    // A layout without Latin letters: the fallback of KeyQ finds no "Key q".
    useLayout("ru");
    EXPECT_FALSE(mapper->defaultJSKeyCodeToKey("KeyQ", keys, status));
    EXPECT_EQ(status, KivKeyMapper::NotFound);
}

TEST_F(KeyTypingIntegration, MacOptionChoosesTheLevelElsewhereAltStaysAlt)
{
    struct Typed
    {
        const char* code;
        const char* key;
        int utf16;
        KeySym keysym;         // what the client reads
        unsigned state;        // Shift, Mod1 (Alt) and Mod5 (third level) of the press
        const char* altBefore; // Alt presses (v) and releases (^) since the key before
    };
    struct Case
    {
        const char* layout;
        const char* os;
        const char* altCode;
        const char* altKey;
        std::vector<Typed> keys; // typed while Alt is held
        const char* altAfter;    // Alt presses and releases after the last key
    };
    const char* euro = "\xE2\x82\xAC";
    const Case cases[] = {
        // A Mac's Option chooses the level: the characters without Alt, and
        // without Alt going down and up before them.
        {"de",
         "MacOS",
         "AltLeft",
         "Alt",
         {{"KeyE", euro, 0x20AC, XK_EuroSign, Mod5Mask, ""},
          {"KeyL", "@", '@', XK_at, Mod5Mask, ""},
          {"Digit8", "{", '{', XK_braceleft, Mod5Mask, ""},
          // Its own letter wants Alt: Alt goes down for it.
          {"KeyF", "f", 'f', XK_f, Mod1Mask, "v"}},
         "^"},
        // Alt down for a key goes up for a character, down again after.
        {"de",
         "MacOS",
         "AltRight",
         "Alt",
         {{"KeyF", "f", 'f', XK_f, Mod1Mask, "v"},
          {"KeyL", "@", '@', XK_at, Mod5Mask, "^"},
          {"Digit8", "8", '8', XK_8, Mod1Mask, "v"}},
         "^"},
        {"us",
         "MacOS",
         "AltLeft",
         "Alt",
         {{"KeyL", "@", '@', XK_at, ShiftMask, ""},
          {"Digit8", "{", '{', XK_braceleft, ShiftMask, ""},
          // A character the desktop lacks is the key at its place, with Alt.
          {"KeyF", "\xC6\x92", 0x192, XK_f, Mod1Mask, "v"}},
         "^"},
        // Keys for which Option chooses no character arrive with Alt.
        {"de",
         "MacOS",
         "AltLeft",
         "Alt",
         {{"ArrowLeft", "ArrowLeft", 0, XK_Left, Mod1Mask, "v"},
          {"Backspace", "Backspace", 0, XK_BackSpace, Mod1Mask, ""},
          {"Tab", "Tab", 0, XK_Tab, Mod1Mask, ""}},
         "^"},
        // Option only choosing a character: Alt never reaches the desktop.
        {"de", "MacOS", "AltLeft", "Alt", {{"KeyE", euro, 0x20AC, XK_EuroSign, Mod5Mask, ""}}, ""},
        // Option alone: a tap of Alt when it is released.
        {"de", "MacOS", "AltLeft", "Alt", {}, "v^"},
        // Elsewhere Alt stays Alt, also with a character of the third level;
        // AltGr chooses the level.
        {"de",
         "Windows",
         "AltLeft",
         "Alt",
         {{"KeyE", euro, 0x20AC, XK_EuroSign, Mod1Mask | Mod5Mask, "v"},
          {"KeyL", "@", '@', XK_at, Mod1Mask | Mod5Mask, ""},
          {"KeyF", "f", 'f', XK_f, Mod1Mask, ""}},
         "^"},
        {"de",
         "Windows",
         "AltRight",
         "AltGraph",
         {{"KeyE", euro, 0x20AC, XK_EuroSign, Mod5Mask, ""}, {"Digit8", "{", '{', XK_braceleft, Mod5Mask, ""}},
         ""},
        {"us",
         "Windows",
         "AltLeft",
         "Alt",
         {{"KeyL", "@", '@', XK_at, Mod1Mask | ShiftMask, "v"}, {"KeyF", "f", 'f', XK_f, Mod1Mask, ""}},
         "^"},
        {"us", "Linux", "AltRight", "Alt", {{"Digit8", "{", '{', XK_braceleft, Mod1Mask | ShiftMask, "v"}}, "^"},
        {"us", "Linux", "AltLeft", "Alt", {}, "v^"},
    };
    for (const Case& c : cases)
    {
        const std::string what = std::string(c.layout) + " " + c.os + " " + c.altCode;
        useLayout(c.layout);
        const int altBit = std::string(c.altKey) == "Alt" ? 1 : 0;
        auto sendOne = [&](bool down, const char* code, const char* key, int utf16, int mods) {
            send(keyMessage(down, code, key, utf16, mods, c.os));
        };
        sendOne(true, c.altCode, c.altKey, 0, altBit);
        for (const Typed& k : c.keys)
        {
            sendOne(true, k.code, k.key, k.utf16, altBit);
            sendOne(false, k.code, k.key, k.utf16, altBit);
        }
        sendOne(false, c.altCode, c.altKey, 0, 0);
        // The presses of the keys (modifiers aside), each with the Alt
        // presses and releases since the one before.
        std::vector<Seen> presses;
        std::vector<std::string> altBefore(1);
        for (const Seen& e : eventsBeforeSentinel())
        {
            if (isAlt(e.keysym))
                altBefore.back() += e.type == KeyPress ? "v" : "^";
            else if (e.type == KeyPress && !IsModifierKey(e.keysym) && e.keysym != XK_ISO_Level3_Shift)
            {
                presses.push_back(e);
                altBefore.emplace_back();
            }
        }
        ASSERT_EQ(presses.size(), c.keys.size()) << what;
        for (size_t i = 0; i < presses.size(); ++i)
        {
            const Typed& k = c.keys[i];
            EXPECT_EQ(presses[i].keysym, k.keysym) << what << " " << k.code << " " << k.key;
            EXPECT_EQ(presses[i].state & (ShiftMask | Mod1Mask | Mod5Mask), k.state)
                << what << " " << k.code << " " << k.key << ": state 0x" << std::hex << presses[i].state;
            EXPECT_EQ(altBefore[i], k.altBefore) << what << " " << k.code << " " << k.key << ": Alt before it";
        }
        EXPECT_EQ(altBefore.back(), c.altAfter) << what << ": Alt after the keys";
        EXPECT_FALSE(anyKeyDown()) << what << " left a key held";
        EXPECT_EQ(ServerKeyboard::getKeyboard()->m_kbState.m_level, Base) << what;
    }
}

TEST_F(KeyTypingIntegration, AMacOptionHeldAloneGoesDownAsAltForAClick)
{
    useLayout("de");
    // A click as the mouse handler posts it: the poster's hook before the press.
    EventPoster& poster = KivOSKey::poster();
    ASSERT_TRUE(poster.movePointer(60, 60, nullptr));
    struct Case
    {
        const char* what;
        bool click;
        const char* sequence; // Alt down v, up ^, button press B, release b
    };
    const Case cases[] = {
        {"a click with Option held", true, "vBb^"},
        {"Option held and released alone", false, "v^"},
    };
    for (const Case& c : cases)
    {
        send(keyMessage(true, "AltLeft", "Alt", 0, 1, "MacOS"));
        if (c.click)
        {
            EventPoster::beforeButtonDown();
            ASSERT_TRUE(poster.postButton(60, 60, PointerButton::Left, true, 1));
            ASSERT_TRUE(poster.postButton(60, 60, PointerButton::Left, false, 1));
        }
        send(keyMessage(false, "AltLeft", "Alt", 0, 0, "MacOS"));
        std::string sequence;
        for (const Seen& e : eventsBeforeSentinel())
        {
            if (isAlt(e.keysym))
                sequence += e.type == KeyPress ? "v" : "^";
            else if (e.type == ButtonPress || e.type == ButtonRelease)
            {
                sequence += e.type == ButtonPress ? "B" : "b";
                EXPECT_NE(e.state & Mod1Mask, 0u) << c.what << ": the button carries Alt";
            }
        }
        EXPECT_EQ(sequence, c.sequence) << c.what;
    }
}

TEST_F(KeyTypingIntegration, HeldKeysRepeatAsTheClientRepeatsThem)
{
    useLayout("us");
    auto controls = [&] {
        XKeyboardState state{};
        XGetKeyboardControl(m_display, &state);
        return state;
    };
    struct Case
    {
        const char* os;
        const char* code;
        const char* key;
        int utf16;
        int mods;
        unsigned keycode;
        int repeats; // key-downs after the first, before the key-up
        int presses; // of the key that the client reads
        // A character typed while the key is held (after its repeats), or none.
        const char* heldCode;
        const char* heldKey;
        KeySym heldKeysym;
    };
    const unsigned altKeycode = XKeysymToKeycode(m_display, XK_Alt_L);
    const Case cases[] = {
        {"Linux", "KeyA", "a", 'a', 0, 38, 10, 11, nullptr, nullptr, NoSymbol},
        // Shift and Caps Lock do not repeat on the desktop either.
        {"Linux", "ShiftLeft", "Shift", 0, 8, 50, 10, 1, nullptr, nullptr, NoSymbol},
        {"Linux", "CapsLock", "CapsLock", 0, 0, 66, 10, 1, nullptr, nullptr, NoSymbol},
        // A Mac's Option held for a character it chooses: a repeat of the
        // Option put off must not put Alt down before the character.
        {"MacOS", "AltLeft", "Alt", 0, 1, altKeycode, 10, 0, "KeyL", "@", XK_at},
    };
    for (const Case& c : cases)
    {
        const XKeyboardState before = controls();
        const bool lockedBefore = capsLocked();
        for (int i = 0; i <= c.repeats; ++i)
            send(keyMessage(true, c.code, c.key, c.utf16, c.mods, c.os));
        if (c.heldCode != nullptr)
        {
            send(keyMessage(true, c.heldCode, c.heldKey, c.heldKey[0], c.mods, c.os));
            send(keyMessage(false, c.heldCode, c.heldKey, c.heldKey[0], c.mods, c.os));
        }
        send(keyMessage(false, c.code, c.key, c.utf16, 0, c.os));
        int presses = 0;
        int releases = 0;
        int heldPresses = 0;
        for (const Seen& e : eventsBeforeSentinel())
        {
            if (e.keycode == c.keycode)
                (e.type == KeyPress ? presses : releases) += 1;
            else if (e.type == KeyPress && c.heldCode != nullptr && e.keysym == c.heldKeysym)
            {
                heldPresses += 1;
                EXPECT_EQ(presses, c.presses) << c.code << ": pressed before " << c.heldKey;
            }
        }
        EXPECT_EQ(presses, c.presses) << c.code;
        EXPECT_EQ(releases, c.presses) << c.code;
        EXPECT_EQ(heldPresses, c.heldCode != nullptr ? 1 : 0) << c.code << ": the character typed while it is held";
        const XKeyboardState after = controls();
        EXPECT_EQ(std::memcmp(after.auto_repeats, before.auto_repeats, sizeof before.auto_repeats), 0)
            << c.code << ": the auto-repeat settings are as before";
        EXPECT_EQ(after.global_auto_repeat, before.global_auto_repeat) << c.code;
        if (c.keycode == 66)
        {
            EXPECT_NE(capsLocked(), lockedBefore) << "Caps Lock toggled once";
            // Off again for what follows.
            send(keyMessage(true, c.code, c.key, c.utf16, 0));
            send(keyMessage(false, c.code, c.key, c.utf16, 0));
            eventsBeforeSentinel();
            EXPECT_EQ(capsLocked(), lockedBefore);
        }
    }
    // The letter's repeats are typed as such.
    for (int i = 0; i < 3; ++i)
        send(keyMessage(true, "KeyB", "b", 'b'));
    send(keyMessage(false, "KeyB", "b", 'b'));
    EXPECT_EQ(typed("bbb"), "bbb");
}

TEST_F(KeyTypingIntegration, CharactersOfOtherClientLayoutsAreTypedAsThemselves)
{
    // The key table's lookup leaves a character this layout types to the
    // character maps; keypad digits and operators keep their keypad keys,
    // and a character the layout lacks is left to the code.
    struct LookupCase
    {
        const char* layout;
        const char* key;
        const char* code;
        bool keyTable;
        const char* keyName;
    };
    const LookupCase lookups[] = {
        {"us", ",", "NumpadDecimal", false, ""},
        {"us", ".", "NumpadDecimal", false, ""},
        {"us", "\xC3\xA9", "NumpadDecimal", true, "Numpad Decimal"},
        {"us", "7", "Numpad7", true, "Numpad 7"},
        {"us", "*", "NumpadMultiply", true, "Numpad Multiply"},
        {"de", ".", "NumpadDecimal", false, ""},
        {"de", "\xC3\xA9", "Digit2", false, ""},
        {"us", "\xC3\xA9", "Digit2", false, ""},
        {"us", "Enter", "NumpadEnter", true, "Numpad Enter"},
    };
    for (const LookupCase& c : lookups)
    {
        useLayout(c.layout);
        KivKeyMapper* mapper = KivKeyMapper::getMapper();
        std::list<KivOSKey*> keys;
        KivKeyMapper::KivLookUpStatus status = KivKeyMapper::Error;
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        EXPECT_EQ(mapper->convertJSCodeToKeyList(c.key, c.code, keys, status), c.keyTable)
            << c.layout << " " << c.key << "/" << c.code;
        EXPECT_EQ(status, c.keyTable ? KivKeyMapper::Found : KivKeyMapper::NotFound) << c.layout << " " << c.code;
        if (c.keyTable && !keys.empty())
        {
            EXPECT_EQ(keys.front()->m_name, c.keyName) << c.layout << " " << c.code;
        }
    }

    // Typed: a German client's keypad comma on a US desktop, a US client's
    // keypad point on a German one.
    const std::vector<std::pair<std::string, TypingCase>> typing = {
        {"us", {"German keypad comma", press("NumpadDecimal", ",", ','), ","}},
        {"de", {"US keypad point", press("NumpadDecimal", ".", '.'), "."}},
        {"de", {"keypad digit", press("Numpad4", "4", '4'), "4"}},
    };
    for (const auto& [layout, c] : typing)
    {
        useLayout(layout);
        sendKeys(c.keys);
        EXPECT_EQ(typed(c.text), c.text) << layout << ": " << c.what;
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(); }, std::chrono::milliseconds(3000)))
            << layout << ": " << c.what << " left a key held";
    }
}

TEST_F(KeyTypingIntegration, DefaultsStandInReportsTheLayoutAndTheJapaneseInputMethod)
{
    const std::string program = std::string(TESSEL_PLATFORM_TOOLS) + "defaults";
    auto run = [&](const std::string& arguments, int& status) {
        std::string output;
        FILE* pipe = popen((program + " " + arguments + " 2>/dev/null").c_str(), "r");
        char buffer[256];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        status = pipe != nullptr ? pclose(pipe) : -1;
        return output;
    };
    const std::string query = "read /home/x/Library/Preferences/com.apple.HIToolbox.plist AppleSelectedInputSources";
    int status = -1;
    ASSERT_TRUE(m_xvfb.setKeyboardLayout("de"));
    std::string output = run(query, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("\"KeyboardLayout Name\" = \"de\";"), std::string::npos) << output;
    EXPECT_EQ(output.find("Kotoeri"), std::string::npos) << output;
    ASSERT_TRUE(m_xvfb.setKeyboardLayout("jp"));
    output = run(query, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("com.apple.inputmethod.Kotoeri"), std::string::npos) << output;
    EXPECT_EQ(output.find("KeyboardLayout Name"), std::string::npos) << output;
    EXPECT_EQ(run("read /x SomethingElse", status), "");
    EXPECT_NE(status, 0);
}

TEST_F(KeyTypingIntegration, TheCompositionCommandListsTheMappedCompositionsOnly)
{
    // The French layout's dead keys give compositions; one of them is made
    // not mapped for the check.
    useLayout("fr");
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    ASSERT_FALSE(mapper->compositeKeyMap().empty());
    KivCompositeCharSymbol* made = mapper->compositeKeyMap().begin()->second;
    KivOSKey unmapped(-42);
    std::list<KivOSKey*> keys = {&unmapped};
    made->m_osKeys.swap(keys);
    std::string madeText;
    std::vector<std::string> command;
    std::vector<std::string> both;
    {
        // The entry's text as the listing writes it (trace names the codes).
        keyboard_test::KeyboardLogCapture capture("trace");
        madeText = made->toString();
        KivKeyMapper::executeCommand("show-composite-chars");
        command = capture.channel().texts();
    }
    {
        keyboard_test::KeyboardLogCapture capture("trace");
        mapper->logCompositeKeyMapping(3);
        both = capture.channel().texts();
    }
    made->m_osKeys.swap(keys);
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0].rfind("KeyMapper: Composite keys mapped:\n", 0), 0u);
    const std::string madeName = madeText.substr(0, madeText.find('\n'));
    EXPECT_EQ(command[0].find("  Composite key: " + madeName + "\n"), std::string::npos) << command[0];
    EXPECT_NE(command[0].find("\n  Composite key: "), std::string::npos) << "the others are listed";
    // Both parts, the made one among the not mapped.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], command[0]);
    EXPECT_EQ(both[1], "KeyMapper: Composite keys not mapped:\n  Composite Key: " + madeText + "\n");
}
