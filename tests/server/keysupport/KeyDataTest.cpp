// Key codes, OS keys, key containers, symbol names, the key table and the
// user key mappings: the keyboard's data, without any key being posted.

#include "KeyboardTestSupport.h"

#include "KivKeySymbols.h"
#include "KivUserKeyMapEntry.h"
#include "RecordingEventPoster.h"

#include <gtest/gtest.h>

using namespace kiv;

// The flags 0x0030 and 0x0020 show how num lock takes two bits: 0x20 alone reads "no numlock", and
// adding 0x10 turns it into "numlock". That is why 0x01FE, with eight bits set, prints only seven
// names. Bit 0x0001 has no name and leaves the text empty.
TEST(KivKeyCode, FlagTextsAndShortForms)
{
    struct Case
    {
        unsigned short flags;
        const char* text;
    };
    for (const Case& c : {Case{0, ""}, Case{0x0001, ""}, Case{0x0030, "numlock"}, Case{0x0020, "no numlock"},
                          Case{0x0070, "all, numlock"}, Case{0x01FE, "all, opt, numlock, scan, vkcode, ext, mode"}})
        EXPECT_EQ(KivKeyCode(1, c.flags).toStringFlags(), c.text) << c.flags;
    EXPECT_EQ(KivKeyCode(49).toStringShortHex(), "49/0x31");
    // A default code holds 65535 rather than 0, which leaves 0 free as a real key code.
    EXPECT_EQ(KivKeyCode().toStringShortHex(), "65535/0xffff");
    // Negative codes print their 32-bit two's complement in hex: 0x100000000 - 42 = 0xffffffd6.
    EXPECT_EQ(KivKeyCode(-42).toStringShortHex(), "-42/0xffffffd6");
}

TEST(KivOSKey, AddingCodesPerLevel)
{
    KivOSKey all(36);
    // Adding at All copies the code into the levels from Base to ShiftCapsLock and sets
    // KIV_KEYCODE_ALL on each copy. Mod6 lies outside that range and stays empty.
    all.addKeyCode(KivKeyCode(36), All);
    for (int level = Base; level <= ShiftCapsLock; ++level)
    {
        EXPECT_EQ(all.m_keyCodes[level][0].m_keyCode, 36);
        EXPECT_EQ(all.m_keyCodes[level][0].m_flags, KIV_KEYCODE_ALL);
    }
    EXPECT_TRUE(all.m_keyCodes[Mod6][0].isEmpty());

    KivOSKey noShift(36);
    // AllNoShift leaves out Shift and ShiftCapsLock but still fills AltGrShift. The copies do not
    // get the all flag, so they cannot stand in for the two empty levels.
    noShift.addKeyCode(KivKeyCode(36), AllNoShift);
    for (int level : {Base, AltGr, AltGrShift, CapsLock})
        EXPECT_EQ(noShift.m_keyCodes[level][0].m_keyCode, 36);
    EXPECT_TRUE(noShift.m_keyCodes[Shift][0].isEmpty());
    EXPECT_TRUE(noShift.m_keyCodes[ShiftCapsLock][0].isEmpty());
    EXPECT_EQ(noShift.m_keyCodes[Base][0].m_flags, 0);

    // Code 36 is already stored at Base, so this second add is a duplicate even though its flags
    // differ: the stored flags stay 0 and slot 1 stays empty.
    noShift.addKeyCode(KivKeyCode(36, 0x10), Base);
    EXPECT_EQ(noShift.m_keyCodes[Base][0].m_flags, 0);
    EXPECT_TRUE(noShift.m_keyCodes[Base][1].isEmpty());

    KivOSKey full(1);
    // A level has room for eight codes. Codes 0 to 7 take slots 0 to 7, and the ninth, 8, is
    // dropped without replacing any of them.
    for (int code = 0; code < 9; ++code)
        full.addKeyCode(KivKeyCode(code), Base);
    EXPECT_EQ(full.m_keyCodes[Base][7].m_keyCode, 7);
    EXPECT_FALSE(full.hasKeyCode(KivKeyCode(8)));
}

TEST(KivOSKey, CodeForAState)
{
    KivOSKey fallback(36);
    // The key has no code at Shift. The all flag on the Base code is what lets it answer for the
    // shifted state; the same code without the flag, in noFallback, does not.
    fallback.addKeyCode(KivKeyCode(36, KIV_KEYCODE_ALL), Base);
    KivKeyboardState shifted;
    shifted.m_level = Shift;
    KivKeyCode code;
    EXPECT_TRUE(fallback.getKeyCode(code, shifted));
    EXPECT_EQ(code.m_keyCode, 36);
    KivOSKey noFallback(36);
    noFallback.addKeyCode(KivKeyCode(36), Base);
    EXPECT_FALSE(noFallback.getKeyCode(code, shifted));

    // Level Undefined indexes nothing: only the all-level fallback answers.
    KivKeyboardState undefined;
    undefined.m_level = Undefined;
    EXPECT_FALSE(noFallback.getKeyCode(code, undefined));
    EXPECT_TRUE(fallback.getKeyCode(code, undefined));
    KivKeyboardState target;
    // This lookup is looser than getKeyCode: it accepts a code from another level without the all
    // flag, and reports in target the level where it found it.
    EXPECT_TRUE(noFallback.getKeyCodeAndLevel(code, target, undefined, false));
    EXPECT_EQ(target.m_level, Base);

    KivOSKey keypad(83);
    // Both codes share Base and differ only in their num lock flags, so the latch in the state
    // decides: set gives 83, clear gives 123.
    keypad.addKeyCode(KivKeyCode(83, KIV_KEYCODE_NUMLOCK), Base);
    keypad.addKeyCode(KivKeyCode(123, KIV_KEYCODE_NO_NUMLOCK), Base);
    KivKeyboardState numLock;
    numLock.m_modLatches[num_lock] = true;
    ASSERT_TRUE(keypad.getKeyCode(code, numLock));
    EXPECT_EQ(code.m_keyCode, 83);
    ASSERT_TRUE(keypad.getKeyCode(code, KivKeyboardState()));
    EXPECT_EQ(code.m_keyCode, 123);
    EXPECT_TRUE(keypad.affectedByNumLock());

    KivOSKey unsupported(-42);
    unsupported.addKeyCode(KivKeyCode(-42), Base);
    KivKeyboardState any;
    // With All as the state's level, a code stored only at Base is found although it lacks the all
    // flag. getAnyKeyCode is stricter here and refuses -42.
    any.m_level = All;
    EXPECT_TRUE(unsupported.getKeyCode(code, any));
    EXPECT_EQ(code.m_keyCode, -42);
    EXPECT_FALSE(unsupported.getAnyKeyCode(code));

    // Codes only at Shift and CapsLock: the caps-lock flag prefers CapsLock.
    KivOSKey letter(0);
    letter.addKeyCode(KivKeyCode(10), Shift);
    letter.addKeyCode(KivKeyCode(11), CapsLock);
    KivKeyboardState current;
    ASSERT_TRUE(letter.getKeyCodeAndLevel(code, target, current, true));
    EXPECT_EQ(code.m_keyCode, 11);
    EXPECT_EQ(target.m_level, CapsLock);
    // The same target goes in again, so a successful call must overwrite the CapsLock level left
    // by the previous one.
    ASSERT_TRUE(letter.getKeyCodeAndLevel(code, target, current, false));
    EXPECT_EQ(code.m_keyCode, 10);
    EXPECT_EQ(target.m_level, Shift);
}

TEST(KivOSKey, AllLevelMarksFlagsAndScanCodes)
{
    KivOSKey partial(36);
    partial.addKeyCode(KivKeyCode(36), Base);
    partial.addKeyCode(KivKeyCode(36), Shift);
    // The all flag is only granted when the levels from Base to ShiftCapsLock agree on the code.
    // Base and Shift alone are not enough, so the flags stay 0.
    partial.checkAllowedAllLevel();
    EXPECT_EQ(partial.m_keyCodes[Base][0].m_flags, 0);

    KivOSKey every(36);
    for (int level = Base; level <= ShiftCapsLock; ++level)
        every.addKeyCode(KivKeyCode(36), static_cast<KivModLevel>(level));
    every.checkAllowedAllLevel();
    EXPECT_EQ(every.m_keyCodes[AltGr][0].m_flags, KIV_KEYCODE_ALL);

    // Key code -1 means the key's own codes, so scan code 57 is filed under 36. Another negative
    // code such as -5 adds no entry.
    every.setScanCode(-1, 57);
    EXPECT_EQ(every.m_scanCodes.at(36), 57u);
    every.setScanCode(-5, 99);
    EXPECT_EQ(every.m_scanCodes.size(), 1u);
    // The all flag shortens the text: the code is printed once with [all] instead of once per
    // level.
    EXPECT_EQ(every.keyCodesToString(), "36/0x24 [all], scanCode 57");
}

TEST(KivKeyContainer, ListsMergesAndReplaces)
{
    KivKeyContainer ours(1, 1, Base, "one");
    KivKeyContainer same(1, 2, Shift, "one");
    // Both containers hold a key with symbol 1, so the merge adds code 2 to our existing key and
    // the list does not grow. A key with a new symbol, as in the next merge, is appended instead.
    ours.mergeKeys(&same);
    EXPECT_EQ(ours.m_osKeys.size(), 1u);
    EXPECT_TRUE(ours.hasKeyCode(KivKeyCode(2)));
    KivKeyContainer other(2, 3, Base, "two");
    ours.mergeKeys(&other);
    ASSERT_EQ(ours.m_osKeys.size(), 2u);
    // An index past the end or below zero gives null rather than an error, so callers have to
    // check the pointer.
    EXPECT_EQ(ours.getKeyByIndex(2), nullptr);
    EXPECT_EQ(ours.getKeyByIndex(-1), nullptr);
    EXPECT_TRUE(ours.getKeyCode(AltGr).isEmpty());

    EXPECT_EQ(ours.toString(All, 2), ours.getKeyByIndex(0)->toString() + "\n  " + ours.getKeyByIndex(1)->toString());
    auto* empty = new KivOSKey(9);
    // A key without codes stays in the list but is left out of the text, including its line break
    // and indent.
    ours.m_osKeys.push_back(empty);
    EXPECT_EQ(ours.toString(Base, 2), ours.getKeyByIndex(0)->toString() + "\n  " + ours.getKeyByIndex(1)->toString());

    KivOSKey* first = ours.getKeyByIndex(0);
    KivOSKey* second = ours.getKeyByIndex(1);
    auto* replacement = new KivOSKey(7);
    // The replacement goes to the end, not into the old slot: first, second, empty becomes second,
    // empty, replacement. Indexes taken before the call are no longer valid.
    ours.replaceKey(first, replacement);
    EXPECT_EQ(ours.getKeyByIndex(0), second);
    EXPECT_EQ(ours.getKeyByIndex(1), empty);
    EXPECT_EQ(ours.getKeyByIndex(2), replacement);
    // Containers do not own their keys.
    for (KivOSKey* key : ours.m_osKeys)
        delete key;
    // The merge folded this key's code into ours and never put the key itself in our list, so the
    // loop above does not reach it.
    delete same.m_osKeys.front();
}

TEST(KivSymbols, CharacterNamesAndFlagTexts)
{
    keyboard_test::KeyboardLogCapture capture("information");
    struct Case
    {
        int code;
        const char* name;
    };
    // A code without a symbol name falls back to decimal and hex, as 127 and 0x1F600 do. Code 39
    // has two names, joined by a slash.
    for (const Case& c : {Case{65, "CAPTIAL_A"}, Case{97, "SMALL_A"}, Case{48, "0"}, Case{127, "127/0x7f"},
                          Case{8364, "EUROSIGN"}, Case{233, "SMALL_EACUTE"}, Case{215, "MULTIPLICATION_SIGN"},
                          Case{39, "APOSTROPHE/QUOTERIGHT"}, Case{0x1F600, "128512/0x1f600"}})
        EXPECT_EQ(KivCharCode(c.code).toString(), c.name) << c.code;
    EXPECT_EQ(KivSymbolCode(180, 1).toString(), "ACUTE");
    // The second argument selects the kind of symbol. An unknown kind such as 7 puts the number in
    // the text even at information level.
    EXPECT_EQ(KivSymbolCode(65, 7).toString(), "UNKNOWN KivSymbolCode type (65/0x41)");
    // Symbol texts depend on the logger's level: from debug on, the number follows the name. The
    // exact comparisons above therefore have to run before this line.
    Poco::Logger::get("Kiv.Keyboard").setLevel("debug");
    EXPECT_EQ(KivCharCode(65).toString(), "CAPTIAL_A (65/0x41)");

    // Bits with a known modifier are named, and what is left over is appended as a number: 0x20000
    // is shift, 0x100000 is cmd, and 1 remains.
    EXPECT_EQ(KivOSKey::keyEventFlagsString(0x20000 | 0x100000 | 0x1), "shift, cmd, 1");
    EXPECT_EQ(KivOSKey::keyEventFlagsString(0), "");
    // The three UTF-8 bytes decode to one 16-bit value: 0x2000 + 0x80 + 0x2C = 0x20AC, which is
    // 8364, the EUROSIGN above.
    EXPECT_EQ(KivCharSymbol::toUFT16Value("\xE2\x82\xAC"), 0x20ACu);
    EXPECT_EQ(KivCharSymbol::toUFT16Value(""), 0u);

    struct Level
    {
        KivModLevel level;
        unsigned flags;
    };
    // The flags add up by modifier: shift 2, caps lock 4, altgr 8, so AltGrShift is 10 and
    // ShiftCapsLock is 6. All is not a single level and gives 0, the same as Base; only the log
    // message tells the two apart.
    for (const Level& l : {Level{Base, 0}, Level{Shift, 2}, Level{AltGr, 8}, Level{AltGrShift, 10}, Level{CapsLock, 4},
                           Level{ShiftCapsLock, 6}, Level{All, 0}})
        EXPECT_EQ(KivKeyMapper::getModeFlags(l.level), l.flags) << toString(l.level);
    EXPECT_TRUE(capture.channel().contains("In getModeFlags() invalid keyboard state found All"));
}

TEST(KivKeyMapper, KeyTableEntries)
{
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    // The mapper is one shared instance, so a change made to its table in one test would be seen
    // by the others.
    EXPECT_EQ(KivKeyMapper::getMapper(), mapper);
    // The exact size guards the whole table: adding or removing an entry means changing this
    // number too.
    EXPECT_EQ(mapper->keyMap().size(), 340u);
    struct Case
    {
        const char* code;
        int posts;
    };
    for (const Case& c :
         {Case{"Clear", 71}, Case{"KanjiMode", 104}, Case{"F19", 80}, Case{"F10", 109}, Case{"OSLeft", 55},
          Case{"MetaLeft", 55}, Case{"OSRight", 54}, Case{"MetaRight", 54}, Case{"NumpadAdd", 69}, Case{"Add", 69}})
    {
        KivOSKey* key = mapper->getKeyByJSCode(c.code);
        ASSERT_NE(key, nullptr) << c.code;
        KivKeyCode code;
        ASSERT_TRUE(key->getAnyKeyCode(code)) << c.code;
        EXPECT_EQ(code.m_keyCode, c.posts) << c.code;
        EXPECT_EQ(code.m_flags & KIV_KEYCODE_CONTROL_KEY, KIV_KEYCODE_CONTROL_KEY) << c.code;
    }
    EXPECT_EQ(mapper->keyMap().at(KivJSCode("Clear"))->m_osKeys.size(), 1u);
    const KivKeySymbol* kanji = mapper->keyMap().at(KivJSCode("KanjiMode"));
    ASSERT_EQ(kanji->m_osKeys.size(), 1u);
    EXPECT_EQ(kanji->m_osKeys.front()->m_osKeySymbol, 104);
    // The unsupported code -42 sits next to the usable one, yet getAnyKeyCode returned 104 for
    // this key in the loop above.
    EXPECT_EQ(kanji->m_osKeys.front()->m_keyCodes[Base][1].m_keyCode, -42);
    // Insert has an entry but no support, which is different from having no entry: conversion
    // reports NotSupported for it, and NotFound for KeyA.
    EXPECT_FALSE(mapper->keyMap().at(KivJSCode("Insert"))->isSupported());
    EXPECT_EQ(mapper->getKeyByJSCode("PrintScreen")->m_osKeySymbol, KIV_KEYSYMBOL_PRINTSCREEN);
    for (const char* absent : {"Space", "KeyA", "Digit1"})
        EXPECT_EQ(mapper->keyMap().count(KivJSCode(absent)), 0u) << absent;

    // The modifier map: the left option key is alt, the right one altgr.
    EXPECT_EQ(mapper->getModifierKey(alt, 0)->m_osKeySymbol, 58);
    EXPECT_EQ(mapper->getModifierKey(alt, 1), nullptr);
    EXPECT_EQ(mapper->getModifierKey(altgr, 0)->m_osKeySymbol, 61);
    EXPECT_EQ(mapper->getModifierKey(altgr, 1), nullptr);
    // Null covers three cases here: an index past the modifier's last key, a modifier without
    // keys, and the modifier number 8.
    EXPECT_EQ(mapper->getModifierKey(compose, 0), nullptr);
    EXPECT_EQ(mapper->getModifierKey(8, 0), nullptr);
    EXPECT_EQ(mapper->getModifierLatch(num_lock), nullptr);
    EXPECT_EQ(mapper->getModifierLatchIndex(mapper->getKeyByKeySymbol(57)), 0);
    // Since 0 is a valid latch index, a key that is no latch is reported as -1. Testing the result
    // for zero would be wrong.
    EXPECT_EQ(mapper->getModifierLatchIndex(mapper->getKeyByKeySymbol(56)), -1);
    // Modifier keys are recognised by key symbol, not by address: this local object is not in the
    // table, but its symbol 60 is enough.
    KivOSKey lookalike(60);
    EXPECT_TRUE(mapper->isModifierKey(&lookalike, shift));
    EXPECT_EQ(mapper->getKeyByKeySymbol(56)->m_eventFlags, 0x20000u);
    EXPECT_NE(mapper->getKeyByKeySymbol(55)->toString().find(" (mod), flags \"cmd\""), std::string::npos);
    // A poster that cannot read the desktop's keyboard: no report, and both
    // answers say "off".
    KivOSKey::setPoster(std::make_shared<tessel_test::RecordingEventPoster>());
    EXPECT_FALSE(KivModifierMap::readHardwareState());
    EXPECT_FALSE(KivModifierMap::kbModKeysActiveHW(shift));
    EXPECT_FALSE(KivModifierMap::kbModLatchActiveHW(num_lock));
    // The poster is static and shared by all keys, so it is reset here to keep the recording one
    // out of later tests.
    KivOSKey::setPoster(nullptr);

    std::string layout, variant;
    EXPECT_TRUE(KivKeyMapper::parseNameString("de(nodeadkeys)", layout, variant));
    EXPECT_EQ(layout + "|" + variant, "de|nodeadkeys");
    EXPECT_TRUE(KivKeyMapper::parseNameString("us", layout, variant));
    // A name without parentheses gets the variant "basic". A name with a variant but no layout is
    // refused.
    EXPECT_EQ(layout + "|" + variant, "us|basic");
    EXPECT_FALSE(KivKeyMapper::parseNameString("(x)", layout, variant));
}

TEST(KivKeyMapper, ControlKeyConversions)
{
    // Built first: building sets the keyboard logger's level.
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    keyboard_test::KeyboardLogCapture capture("debug");
    struct Case
    {
        const char* key;
        const char* code;
        bool found;
        KivKeyMapper::KivLookUpStatus status;
        int osCode;
    };
    // On the number pad the key value matters as well as the code: Numpad1 gives 83 for "1" but
    // 119 for "End".
    const Case cases[] = {
        {"1", "Numpad1", true, KivKeyMapper::Found, 83},
        {"End", "Numpad1", true, KivKeyMapper::Found, 119},
        {"+", "NumpadAdd", true, KivKeyMapper::Found, 69},
        {"Shift", "ShiftRight", true, KivKeyMapper::Found, 60},
        {"a", "KeyA", false, KivKeyMapper::NotFound, 0},
        {"Insert", "Insert", false, KivKeyMapper::NotSupported, 0},
        {"F13", "F13", true, KivKeyMapper::Found, 105},
        {"PrintScreen", "PrintScreen", true, KivKeyMapper::Found, KIV_KEYSYMBOL_PRINTSCREEN},
    };
    for (const Case& c : cases)
    {
        std::list<KivOSKey*> keys;
        // No case expects Error, so a conversion that forgets to set the status fails the
        // comparison.
        KivKeyMapper::KivLookUpStatus status = KivKeyMapper::Error;
        EXPECT_EQ(mapper->convertJSCodeToKeyList(c.key, c.code, keys, status), c.found) << c.key << "/" << c.code;
        EXPECT_EQ(status, c.status) << c.key << "/" << c.code;
        if (c.found)
        {
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(keys.front()->m_osKeySymbol, c.osCode) << c.key << "/" << c.code;
        }
    }
    // For "End" with Numpad1 the mapper first tries the name NumpadEnd. That miss is only logged,
    // and the lookup still ends in key 119.
    EXPECT_TRUE(capture.channel().contains("Numpad key not found 'NumpadEnd'"));
    // The warning of an unsupported key names the code only.
    EXPECT_TRUE(capture.channel().contains("JS key code 'Insert' not supported"));

    std::list<KivOSKey*> keys;
    KivKeyMapper::KivLookUpStatus status = KivKeyMapper::Found;
    // F13 was converted successfully above, but this lookup alone does not know it. The status
    // starts as Found to prove that it is overwritten.
    EXPECT_FALSE(mapper->defaultJSKeyCodeToKey("F13", keys, status));
    EXPECT_EQ(status, KivKeyMapper::NotFound);
}

TEST(KivUserKeyMapEntry, ModifierTextsAndDescriptions)
{
    struct Case
    {
        const char* text;
        int value;
        int mask;
    };
    // The mask holds the modifiers that matter and the value those that must be down, with ALT 1,
    // CTRL 2, META 4 and SHIFT 8. "+CTRL, -SHIFT" gives value 2 and mask 2 + 8 = 10. A word
    // without a sign sets nothing, and plus wins when a modifier has both signs.
    for (const Case& c :
         {Case{"", 0, 0}, Case{"shift", 0, 0}, Case{"+SHIFT", 8, 8}, Case{"-ALT", 0, 1}, Case{"+SHIFT-SHIFT", 8, 8},
          Case{"+ALT+CTRL+META+SHIFT", 15, 15}, Case{"+CTRL, -SHIFT", 2, 10}})
    {
        // Starting at -1 shows that the parser writes both results even for empty text, where they
        // must become 0.
        int32_t value = -1;
        int32_t mask = -1;
        EXPECT_TRUE(KivUserKeyMapEntry::parseMaskValue(c.text, value, mask));
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(mask, c.mask) << c.text;
    }
    // The way back from numbers to text: bit 2 is in both value and mask and gives +CTRL, while
    // bit 8 is in the mask only and gives -SHIFT.
    EXPECT_EQ(KivUserKeyMapEntry("q", "KeyQ", "x", "KeyX", "all", 2, 10).maskToString(), "+CTRL-SHIFT");
    std::vector<std::string> texts;
    for (const KivUserKeyMapEntry& entry : KivUserKeyMapEntry::m_defaultOSKeyMapping)
        texts.push_back(entry.toString());
    // An asterisk stands for an empty field. The whole list is compared, so the order of the
    // default entries counts too.
    EXPECT_EQ(texts, (std::vector<std::string>{"OSLeft/* => MetaLeft/*", "OSRight/* => MetaRight/*",
                                               "Alphanumeric/* => Eisu/*", "AltGraph/* => AltRight/*",
                                               "ZenkakuHankaku/* => Eisu/*"}));
    EXPECT_EQ(KivUserKeyMapEntry("a", "KeyA", "b", "KeyB", "Linux", 8, 8).toString(),
              "a/KeyA => b/KeyB, modifiers: +SHIFT, client os Linux");
}

TEST(KivUserKeyMapEntry, LookupPasses)
{
    // The last two fields are modifier value and mask. The entry with only a code comes before the
    // one with key and code, so the first lookup shows that the better match wins over list order.
    KivUserKeyMapEntry::m_userKeyMapping = {
        {"", "KeyQ", "x", "KeyX", "all", 0, 0},      {"q", "KeyQ", "y", "KeyY", "all", 0, 0},
        {"z", "KeyZ", "w", "KeyW", "all", 8, 8},     {"k", "KeyK", "l", "KeyL", "all", 0, 8},
        {"m", "KeyM", "n", "KeyN", "Windows", 0, 0},
    };
    struct Case
    {
        const char* key;
        const char* code;
        int mods;
        const char* os;
        bool mapped;
        const char* localKey;
        const char* localCode;
    };
    // An entry applies when the pressed modifiers, cut down to its mask, equal its value. For KeyK
    // with value 0 and mask 8, modifiers 1 give 1 & 8 = 0 and match, while 9 gives 8 and does not.
    // The AltGraph and OSLeft cases are answered by the default entries, whose empty target code
    // is passed on as it is.
    const Case cases[] = {
        {"q", "KeyQ", 0, "Linux", true, "y", "KeyY"},  // both fields before either
        {"Q", "KeyQ", 0, "Linux", true, "x", "KeyX"},  // code alone
        {"z", "KeyZ", 0, "Linux", false, "z", "KeyZ"}, // needs shift
        {"z", "KeyZ", 8, "Linux", true, "w", "KeyW"},
        {"k", "KeyK", 1, "Linux", true, "l", "KeyL"}, // shift must be absent
        {"k", "KeyK", 9, "Linux", false, "k", "KeyK"},
        {"m", "KeyM", 0, "Linux", false, "m", "KeyM"}, // other client OS
        {"m", "KeyM", 0, "Windows", true, "n", "KeyN"},
        {"AltGraph", "AltRight", 0, "", true, "AltRight", ""},
        {"OSLeft", "MetaLeft", 0, "Linux", true, "MetaLeft", ""},
        // An empty code of an entry never matches a client that sends none.
        {"a", "", 0, "Linux", false, "a", ""},
        {"", "", 0, "Linux", false, "", ""},
    };
    for (const Case& c : cases)
    {
        // Without a match the function must copy the client's key and code to the outputs, even
        // when they are empty; a leftover "stale" shows that it did not.
        std::string localKey = "stale";
        std::string localCode = "stale";
        EXPECT_EQ(KivUserKeyMapEntry::mapGlobalJSSymbolToLocal(c.key, c.code, localKey, localCode, c.mods, c.os),
                  c.mapped)
            << c.key << "/" << c.code;
        EXPECT_EQ(localKey, c.localKey) << c.key << "/" << c.code;
        EXPECT_EQ(localCode, c.localCode) << c.key << "/" << c.code;
    }
    // The user mapping is static, so entries left here would change lookups in other tests.
    KivUserKeyMapEntry::m_userKeyMapping.clear();
}
