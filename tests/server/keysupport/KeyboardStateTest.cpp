// The keyboard state and the caps-lock settings of the key path, on the
// recording poster: which modifier and latch keys go down and up, in which
// order, and the level the state ends at.

#include "KeyboardTestSupport.h"

#include "KivUserKeyMapEntry.h"
#include "RecordingEventPoster.h"

#include <gtest/gtest.h>

using namespace kiv;
using keyboard_test::setSetting;
using Lines = std::vector<std::string>;

namespace {

class KeyboardState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keyboard_test::resetKeyboard(m_recorder);
        m_recorder->clear();
    }
    void TearDown() override
    {
        setSetting(KivKeyMapper::m_autoCapsLockEnable, false);
        setSetting(KivKeyMapper::m_autoCapsLockDisable, true);
        keyboard_test::resetKeyboard(m_recorder);
        KivOSKey::setPoster(nullptr);
    }

    KivKeyboardState& state() { return ServerKeyboard::getKeyboard()->m_kbState; }
    KivModifierMap& modMap() { return KivKeyMapper::getMapper()->modifierMap(); }

    /// A key down of key alone, with the client's modifier bits, through the
    /// key path as the event thread runs it; the key counts as up again after.
    bool keyDown(KivOSKey& key, int mods)
    {
        ServerKeyboard::KeyboardEvent event(ServerKeyboard::KeyboardEvent::KeyDown, "x", "KeyX", 'x', "Linux", mods);
        event.m_osKeys.push_back(&key);
        bool done = false;
        {
            KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
            done = ServerKeyboard::getKeyboard()->executeKeyEvent(&event);
        }
        key.m_isPressed = false;
        key.m_pressedKeyCode = KivKeyCode();
        return done;
    }

    std::shared_ptr<tessel_test::RecordingEventPoster> m_recorder =
        std::make_shared<tessel_test::RecordingEventPoster>();
};

} // namespace

TEST_F(KeyboardState, AutoCapsLockOnChoosesCapsLockForKeysTypedWithoutShift)
{
    // A letter with a code at Shift (10) and one at CapsLock (11), none at Base.
    KivOSKey letter(0);
    letter.m_name = "Letter";
    letter.addKeyCode(KivKeyCode(10), Shift);
    letter.addKeyCode(KivKeyCode(11), CapsLock);
    struct Case
    {
        const char* what;
        bool autoCapsLockOn;
        bool errorLatch;
        int mods;
        Lines posted;
    };
    // Either caps lock (57) is switched on for the letter and off again after
    // it, or shift (56) is held around it.
    const Lines viaCapsLock = {"57 down 0x10000", "57 up 0x0", "11 down 0x10000", "57 down 0x10000", "57 up 0x0"};
    const Lines viaShift = {"56 down 0x20000", "10 down 0x20000", "56 up 0x0"};
    const Case cases[] = {
        {"setting on, no shift sent", true, false, 0, viaCapsLock},
        {"setting on, shift sent", true, false, KvlCSCom::KIV_CLNT_KBM_SHIFT, viaShift},
        {"setting on, shift with control sent", true, false, KvlCSCom::KIV_CLNT_KBM_SHIFT | 2, viaShift},
        {"setting on, control sent", true, false, 2, viaCapsLock},
        {"setting on with its error latch set", true, true, 0, viaShift},
        {"setting off, no shift sent", false, false, 0, viaShift},
        {"setting off, shift sent", false, false, KvlCSCom::KIV_CLNT_KBM_SHIFT, viaShift},
    };
    for (const Case& c : cases)
    {
        keyboard_test::resetKeyboard(m_recorder);
        m_recorder->clear();
        ASSERT_TRUE(setSetting(KivKeyMapper::m_autoCapsLockEnable, c.autoCapsLockOn)) << c.what;
        KivKeyMapper::m_autoCapsLockEnable.m_error = c.errorLatch;
        EXPECT_TRUE(keyDown(letter, c.mods)) << c.what;
        KivKeyMapper::m_autoCapsLockEnable.m_error = false;
        EXPECT_EQ(m_recorder->keyEvents(), c.posted) << c.what;
        EXPECT_EQ(state().m_level, Base) << c.what;
    }
}

TEST_F(KeyboardState, AutoCapsLockOffKeepsCapsLockReleasedAfterABaseKey)
{
    // A key with a code at Base only, typed while caps lock is on.
    KivOSKey plain(12);
    plain.m_name = "Plain";
    plain.addKeyCode(KivKeyCode(12), Base);
    struct Case
    {
        const char* what;
        bool autoCapsLockOff;
        bool errorLatch;
        Lines posted;
        KivModLevel after;
    };
    const Case cases[] = {
        {"setting on", true, false, {"57 down 0x10000", "57 up 0x0", "12 down 0x0"}, Base},
        {"setting off", false, false, {"57 down 0x10000", "57 up 0x0", "12 down 0x0", "57 down 0x10000", "57 up 0x0"},
         CapsLock},
        {"setting on with its error latch set", true, true,
         {"57 down 0x10000", "57 up 0x0", "12 down 0x0", "57 down 0x10000", "57 up 0x0"}, CapsLock},
    };
    for (const Case& c : cases)
    {
        keyboard_test::resetKeyboard(m_recorder);
        {
            KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
            state().activateModifierLatch(caps_lock);
        }
        ASSERT_EQ(state().m_level, CapsLock) << c.what;
        m_recorder->clear();
        ASSERT_TRUE(setSetting(KivKeyMapper::m_autoCapsLockDisable, c.autoCapsLockOff)) << c.what;
        KivKeyMapper::m_autoCapsLockDisable.m_error = c.errorLatch;
        EXPECT_TRUE(keyDown(plain, 0)) << c.what;
        KivKeyMapper::m_autoCapsLockDisable.m_error = false;
        EXPECT_EQ(m_recorder->keyEvents(), c.posted) << c.what;
        EXPECT_EQ(state().m_level, c.after) << c.what;
        EXPECT_EQ(state().m_modLatches[caps_lock], c.after == CapsLock) << c.what;
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        state().releaseModifierLatch(caps_lock);
    }
}

TEST_F(KeyboardState, ModifierAndLatchEdgeCases)
{
    keyboard_test::KeyboardLogCapture capture("trace");
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    KivKeyboardState& s = state();

    // Without an OS key for altgr the level stops at Shift.
    KivOSKey** altgrKeys = modMap().m_modKeyLists[altgr];
    modMap().m_modKeyLists[altgr] = nullptr;
    EXPECT_TRUE(s.changeToLevel(AltGrShift));
    modMap().m_modKeyLists[altgr] = altgrKeys;
    EXPECT_TRUE(capture.channel().contains("No modifier key for altgr"));
    EXPECT_EQ(s.m_level, Shift);
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"56 down 0x20000"}));
    EXPECT_TRUE(s.changeToLevel(Base));

    // The caps lock key from the client: its key down toggles the latch, its
    // key up only posts the key up.
    KivOSKey* capsKey = modMap().getModifierLatch(caps_lock);
    ASSERT_NE(capsKey, nullptr);
    EXPECT_EQ(modMap().getModifierLatchIndex(capsKey), 0);
    m_recorder->clear();
    EXPECT_TRUE(s.applyToModifierMap(capsKey, true));
    EXPECT_TRUE(s.m_modLatches[caps_lock]);
    EXPECT_EQ(s.m_level, CapsLock);
    EXPECT_TRUE(s.applyToModifierMap(capsKey, false));
    EXPECT_TRUE(s.m_modLatches[caps_lock]);
    EXPECT_TRUE(s.applyToModifierMap(capsKey, true));
    EXPECT_FALSE(s.m_modLatches[caps_lock]);
    EXPECT_EQ(s.m_level, Base);
    EXPECT_TRUE(s.applyToModifierMap(capsKey, false));
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"57 down 0x10000", "57 up 0x0", "57 down 0x10000", "57 up 0x0"}));
    // A key that is neither a modifier nor a latch changes nothing.
    KivOSKey letter(0);
    letter.addKeyCode(KivKeyCode(0), Base);
    m_recorder->clear();
    EXPECT_FALSE(s.applyToModifierMap(&letter, true));
    EXPECT_TRUE(m_recorder->keyEvents().empty());

    // Compose is not answered, even when held.
    s.m_modKeys[compose] = true;
    EXPECT_FALSE(s.kbdModKeyActive(compose));
    EXPECT_TRUE(capture.channel().contains("Invalid modifier index '5' in kbdModKeyActive"));
    s.m_modKeys[compose] = false;
    EXPECT_FALSE(s.kbdModLatchesActive(static_cast<KivModifierLatches>(3)));
    EXPECT_TRUE(capture.channel().contains("Invalid index '3' in kbdModLatchesActive"));

    // Shift marked held without a pressed shift key: the mark goes, nothing
    // is posted.
    s.m_modKeys[shift] = true;
    m_recorder->clear();
    EXPECT_FALSE(s.releaseActiveModifierKeys(shift));
    EXPECT_FALSE(s.m_modKeys[shift]);
    EXPECT_TRUE(m_recorder->keyEvents().empty());

    // Resetting the modifier keys does nothing until a modifier key went down.
    s.m_modKeys[shift] = true;
    KivOSKey::m_modKeyStateChanged = false;
    EXPECT_FALSE(s.kbdModKeysReset());
    EXPECT_TRUE(s.m_modKeys[shift]);
    s.m_modKeys[shift] = false;
    EXPECT_TRUE(s.activateModifierKey(shift));
    EXPECT_TRUE(s.activateModifierKey(ctrl));
    EXPECT_FALSE(s.activateModifierKey(ctrl));
    ASSERT_TRUE(KivOSKey::m_modKeyStateChanged);
    m_recorder->clear();
    EXPECT_TRUE(s.kbdModKeysReset());
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"56 up 0x0", "59 up 0x0"}));
    EXPECT_FALSE(KivOSKey::m_modKeyStateChanged);
    EXPECT_EQ(s.modifierKeysToString(), "");

    // Enumeration values out of range.
    EXPECT_EQ(modKeyFromInt(9), shift);
    EXPECT_TRUE(capture.channel().contains("Error, missing key definition in src/server/keysupport/KivKeyboardState"));
    EXPECT_EQ(modLatchFromInt(3), caps_lock);
    EXPECT_TRUE(
        capture.channel().contains("Error, missing latch definition in src/server/keysupport/KivKeyboardState"));
    EXPECT_EQ(modKeyFromInt(4), meta);
    EXPECT_EQ(modLatchFromInt(2), scroll_lock);
    for (int value : {-4, 8, 100})
        EXPECT_EQ(fromInt(value), Undefined) << value;
    for (int value = -3; value <= 7; ++value)
        EXPECT_EQ(fromInt(value), static_cast<KivModLevel>(value)) << value;
    EXPECT_EQ(toString(static_cast<KivModLevel>(9)),
              "Error, missing state description in src/server/keysupport/KivKeyboardState");
    EXPECT_EQ(toString(static_cast<KivModifierKeys>(6)), "(none)");
    EXPECT_EQ(toString(num_lock), "num_lock");

    // Texts of the held keys and the latches that are on.
    s.m_modKeys[shift] = true;
    s.m_modKeys[meta] = true;
    s.m_modLatches[num_lock] = true;
    s.m_modLatches[scroll_lock] = true;
    s.m_level = Shift;
    EXPECT_EQ(s.modifierKeysToString(), "shift, meta");
    EXPECT_EQ(s.modifierLatchesToString(), "num_lock, scroll_lock");
    EXPECT_EQ(s.asString(), "Shift + numLock");
    s = KivKeyboardState();
}

TEST_F(KeyboardState, OnlyLaterLevelChangesAreNoticed)
{
    keyboard_test::KeyboardLogCapture capture("notice");
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    KivKeyboardState s;
    KivKeyboardState::resetInitialCall();
    s.m_modKeys[shift] = true;
    s.updateState();
    EXPECT_EQ(s.m_level, Shift);
    EXPECT_FALSE(capture.channel().contains("Keyboard state changed from"));
    s.m_modKeys[shift] = false;
    s.updateState();
    EXPECT_EQ(s.m_level, Base);
    EXPECT_TRUE(capture.channel().contains("Keyboard state changed from Shift to Base"));
}

TEST_F(KeyboardState, ResettingTheCurrentModifiers)
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    KivOSKey* rightOption = KivKeyMapper::getMapper()->getKeyByKeySymbol(61);
    ASSERT_NE(rightOption, nullptr);
    ASSERT_TRUE(modMap().isModifierKey(rightOption, altgr));
    ASSERT_FALSE(modMap().isModifierKey(rightOption, alt));
    rightOption->execKeyDown(KivKeyCode());
    m_recorder->clear();
    // Only the pressed key, once, with the code it went down with.
    modMap().resetCurrentModifiers(true);
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"61 up 0x0"}));
    EXPECT_FALSE(rightOption->m_isPressed);
    m_recorder->clear();
    modMap().resetCurrentModifiers(true);
    EXPECT_TRUE(m_recorder->keyEvents().empty());

    // Every modifier key once, in modifier order (shift, alt, ctrl, altgr,
    // meta). The caps lock latch is left alone.
    modMap().resetCurrentModifiers(false);
    EXPECT_EQ(m_recorder->keyEvents(), (Lines{"56 up 0x0", "60 up 0x0", "58 up 0x0", "59 up 0x0", "62 up 0x0",
                                              "61 up 0x0", "55 up 0x0", "54 up 0x0"}));
}

TEST_F(KeyboardState, TheUserMappingSeesShiftOnlyFromTheServersLevel)
{
    // A mapping of z to w that needs shift.
    KivUserKeyMapEntry::m_userKeyMapping = {{"z", "KeyZ", "w", "KeyW", "all", 8, 8}};
    struct Case
    {
        const char* what;
        KivModLevel level;
        int mods;
        const char* localKey;
    };
    const Case cases[] = {
        {"no bits sent, server at Shift", Shift, 0, "w"},
        {"no bits sent, server at Base", Base, 0, "z"},
        {"no bits sent, server at ShiftCapsLock", ShiftCapsLock, 0, "z"},
        // Any bit sent gives the mapping 0, the shift bit included.
        {"shift sent, server at Shift", Shift, KvlCSCom::KIV_CLNT_KBM_SHIFT, "z"},
        {"alt sent, server at Shift", Shift, 1, "z"},
    };
    for (const Case& c : cases)
    {
        state().m_level = c.level;
        const ServerKeyboard::KeyboardEvent event(ServerKeyboard::KeyboardEvent::KeyDown, "z", "KeyZ", 'z', "Linux",
                                                  c.mods);
        EXPECT_EQ(event.m_localKey, c.localKey) << c.what;
        EXPECT_EQ(event.m_key, "z") << c.what;
    }
    state() = KivKeyboardState();
    KivUserKeyMapEntry::m_userKeyMapping.clear();
}
