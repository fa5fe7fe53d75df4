// The key path on the recording poster: the exact macOS codes, flags ("not
// set" apart from 0) and order of what it posts for control keys, modifier
// levels, the fixed sequences and clearing. Typed characters, which need a
// layout, are shown on Xvfb (KeyTypingIntegrationTest).

#include "KeyboardTestSupport.h"

#include "RecordingEventPoster.h"

#include <gtest/gtest.h>

using namespace kiv;
using keyboard_test::keyMessage;
using keyboard_test::send;
using Lines = std::vector<std::string>;

namespace {

// Fixture for tests that need no display. The recorder stands in as the poster of KivOSKey, so a
// test drives the real keyboard and then compares the recorder's text lines, one per event, such
// as "7 down 0xa0000".
class KeyPath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reset hands the recorder to the keyboard, and the clear after it drops whatever the
        // reset posted, so a test's expected lines start from an empty record.
        keyboard_test::resetKeyboard(m_recorder);
        m_recorder->clear();
    }
    void TearDown() override
    {
        // The reset passes the recorder in again, so dropping the poster has to come after it; the
        // other way round the recorder would stay installed past the end of the test.
        keyboard_test::resetKeyboard(m_recorder);
        KivOSKey::setPoster(nullptr);
    }

    // Gives a reference to the live state of the one server keyboard, not a copy, so assigning
    // through it changes what the next key does. It takes no lock itself.
    KivKeyboardState& state() { return ServerKeyboard::getKeyboard()->m_kbState; }

    std::shared_ptr<tessel_test::RecordingEventPoster> m_recorder =
        std::make_shared<tessel_test::RecordingEventPoster>();
};

} // namespace

// Calls the key's own down and up directly, without messages or mapper, so that held modifiers and
// level can be combined freely, even where they disagree.
TEST_F(KeyPath, KeyDownFlagsFollowTheStateAndTheCodesOrigin)
{
    keyboard_test::KeyboardLogCapture capture("warning");
    struct Case
    {
        const char* what;
        // Decides where the flags come from. With KIV_KEYCODE_CONTROL_KEY they follow the held
        // modifiers; with 0, a character's code, shift and option follow the level, while control
        // and command are still added from the held keys.
        unsigned short codeFlags;
        KivModLevel level;
        bool shiftHeld;
        bool altHeld;
        bool ctrlHeld;
        bool metaHeld;
        // Bits the key contributes itself through m_eventFlags. The left shift row gets 0x20000
        // from here alone, as no modifier is marked as held.
        uint32_t ownMask;
        const char* posted;
    };
    // The flags add up by bit: shift is 0x20000, option 0x80000 and control 0x840000, so Shift
    // level with control gives 0x860000. Mod6 and All have no bits of their own, which leaves 0x0
    // for Mod6 and just control's 0x840000 for All.
    const Case cases[] = {
        {"key table, shift and option held", KIV_KEYCODE_CONTROL_KEY, Base, true, true, false, false, 0,
         "7 down 0xa0000"},
        {"character at AltGrShift", 0, AltGrShift, false, false, false, false, 0, "7 down 0xa0000"},
        {"character at Shift with control", 0, Shift, false, false, true, false, 0, "7 down 0x860000"},
        {"character with command", 0, Base, false, false, false, true, 0, "7 down 0x100000"},
        {"character at CapsLock", 0, CapsLock, false, false, false, false, 0, "7 down 0x10000"},
        {"character at ShiftCapsLock", 0, ShiftCapsLock, false, false, false, false, 0, "7 down 0x30000"},
        {"left shift itself", KIV_KEYCODE_CONTROL_KEY, Base, false, false, false, false, 0x20000, "7 down 0x20000"},
        {"character at Mod6", 0, Mod6, false, false, false, false, 0, "7 down 0x0"},
        {"character at All with control", 0, All, false, false, true, false, 0, "7 down 0x840000"},
    };
    for (const Case& c : cases)
    {
        m_recorder->clear();
        KivKeyboardState& s = state();
        // Replaces the whole state so that nothing of the row before remains. The fields are then
        // set by hand without updateState, which is why the first row can keep level Base with
        // shift and option held.
        s = KivKeyboardState();
        s.m_level = c.level;
        s.m_modKeys[shift] = c.shiftHeld;
        s.m_modKeys[alt] = c.altHeld;
        s.m_modKeys[ctrl] = c.ctrlHeld;
        s.m_modKeys[meta] = c.metaHeld;
        KivOSKey key(7);
        key.m_name = "Test";
        key.m_eventFlags = c.ownMask;
        key.execKeyDownOS(KivKeyCode(7, c.codeFlags));
        // The key-up carries flags 0x0 in each row, although the state still marks the modifiers
        // as held.
        key.execKeyUpOS(KivKeyCode(7, c.codeFlags));
        EXPECT_EQ(m_recorder->keyEvents(), (Lines{c.posted, "7 up 0x0"})) << c.what;
    }
    // The numbers in the two warnings are the values of Mod6 (6) and All (-2), the levels for
    // which no flags are defined.
    EXPECT_TRUE(capture.channel().contains("Key down Test level unspecified 6"));
    EXPECT_TRUE(capture.channel().contains("Key down Test level unspecified -2"));
    state() = KivKeyboardState();
}

// Goes through key messages, so the mapper's choice of key code is tested together with the flags.
TEST_F(KeyPath, ControlKeysWithHeldModifiers)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, const char*>> downs; // code, key
        Lines posted;
    };
    // Control's own key-down carries 0x40000, but a key pressed while it is held carries 0x840000.
    // The two Numpad1 rows share a code and differ in key value, giving 83 for "1" and 119 for
    // "End": the key value counts before the code.
    const Case cases[] = {
        {"F13 with shift and option",
         {{"ShiftLeft", "Shift"}, {"AltLeft", "Alt"}, {"F13", "F13"}},
         // The left option key is alt alone: it goes down (and up) once.
         {"56 down 0x20000", "58 down 0xa0000", "105 down 0xa0000", "105 up 0x0", "58 up 0x0", "56 up 0x0"}},
        {"Enter with control",
         {{"ControlLeft", "Control"}, {"Enter", "Enter"}},
         {"59 down 0x40000", "36 down 0x840000", "36 up 0x0", "59 up 0x0"}},
        {"Enter with command",
         {{"MetaLeft", "Meta"}, {"Enter", "Enter"}},
         {"55 down 0x100000", "36 down 0x100000", "36 up 0x0", "55 up 0x0"}},
        {"keypad digit by its key value", {{"Numpad1", "1"}}, {"83 down 0x0", "83 up 0x0"}},
        {"keypad End by its key value", {{"Numpad1", "End"}}, {"119 down 0x0", "119 up 0x0"}},
        {"keypad add by its code", {{"NumpadAdd", "+"}}, {"69 down 0x0", "69 up 0x0"}},
        {"right shift by its code", {{"ShiftRight", "Shift"}}, {"60 down 0x20000", "60 up 0x0"}},
    };
    for (const Case& c : cases)
    {
        m_recorder->clear();
        for (const auto& down : c.downs)
            send(keyMessage(true, down.first, down.second, 0));
        // Releases in reverse order, so the modifiers outlast the key they apply to. Each key-down
        // gets its key-up, which the check for no pressed keys below relies on.
        for (auto it = c.downs.rbegin(); it != c.downs.rend(); ++it)
            send(keyMessage(false, it->first, it->second, 0));
        EXPECT_EQ(m_recorder->keyEvents(), c.posted) << c.what;
        EXPECT_EQ(state().m_level, Base) << c.what;
        EXPECT_TRUE(KivKeyMapper::getMapper()->pressedKeys().empty()) << c.what;
    }
}

TEST_F(KeyPath, RepeatsOfHeldKeysAndAMacsOptionHeldAlone)
{
    struct Message
    {
        bool down;
        const char* code;
        const char* key;
        // Modifier bits as the page reports them with the message: 1 for Alt, 2 for Control and 8
        // for Shift, so Alt with Control is 3.
        int mods;
    };
    struct Case
    {
        const char* what;
        // Matters for Alt: only with "MacOS" is its key-down put off until something needs it; the
        // "Windows" row posts it at once.
        const char* os;
        std::vector<Message> messages; // "click": a pointer button goes down; "blur": the page loses the keyboard
        Lines posted;
    };
    const Message clickMessage{true, "click", "", 0};
    const Message blurMessage{true, "blur", "", 0};
    // In the row with Option and Control, the Option put off goes down after Control although it
    // was pressed first. Its flags are then 0x840000 for control plus 0x80000 for option,
    // 0x8c0000. In the blur row Option never went down, so no release is posted either.
    const Case cases[] = {
        // A key's repeat is posted again; a modifier's or lock's is dropped.
        {"a repeated key",
         "Linux",
         {{true, "F13", "F13", 0}, {true, "F13", "F13", 0}, {true, "F13", "F13", 0}, {false, "F13", "F13", 0}},
         {"105 down 0x0", "105 down 0x0", "105 down 0x0", "105 up 0x0"}},
        {"a repeated Shift",
         "Linux",
         {{true, "ShiftLeft", "Shift", 8}, {true, "ShiftLeft", "Shift", 8}, {false, "ShiftLeft", "Shift", 0}},
         {"56 down 0x20000", "56 up 0x0"}},
        {"a repeated Caps Lock",
         "Linux",
         {{true, "CapsLock", "CapsLock", 0},
          {true, "CapsLock", "CapsLock", 0},
          {true, "CapsLock", "CapsLock", 0},
          {false, "CapsLock", "CapsLock", 0}},
         {"57 down 0x10000", "57 up 0x0"}},
        {"a key released and pressed again",
         "Linux",
         {{true, "F13", "F13", 0}, {false, "F13", "F13", 0}, {true, "F13", "F13", 0}, {false, "F13", "F13", 0}},
         {"105 down 0x0", "105 up 0x0", "105 down 0x0", "105 up 0x0"}},
        // Alt goes down at once elsewhere.
        {"Alt elsewhere",
         "Windows",
         {{true, "AltLeft", "Alt", 1}, {false, "AltLeft", "Alt", 0}},
         {"58 down 0x80000", "58 up 0x0"}},
        // A Mac's Option held alone: not yet Alt; a tap when released alone,
        // repeats and all.
        {"Option alone",
         "MacOS",
         {{true, "AltLeft", "Alt", 1}, {true, "AltLeft", "Alt", 1}, {false, "AltLeft", "Alt", 0}},
         {"58 down 0x80000", "58 up 0x0"}},
        {"Option with a key that wants Alt",
         "MacOS",
         {{true, "AltLeft", "Alt", 1}, {true, "F13", "F13", 1}, {false, "F13", "F13", 1}, {false, "AltLeft", "Alt", 0}},
         {"58 down 0x80000", "105 down 0x80000", "105 up 0x0", "58 up 0x0"}},
        {"Option with Control and a key",
         "MacOS",
         {{true, "AltLeft", "Alt", 1},
          {true, "ControlLeft", "Control", 3},
          {true, "F13", "F13", 3},
          {false, "F13", "F13", 3},
          {false, "ControlLeft", "Control", 1},
          {false, "AltLeft", "Alt", 0}},
         {"59 down 0x40000", "58 down 0x8c0000", "105 down 0x8c0000", "105 up 0x0", "59 up 0x0", "58 up 0x0"}},
        {"Option held alone when the page loses the keyboard", "MacOS", {{true, "AltLeft", "Alt", 1}, blurMessage}, {}},
        {"a held key when the page loses the keyboard, pressed again after",
         "Linux",
         {{true, "F13", "F13", 0}, blurMessage, {true, "F13", "F13", 0}, {false, "F13", "F13", 0}},
         {"105 down 0x0", "105 up 0x0", "105 down 0x0", "105 up 0x0"}},
        {"Option with a click",
         "MacOS",
         {{true, "AltLeft", "Alt", 1}, clickMessage, clickMessage, {false, "AltLeft", "Alt", 0}},
         {"58 down 0x80000", "58 up 0x0"}},
    };
    for (const Case& c : cases)
    {
        m_recorder->clear();
        for (const Message& m : c.messages)
        {
            // This hook puts down an Option that is still waiting. The click row calls it twice
            // and expects a single "58 down", so a second button press must not repeat it.
            if (std::string(m.code) == "click")
                EventPoster::beforeButtonDown();
            else if (std::string(m.code) == "blur")
                ServerKeyboard::getKeyboard()->execClearModifiers();
            else
                send(keyMessage(m.down, m.code, m.key, 0, m.mods, c.os));
        }
        EXPECT_EQ(m_recorder->keyEvents(), c.posted) << c.what;
        EXPECT_TRUE(KivKeyMapper::getMapper()->pressedKeys().empty()) << c.what;
        // Ends each row with a fresh keyboard, so a stored key-down or waiting Option can't reach
        // the next one. What the reset posts is dropped by the clear at the top of the loop.
        keyboard_test::resetKeyboard(m_recorder);
    }
}

TEST_F(KeyPath, FixedSequences)
{
    // The client holds no modifier here: 0x120000, command 0x100000 plus shift 0x20000, belongs to
    // the sequence itself. Its releases are posted with no flags set at all, unlike the 0x0 of
    // ordinary key-ups.
    send(keyMessage(true, "PrintScreen", "PrintScreen", 0));
    send(keyMessage(false, "PrintScreen", "PrintScreen", 0));
    EXPECT_EQ(m_recorder->keyEvents(),
              (Lines{"20 down 0x120000", "20 up not set", "20 down 0x120000", "20 up not set"}));
    EXPECT_EQ(ServerKeyboard::getKeyboard()->prevKeyDownEvent(), nullptr);
    m_recorder->clear();
    // Each key-down carries the flags of the keys already down, not its own: control 0x0, option
    // 0x840000, delete 0x8c0000. The releases run in reverse order.
    ServerKeyboard::getKeyboard()->execCtrlAltDel();
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"59 down 0x0", "58 down 0x840000", "117 down 0x8c0000", "117 up not set",
                                              "58 up not set", "59 up not set"}));
}

TEST_F(KeyPath, ModifierLevelsArePressedAndReleasedInOrder)
{
    keyboard_test::KeyboardLogCapture capture("information");
    KivKeyboardState& s = state();
    {
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        // Control is held throughout, so its 0x840000 is part of the flags of each key-down below.
        s.m_modKeys[ctrl] = true;
        // Presses shift, then right option: 0x840000 plus 0x20000 gives 0x860000, and adding
        // 0x80000 gives 0x8e0000.
        EXPECT_TRUE(s.changeToLevel(AltGrShift));
        EXPECT_EQ(s.m_level, AltGrShift);
        // Asking for the current level succeeds and posts nothing, so the expected events hold
        // only one pair of presses.
        EXPECT_TRUE(s.changeToLevel(AltGrShift));
        EXPECT_TRUE(s.changeToLevel(Base));
        // Going to Base releases the keys that make up the level but leaves the user's held
        // control alone.
        EXPECT_TRUE(s.m_modKeys[ctrl]);
        // A level without keys is refused, with nothing posted.
        EXPECT_FALSE(s.changeToLevel(Mod6));
        // Caps lock is a toggle, so both turning it on and turning it off post a full tap of key
        // 57, each with 0x840000 plus 0x10000.
        EXPECT_TRUE(s.changeToLevel(CapsLock));
        EXPECT_TRUE(s.changeToLevel(Base));
    }
    // The third level is the right Option key (AltGr).
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"56 down 0x860000", "61 down 0x8e0000", "56 up 0x0", "61 up 0x0",
                                              "57 down 0x850000", "57 up 0x0", "57 down 0x850000", "57 up 0x0"}));
    EXPECT_TRUE(capture.channel().contains("Invalid keyboard state found 6"));
    EXPECT_TRUE(capture.channel().contains("Changing state from Base to AltGrShift"));

    // Caps lock on with option held matches no level.
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    s = KivKeyboardState();
    // Caps lock counts as on through its latch, while AltGr counts as held through m_modKeys.
    // Writing these fields does not change m_level; updateState works it out from them.
    s.m_modLatches[caps_lock] = true;
    s.m_modKeys[altgr] = true;
    s.updateState();
    EXPECT_EQ(s.m_level, Undefined);
    EXPECT_TRUE(capture.channel().contains("Undefined state found"));
    // A control key still goes out, through its all-level code.
    m_recorder->clear();
    // Sent while this thread still holds the mapper's mutex. The flags show the held option only;
    // the caps lock latch adds no bit to a control key.
    send(keyMessage(true, "F13", "F13", 0));
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"105 down 0x80000"}));
    send(keyMessage(false, "F13", "F13", 0));
    s = KivKeyboardState();
}

TEST_F(KeyPath, StoredKeyDownIsReleasedOnceAndClearingReleasesEveryKey)
{
    // A key-up reuses the stored key-down; one never pressed is looked up anew.
    send(keyMessage(true, "F13", "F13", 0));
    ASSERT_NE(ServerKeyboard::getKeyboard()->prevKeyDownEvent(), nullptr);
    send(keyMessage(false, "F13", "F13", 0));
    EXPECT_EQ(ServerKeyboard::getKeyboard()->prevKeyDownEvent(), nullptr);
    // A key-up without a key-down before it is still posted, as 107 up.
    send(keyMessage(false, "F14", "F14", 0));
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"105 down 0x0", "105 up 0x0", "107 up 0x0"}));

    // Shift, then F13, then F14 replacing F13's stored key-down: a blur
    // releases all three, a second blur nothing.
    m_recorder->clear();
    send(keyMessage(true, "ShiftLeft", "Shift", 0, 8));
    send(keyMessage(true, "F13", "F13", 0, 8));
    send(keyMessage(true, "F14", "F14", 0, 8));
    // Drops the three key-downs, so that only what the blur posts is compared.
    m_recorder->clear();
    ServerKeyboard::getKeyboard()->execClearModifiers();
    // Shift goes up first, then the stored F14, then F13. F13 is no longer the stored key-down, so
    // the release can't rest on that one alone.
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"56 up 0x0", "107 up 0x0", "105 up 0x0"}));
    EXPECT_EQ(state().m_level, Base);
    EXPECT_TRUE(KivKeyMapper::getMapper()->pressedKeys().empty());
    m_recorder->clear();
    ServerKeyboard::getKeyboard()->execClearModifiers();
    EXPECT_TRUE(m_recorder->keyEvents().empty());
}

TEST_F(KeyPath, DroppedAndIgnoredMessages)
{
    keyboard_test::KeyboardLogCapture capture("debug");
    // Has no event field, so the event reads as empty and the message is dropped.
    KivMessage noEvent(KvlCSCom::CLNT_KEY);
    noEvent.addField(KvlCSCom::KIV_CLNT_KEY_CODE, std::string("F13"));
    send(noEvent);
    EXPECT_TRUE(capture.channel().contains("Retrieved unsupported key event ''"));

    // A complete key-down except for the modifier bits. A new key-down can't do without them, and
    // the complaint goes to the main channel, not the keyboard's.
    KivMessage noMods(KvlCSCom::CLNT_KEY);
    noMods.addField(KvlCSCom::KIV_CLNT_KEY_EVT, std::string("keydown"));
    noMods.addField(KvlCSCom::KIV_CLNT_KEY_CODE, std::string("F13"));
    noMods.addField(KvlCSCom::KIV_CLNT_KEY_KEY, std::string("F13"));
    noMods.addField(KvlCSCom::KIV_CLNT_KEY_KEY_UFT16, 0LL);
    send(noMods);
    EXPECT_TRUE(capture.mainChannel().contains("Retrieved invalid value for Mods (KIV_CLNT_KEY_MOD)"));

    for (const char* key : {"Dead", "Unidentified"})
        send(keyMessage(true, "Quote", key, 0));
    EXPECT_TRUE(capture.channel().contains("Received ignored key 'Dead/Quote'"));
    EXPECT_TRUE(m_recorder->keyEvents().empty());

    // The key-up of the stored key-down needs no "Mods".
    send(keyMessage(true, "F13", "F13", 0));
    // F13 is still stored from the key-down just sent, so this key-up is posted although it lacks
    // the same field that got the key-down above refused.
    KivMessage upNoMods(KvlCSCom::CLNT_KEY);
    upNoMods.addField(KvlCSCom::KIV_CLNT_KEY_EVT, std::string("keyup"));
    upNoMods.addField(KvlCSCom::KIV_CLNT_KEY_CODE, std::string("F13"));
    upNoMods.addField(KvlCSCom::KIV_CLNT_KEY_KEY, std::string("F13"));
    upNoMods.addField(KvlCSCom::KIV_CLNT_KEY_KEY_UFT16, 0LL);
    send(upNoMods);
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"105 down 0x0", "105 up 0x0"}));
}

// What a user types must not end up in the log, while key names such as 'Insert' or 'Lang9' may.
TEST_F(KeyPath, TypedTextStaysOutOfWarnings)
{
    keyboard_test::KeyboardLogCapture capture("warning");
    send(keyMessage(true, "Insert", "Insert", 0));
    // A character no key of the layout types, with a code outside the
    // fallback map.
    send(keyMessage(true, "Lang9", "\xD0\xB6", 0x436));
    EXPECT_TRUE(m_recorder->keyEvents().empty());
    EXPECT_TRUE(capture.mainChannel().contains("Not mapped/supported keyevent received: code 'Insert'"));
    EXPECT_TRUE(capture.channel().contains("Unsupported key event, code 'Lang9'"));
    for (const auto& text : capture.channel().texts())
    {
        EXPECT_EQ(text.find("\xD0\xB6"), std::string::npos) << text;
        EXPECT_EQ(text.find("0x436"), std::string::npos) << text;
    }
}
