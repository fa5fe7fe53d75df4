// Layout detection and the character, dead-key and composite maps of the
// current keyboard layout.

#include "KivKeyMapper.h"

#include "KeyboardLayout.h"
#include "KivAccount.h"
#include "KivExternalCmd.h"
#include "KivKeyboardLog.h"
#include "KivOSCmd.h"
#include "KivOSKey.h"
#include "OSSession.h"

#include <Poco/StringTokenizer.h>

#include <atomic>
#include <cstdio>
#include <set>

namespace kiv {

namespace {

// Set once Kotoeri has been found, after which isJapaneseKeyboardLayout answers at once without
// starting the tool. Atomic, so that threads can share it without a lock.
std::atomic<bool> s_isJapanese{false};

std::string toUtf8(const std::u16string& units)
{
    return utf16ToUtf8(units);
}

} // namespace

// Translates a modifier level into the flags that translate() takes: AltGr is the Option key, and
// AltGrShift gives Option | Shift. Levels without flags of their own log a critical message and
// return 0, the same value as Base, so the result alone does not tell the two apart.
unsigned KivKeyMapper::getModeFlags(KivModLevel level)
{
    switch (level)
    {
    case Base:
        return 0;
    case Shift:
        return KeyModifiers::Shift;
    case AltGr:
        return KeyModifiers::Option;
    case AltGrShift:
        return KeyModifiers::Option | KeyModifiers::Shift;
    case CapsLock:
        return KeyModifiers::AlphaLock;
    case ShiftCapsLock:
        return KeyModifiers::AlphaLock | KeyModifiers::Shift;
    // Named one by one with no default label, so that a compiler can warn when a new level is
    // added and not handled here.
    case AllNoShift:
    case All:
    case Undefined:
    case Mod6:
    case Mod7:
        KB_CRITICAL("In getModeFlags() invalid keyboard state found " + toString(level));
        return 0;
    }
    return 0;
}

// Fills the character and dead-key maps by asking the layout what each key code types at each
// level. A keymap that fails to load is only logged, and the scan still runs. The key table has to
// be filled before, since its codes are left out of the scan.
void KivKeyMapper::initCharMap()
{
    if (!m_layoutSource->loadKeymap())
        KB_DEBUG(m_mapperName + ": No keyboard layout data, no characters mapped");
    // The key table's codes are skipped: its keys type no characters.
    std::set<int> controlCodes;
    // Collected once, so that the loops below test a set instead of asking the key table again at
    // every level.
    for (int keyCode = 0; keyCode <= 254; ++keyCode)
        if (getKeyByKeyCode(keyCode) != nullptr)
            controlCodes.insert(keyCode);
    // Counts through the enum values, so the levels from Base to ShiftCapsLock must stay
    // consecutive, and each needs a case in getModeFlags.
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
    {
        const auto level = static_cast<KivModLevel>(lvl);
        KB_DEBUG("Testing shift level " + toString(level));
        for (int keyCode = 0; keyCode <= 254; ++keyCode)
        {
            if (controlCodes.count(keyCode) != 0)
                continue;
            // Starts at zero for every key; a state left by a dead key would otherwise carry over
            // into the next translation.
            uint32_t deadState = 0;
            std::u16string out;
            if (!m_layoutSource->translate(static_cast<uint16_t>(keyCode), KeyAction::Display, getModeFlags(level),
                                           deadState, out) ||
                out.empty() || out[0] == 0x10)
                continue;
            const std::string name = "Key " + toUtf8(out);
            const unsigned unit = out[0];
            // A state left behind by translate marks a dead key, which waits for a second key and
            // so goes into a map of its own. In both branches the key code is passed twice,
            // because it serves as the key symbol too.
            if (deadState != 0)
            {
                KB_TRACE("Adding dead '" + name + "', cc " + std::to_string(unit) + ", kc " + std::to_string(keyCode));
                addToDeadKeyMap(KivDeadKeyCode(static_cast<int>(unit)),
                                new KivDeadKeySymbol(keyCode, keyCode, level, name, unit));
            }
            else
            {
                KB_TRACE("Adding key '" + name + "', cc " + std::to_string(unit) + ", kc " + std::to_string(keyCode));
                addToCharMap(KivCharCode(static_cast<int>(unit)),
                             new KivCharSymbol(keyCode, keyCode, level, name, unit));
            }
        }
    }
}

// Pairs each dead key with each character at every level where the character has a key code, and
// lets testComposition keep the pairs that combine. It must run after initCharMap, whose two maps
// it reads. Only one level per dead key is tried, the one getKeyCodeAndLevel reports.
void KivKeyMapper::initCompositeKeyMap()
{
    KivKeyboardState anyLevel;
    anyLevel.m_level = All;
    for (auto& dead : m_deadKeyMap)
    {
        KivKeyCode code;
        KivKeyboardState found;
        if (!dead.second->getKeyCodeAndLevel(code, found, anyLevel))
            continue;
        for (auto& character : m_charMap)
            for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
                if (!character.second->getKeyCode(static_cast<KivModLevel>(lvl)).isEmpty())
                    testComposition(dead.second, found.m_level, character.second, static_cast<KivModLevel>(lvl));
    }
}

// Plays the dead key and then the base key through the layout and stores the result if it is a
// single UTF-16 unit: a dead acute and 'e' give 0xe9. Nothing is stored, and the result is false,
// when a code is not usable, a translation fails or an OS key is not found.
bool KivKeyMapper::testComposition(KivDeadKeySymbol* deadKey, KivModLevel deadLevel, KivCharSymbol* base,
                                   KivModLevel baseLevel)
{
    const KivKeyCode deadCode = deadKey->getKeyCode(deadLevel);
    const KivKeyCode baseCode = base->getKeyCode(baseLevel);
    if (!deadCode.isUsable() || !baseCode.isUsable())
        return false;
    uint32_t deadState = 0;
    std::u16string out;
    if (!m_layoutSource->translate(static_cast<uint16_t>(deadCode.m_keyCode), KeyAction::Display,
                                   getModeFlags(deadLevel), deadState, out) ||
        out.empty() || out[0] == 0x10)
        return false;
    // deadState is handed on from the call above, which is what lets the base key combine. A pair
    // that does not combine typically comes out as accent plus letter, two units, and the size
    // test drops it.
    if (!m_layoutSource->translate(static_cast<uint16_t>(baseCode.m_keyCode), KeyAction::Down, getModeFlags(baseLevel),
                                   deadState, out) ||
        out.size() != 1)
        return false;
    const unsigned composed = out[0];
    KivKeyboardState deadState2;
    deadState2.m_level = deadLevel;
    KivKeyboardState baseState;
    baseState.m_level = baseLevel;
    KivOSKey* deadOSKey = deadKey->getOSKeyByKbState(deadState2);
    KivOSKey* baseOSKey = base->getOSKeyByKbState(baseState);
    if (deadOSKey == nullptr || baseOSKey == nullptr)
        return false;
    const std::string character = toUtf8(out);
    KB_TRACE("Adding composition '" + deadOSKey->m_name + "' + '" + baseOSKey->m_name + "' (" + toString(baseLevel) +
             ") = " + toHex(composed) + " Key " + character);
    // The new entry only borrows the two OS keys, which stay with the dead-key and character
    // entries they came from.
    addToCompositeKeyMap(KivCharCode(static_cast<int>(composed)),
                         new KivCompositeCharSymbol(composed, character, deadOSKey, deadLevel, baseOSKey, baseLevel));
    return true;
}

// Empties the three layout maps, composites first, and leaves the key table alone. The entries are
// deleted, but the OS keys of the character and dead-key maps move to m_retiredKeys.
void KivKeyMapper::clearLayoutMaps()
{
    // Composite entries only point to the keys of the other two maps.
    for (auto& entry : m_compositeKeyMap)
        KivCompositeCharSymbol::destroy(entry.second);
    m_compositeKeyMap.clear();
    // The keys have to be saved before the delete, since the entry holds the list of them. The
    // parameter is auto because the two maps hold different entry types.
    auto retire = [this](auto* entry) {
        for (KivOSKey* key : entry->m_osKeys)
            m_retiredKeys.push_back(key);
        delete entry;
    };
    for (auto& entry : m_charMap)
        retire(entry.second);
    m_charMap.clear();
    for (auto& entry : m_deadKeyMap)
        retire(entry.second);
    m_deadKeyMap.clear();
}

// Rebuilds the maps with m_keyMapperMutex held throughout, so that code taking the same lock does
// not meet them half built. The order matters: clear, then characters and dead keys, then the
// composites made from both.
bool KivKeyMapper::changeLayout()
{
    KivScopedLock lock(&m_keyMapperMutex);
    KivKeyMapper* mapper = getMapper();
    // The characters come from the layout now in use; keys of the old maps
    // stay alive (a stored key-down may still name one), they are only
    // unlisted.
    mapper->clearLayoutMaps();
    mapper->initCharMap();
    mapper->initCompositeKeyMap();
    for (auto& entry : mapper->m_charMap)
        for (KivOSKey* key : entry.second->m_osKeys)
            key->checkAllowedAllLevel();
    KB_INFO(mapper->m_mapperName + ": Character maps rebuilt for " + mapper->layoutName());
    return true;
}

// Splits 'us(intl)' into layout 'us' and variant 'intl'; plain 'us' gets the variant 'basic'. For
// 'us()' only one piece remains, so the result is false, with layout holding the whole text and
// variant 'basic'.
bool KivKeyMapper::parseNameString(const std::string& text, std::string& layout, std::string& variant)
{
    layout = text;
    variant = "basic";
    if (text.find('(') == std::string::npos)
        return true;
    Poco::StringTokenizer pieces(text, "()", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    if (pieces.count() < 2)
        return false;
    layout = pieces[0];
    variant = pieces[1];
    return true;
}

// Returns what follows the last dot, so 'com.apple.keylayout.US' becomes 'US'; text without a dot
// comes back whole.
std::string parseMacOSLanguageString(const std::string& text)
{
    if (text.empty())
    {
        KivLogger::warning("No valid language string found");
        return text;
    }
    Poco::StringTokenizer pieces(text, ".");
    return pieces.count() == 0 ? text : pieces[pieces.count() - 1];
}

// Looks through the console user's selected input sources as printed by the defaults tool. The
// return value says whether an answer was found, and answer is written only then, so callers must
// test both.
bool isJapaneseKeyboardLayout(bool& answer, bool verbose)
{
    if (s_isJapanese.load())
    {
        answer = true;
        return true;
    }
    const std::string user = OSSession::getConsoleUser();
    if (user.empty())
        return false;
    // Without the tool there is nothing to ask (and nothing to warn about
    // every second).
    const std::string program = getCommandPath(OSCMD_DEFAULTS);
    if (program.empty())
        return false;
    const AccountLookup lookup = lookUpAccount(user);
    const std::string home = lookup.found() ? lookup.account.home : "";
    const std::string file = home + "/Library/Preferences/com.apple.HIToolbox.plist";
    KivExternalCmd command;
    FILE* output = command.openPipe("isJapaneseKeyboardLayout", program, {"read", file, "AppleSelectedInputSources"},
                                    nullptr, false);
    if (output == nullptr)
    {
        KivLogger::warning(
            "isJapaneseKeyboardLayout: Can't check keyboard layout.  Reading defaults unexpectedly failed.");
        return false;
    }
    if (verbose)
        KIV_DEBUG("Asian keyboard detection: Searching " + file);
    char buffer[1024];
    // The first line that mentions a keyboard layout name or Kotoeri, Apple's Japanese input
    // method, decides. Only a positive answer is remembered; a negative one is worked out again on
    // the next call.
    while (std::fgets(buffer, sizeof buffer, output) != nullptr)
    {
        const std::string line(buffer);
        if (line.find("KeyboardLayout Name") != std::string::npos)
        {
            if (verbose)
                KIV_TRACE(line);
            answer = false;
            return true;
        }
        if (line.find("Kotoeri") != std::string::npos)
        {
            if (verbose)
                KIV_DEBUG(line);
            answer = true;
            s_isJapanese = true;
            return true;
        }
    }
    if (verbose)
        KIV_DEBUG("Asian keyboard detection: none detected");
    return false;
}

// Fills in all three names and returns true even if no layout could be read. A positive Japanese
// check takes precedence over the input source's own names. Otherwise name is the last part of the
// identifier and layout the localized name.
bool setLayoutNameWork(std::string& name, std::string& layout, std::string& variant, bool verbose)
{
    bool japanese = false;
    if (isJapaneseKeyboardLayout(japanese, verbose) && japanese)
    {
        name = "Japanese";
        layout = "jp";
    }
    else
    {
        // The source is asked afresh on every call: the user may switch
        // layouts at any time.
        KeyboardInputSource source;
        if (KeyboardLayout::create()->read(source))
        {
            name = parseMacOSLanguageString(source.identifier);
            layout = source.localizedName;
        }
        else
        {
            if (verbose)
                KIV_DEBUG("No keyboard layout readable, layout name left empty");
            // Cleared so that the caller does not keep the names of an earlier layout.
            name.clear();
            layout.clear();
        }
    }
    variant = "default";
    return true;
}

} // namespace kiv
