/*
 * Keeps the key codes of one keyboard key in slots per modifier level and turns presses and
 * releases into posted key events. addKeyCode and mergeKeys fill the table and keep the used slots
 * of a level packed at the front; many lookups rely on that and stop at the first empty slot. A
 * press without a usable code picks one from the table by the keyboard's current level and num
 * lock, posts it and remembers it, and the release posts the remembered code again. The table
 * belongs to the key, while the event poster and the modifier-changed flag are shared by the whole
 * process.
 */
#include "KivOSKey.h"

#include "EventPoster.h"
#include "KivKeyboardLog.h"
#include "ServerKeyboard.h"

#include <cstdio>
#include <mutex>

namespace kiv {

bool KivOSKey::m_modKeyStateChanged = false;

namespace {

// Guards s_poster alone, so that poster() never reads the pointer while setPoster is replacing it.
std::mutex s_posterMutex;
std::shared_ptr<EventPoster> s_poster;

// A code that carries both num-lock flags or neither fits any latch state. With only
// KIV_KEYCODE_NUMLOCK set and the latch off, wantsOn is true and the latch false, so the code is
// turned down; with only KIV_KEYCODE_NO_NUMLOCK it would be accepted.
bool numLockCompatible(const KivKeyCode& code, const KivKeyboardState& state)
{
    const bool wantsOn = (code.m_flags & KIV_KEYCODE_NUMLOCK) != 0;
    const bool wantsOff = (code.m_flags & KIV_KEYCODE_NO_NUMLOCK) != 0;
    if (wantsOn == wantsOff)
        return true;
    return wantsOn == state.m_modLatches[num_lock];
}

std::string hex(uint32_t value)
{
    // A 32-bit value needs at most eight hex digits and the terminator, so the text is never cut.
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Event flags of a key pressed at a level 0 to 5.
constexpr uint64_t kLevelFlags[6] = {0, 0x20000, 0x80000, 0xA0000, 0x10000, 0x30000};

} // namespace

KivOSKey::KivOSKey(int osKeySymbol) : m_osKeySymbol(osKeySymbol)
{
    initializeKeyName();
}

void KivOSKey::addKeyCode(KivKeyCode code, KivModLevel level)
{
    // A code already at the level keeps its slot and its old flags. When all eight slots hold
    // other codes, the new one is dropped without a message.
    auto addAt = [this](const KivKeyCode& c, int lvl) {
        for (KivKeyCode& slot : m_keyCodes[lvl])
        {
            if (slot.m_keyCode == c.m_keyCode)
                return;
            if (slot.isEmpty())
            {
                slot = c;
                return;
            }
        }
    };
    if (level == AllNoShift)
    {
        // Shift and ShiftCapsLock are left out, and KIV_KEYCODE_ALL is not set, so getKeyCode will
        // not offer the code as a fallback for those two levels.
        for (int lvl : {Base, AltGr, AltGrShift, CapsLock})
            addAt(code, lvl);
    }
    else if (level == All)
    {
        // The flag must be set before the copies are made, because each level stores its own copy
        // of the code.
        code.m_flags |= KIV_KEYCODE_ALL;
        for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
            addAt(code, lvl);
    }
    else if (isIndexLevel(level))
        addAt(code, level);
}

// Only the code number decides whether a code is already present, so on a clash this key's flags
// stay. New codes go behind the existing ones, which keeps the first slot, the one the fallbacks
// prefer, unless the level was empty. Scan codes and event flags of the other key are not taken
// over.
void KivOSKey::mergeKeys(const KivOSKey* other)
{
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (const KivKeyCode& theirs : other->m_keyCodes[lvl])
        {
            if (theirs.isEmpty())
                break;
            bool have = false;
            for (const KivKeyCode& ours : m_keyCodes[lvl])
            {
                if (ours.isEmpty())
                    break;
                if (ours.m_keyCode == theirs.m_keyCode)
                    have = true;
            }
            if (!have)
                addKeyCode(theirs, static_cast<KivModLevel>(lvl));
        }
}

// Marks a code with KIV_KEYCODE_ALL when it sits at all six levels with equal flags. Equal flags
// matter because getKeyCode may then hand out the copy of one level for another. A code with no
// flags at Base but KIV_KEYCODE_NUMLOCK at Shift therefore stays unmarked.
void KivOSKey::checkAllowedAllLevel()
{
    for (KivKeyCode& base : m_keyCodes[Base])
    {
        if (!base.isUsable())
            break;
        // Index 0 belongs to Shift and index 4 to ShiftCapsLock. Flags change only once all five
        // are found, so a failed search leaves the table as it was and the marking loop meets no
        // null pointer.
        KivKeyCode* matches[5] = {};
        bool all = true;
        for (int lvl = Shift; lvl <= ShiftCapsLock && all; ++lvl)
        {
            KivKeyCode* match = nullptr;
            for (KivKeyCode& slot : m_keyCodes[lvl])
            {
                if (slot.isEmpty())
                    break;
                if (slot.m_keyCode == base.m_keyCode)
                {
                    match = &slot;
                    break;
                }
            }
            if (match == nullptr || match->m_flags != base.m_flags)
                all = false;
            else
                matches[lvl - 1] = match;
        }
        if (!all)
            continue;
        base.m_flags |= KIV_KEYCODE_ALL;
        for (KivKeyCode* match : matches)
            match->m_flags |= KIV_KEYCODE_ALL;
    }
}

// Tries the level's own codes in slot order, then the codes marked KIV_KEYCODE_ALL wherever they
// sit. Both passes skip codes that clash with num lock. On false, out is left unchanged.
bool KivOSKey::getKeyCode(KivKeyCode& out, const KivKeyboardState& state) const
{
    // Here the first non-empty first slot from Base upwards wins, and num lock is not consulted.
    if (state.m_level == All)
    {
        for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
            if (!m_keyCodes[lvl][0].isEmpty())
            {
                out = m_keyCodes[lvl][0];
                return true;
            }
        return false;
    }
    // A level that indexes nothing (Undefined and the other markers) has no
    // code of its own; only the all-level fallback can answer it.
    if (isIndexLevel(state.m_level))
        for (const KivKeyCode& slot : m_keyCodes[state.m_level])
        {
            if (!slot.isUsable())
                break;
            if (numLockCompatible(slot, state))
            {
                out = slot;
                return true;
            }
        }
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (const KivKeyCode& slot : m_keyCodes[lvl])
        {
            if (!slot.isUsable())
                break;
            if ((slot.m_flags & KIV_KEYCODE_ALL) != 0 && numLockCompatible(slot, state))
            {
                out = slot;
                return true;
            }
        }
    return false;
}

// Widens the search step by step: a code that fits the current state, then the current level's
// first code despite num lock, then the first usable code in a fixed order of levels. target
// reports what goes with the code: a copy of current in the first case, otherwise the result of
// syncToKey for the level the code came from.
bool KivOSKey::getKeyCodeAndLevel(KivKeyCode& out, KivKeyboardState& target, const KivKeyboardState& current,
                                  bool capsLockFlag) const
{
    // The flag moves CapsLock from fifth place to second and leaves out ShiftCapsLock, hence the
    // count of 5. A key with codes only at Shift and CapsLock yields the CapsLock one with the
    // flag and the Shift one without it.
    static const KivModLevel withCaps[] = {Base, CapsLock, Shift, AltGr, AltGrShift};
    static const KivModLevel withoutCaps[] = {Base, Shift, AltGr, AltGrShift, CapsLock, ShiftCapsLock};
    const KivModLevel* order = capsLockFlag ? withCaps : withoutCaps;
    const int count = capsLockFlag ? 5 : 6;

    bool skipStep3 = false;
    if (current.m_level == All)
    {
        for (int i = 0; i < count; ++i)
            if (!m_keyCodes[order[i]][0].isEmpty())
            {
                out = m_keyCodes[order[i]][0];
                // Only the level is written on this path; the other fields of target keep what the
                // caller put there.
                target.m_level = order[i];
                return true;
            }
        skipStep3 = true;
    }
    if (getKeyCode(out, current))
    {
        target = current;
        return true;
    }
    // getKeyCode has failed although this level has a usable first code, so that code clashes with
    // num lock, for example by requiring the latch on while it is off.
    if (!skipStep3 && isIndexLevel(current.m_level) && m_keyCodes[current.m_level][0].isUsable())
    {
        out = m_keyCodes[current.m_level][0];
        target.syncToKey(current.m_level, &out);
        return true;
    }
    for (int i = 0; i < count; ++i)
        if (m_keyCodes[order[i]][0].isUsable())
        {
            out = m_keyCodes[order[i]][0];
            target.syncToKey(order[i], &out);
            return true;
        }
    return false;
}

// Only the first slot of each level counts; a num-lock flag on a later slot does not make the key
// affected.
bool KivOSKey::affectedByNumLock() const
{
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
    {
        const KivKeyCode& first = m_keyCodes[lvl][0];
        if (!first.isEmpty() && (first.m_flags & (KIV_KEYCODE_NUMLOCK | KIV_KEYCODE_NO_NUMLOCK)) != 0)
            return true;
    }
    return false;
}

// The last resort of chooseCode: it ignores the current level and num lock and takes the first
// usable first slot, starting at Base.
bool KivOSKey::getAnyKeyCode(KivKeyCode& out) const
{
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        if (m_keyCodes[lvl][0].isUsable())
        {
            out = m_keyCodes[lvl][0];
            return true;
        }
    return false;
}

bool KivOSKey::isMapped() const
{
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (const KivKeyCode& slot : m_keyCodes[lvl])
            if (slot.isUsable())
                return true;
    return false;
}

bool KivOSKey::hasKeyCode(const KivKeyCode& code) const
{
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (const KivKeyCode& slot : m_keyCodes[lvl])
        {
            if (slot.isEmpty())
                break;
            if (slot.m_keyCode == code.m_keyCode)
                return true;
        }
    return false;
}

// The result points into this key's table, so a change through it alters the key, and it must not
// be used after the key is gone. The level check keeps the marker levels from being used as an
// array index.
KivKeyCode* KivOSKey::getKeyCodePtr(const KivKeyCode& code, KivModLevel level)
{
    if (!isIndexLevel(level))
        return nullptr;
    for (KivKeyCode& slot : m_keyCodes[level])
    {
        if (slot.isEmpty())
            break;
        if (slot.m_keyCode == code.m_keyCode)
            return &slot;
    }
    return nullptr;
}

// The two caps-lock levels are not examined, so codes there do not change the answer.
bool KivOSKey::baseAndShiftOnly() const
{
    return (!m_keyCodes[Base][0].isEmpty() || !m_keyCodes[Shift][0].isEmpty()) && m_keyCodes[AltGr][0].isEmpty() &&
           m_keyCodes[AltGrShift][0].isEmpty();
}

// A keyCode of -1 addresses all codes of the key, and lower values do nothing. Only the low 16
// bits of flags are used, so 0x12345 becomes 0x2345. Replacing also removes KIV_KEYCODE_ALL unless
// the caller passes it again, and with it the code's use as an all-level fallback.
void KivOSKey::changeFlags(int keyCode, unsigned int flags, bool replace)
{
    if (keyCode < -1)
        return;
    const auto bits = static_cast<unsigned short>(flags & 0xFFFF);
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (KivKeyCode& slot : m_keyCodes[lvl])
        {
            if (slot.isEmpty())
                break;
            if (keyCode == -1 || slot.m_keyCode == keyCode)
                slot.m_flags = replace ? bits : static_cast<unsigned short>(slot.m_flags | bits);
        }
}

void KivOSKey::addFlags(int keyCode, unsigned int flags)
{
    changeFlags(keyCode, flags, false);
}

void KivOSKey::setFlags(int keyCode, unsigned int flags)
{
    changeFlags(keyCode, flags, true);
}

// A code of 0 or more is recorded even if the key does not hold it. With -1 the scan code goes to
// the codes present at the time of the call, so codes added later get none.
void KivOSKey::setScanCode(int keyCode, unsigned int scanCode)
{
    if (keyCode >= 0)
    {
        m_scanCodes[keyCode] = scanCode;
        return;
    }
    if (keyCode != -1)
        return;
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (const KivKeyCode& slot : m_keyCodes[lvl])
        {
            if (slot.isEmpty())
                break;
            m_scanCodes[slot.m_keyCode] = scanCode;
        }
}

// Needs the process-wide keyboard to exist, since its state is read without a null check. When no
// code fits that state, any usable code is better than losing the event.
bool KivOSKey::chooseCode(KivKeyCode& code) const
{
    if (getKeyCode(code, ServerKeyboard::getKeyboard()->m_kbState) && code.isUsable())
        return true;
    return getAnyKeyCode(code);
}

void KivOSKey::execKeyDown(KivKeyCode code)
{
    if (!code.isUsable() && !chooseCode(code))
    {
        KB_ERROR("Keydown: Can't execute " + toString() + ", no keyCode found");
        return;
    }
    if (m_isModifier)
        m_modKeyStateChanged = true;
    m_isPressed = true;
    execKeyDownOS(code);
    // Remembered for execKeyUp, because the level may differ by then. If Shift is let go before
    // the key, a fresh lookup could find another code and leave this one held down.
    m_pressedKeyCode = code;
}

void KivOSKey::execKeyUp(KivKeyCode code, bool quiet)
{
    // The remembered code overrides the caller's, so the release matches the press. Without one,
    // the caller's code is used if usable, and only then is one looked up.
    if (!m_pressedKeyCode.isEmpty())
        code = m_pressedKeyCode;
    if (!code.isUsable())
    {
        if (!quiet)
            KB_DEBUG("Keyup: Previous key down event not set " + m_name);
        if (!chooseCode(code))
        {
            if (!quiet)
                KB_ERROR("Keyup: Can't execute " + toString() + ", no keyCode found");
            return;
        }
    }
    m_isPressed = false;
    execKeyUpOS(code);
    m_pressedKeyCode = KivKeyCode();
}

void KivOSKey::execKeyDownOS(KivKeyCode code)
{
    const KivKeyboardState& state = ServerKeyboard::getKeyboard()->m_kbState;
    uint64_t flags = 0;
    // For these codes the level adds no flags; only modifiers actually held do. Other codes take
    // the flags of their level, even if no modifier key is down.
    if ((code.m_flags & KIV_KEYCODE_CONTROL_KEY) != 0)
    {
        if (state.kbdModKeyActive(shift))
            flags |= 0x20000;
        if (state.kbdModKeyActive(alt) || state.kbdModKeyActive(altgr))
            flags |= 0x80000;
    }
    else if (state.m_level >= Base && state.m_level <= ShiftCapsLock)
        flags = kLevelFlags[state.m_level];
    else
        KB_WARNING("Key down " + m_name + " level unspecified " + std::to_string(static_cast<int>(state.m_level)));
    // Held modifiers are added to the level's flags in both cases. At level Shift with ctrl held,
    // 0x20000 and 0x840000 give 0x860000. A bit already set by the level is unaffected, as the
    // values are combined with OR.
    if (state.kbdModKeyActive(alt))
        flags |= 0x80000;
    if (state.kbdModKeyActive(ctrl))
        flags |= 0x840000;
    if (state.kbdModKeyActive(meta))
        flags |= 0x100000;
    flags |= m_eventFlags;
    postKeyEvent(static_cast<uint16_t>(code.m_keyCode & 0xFFFF), true, flags);
}

void KivOSKey::execKeyUpOS(KivKeyCode code)
{
    postKeyEvent(static_cast<uint16_t>(code.m_keyCode & 0xFFFF), false, 0);
}

// The shared poster is asked for on each call and not stored in s_poster, so a null s_poster keeps
// meaning that none was set.
EventPoster& KivOSKey::poster()
{
    std::lock_guard<std::mutex> lock(s_posterMutex);
    if (!s_poster)
        return EventPoster::shared();
    return *s_poster;
}

void KivOSKey::setPoster(std::shared_ptr<EventPoster> poster)
{
    std::lock_guard<std::mutex> lock(s_posterMutex);
    s_poster = std::move(poster);
}

void KivOSKey::postKeyEvent(uint16_t keyCode, bool down, std::optional<uint64_t> flags)
{
    poster().postKey(keyCode, down, flags);
}

// Named bits are removed from the mask as they are written, and what remains is appended as one
// decimal number. 0x840000 gives "ctrl, scd-fn", and 0x20001 gives "shift, 1".
std::string KivOSKey::keyEventFlagsString(uint32_t mask)
{
    static const std::pair<uint32_t, const char*> kWords[] = {
        {0x20000, "shift"}, {0x80000, "alt"},         {0x40000, "ctrl"},
        {0x100000, "cmd"},  {0x10000, "shift-alpha"}, {0x800000, "scd-fn"},
    };
    std::string text;
    for (const auto& word : kWords)
        if ((mask & word.first) != 0)
        {
            text += (text.empty() ? "" : ", ") + std::string(word.second);
            mask &= ~word.first;
        }
    if (mask != 0)
        text += (text.empty() ? "" : ", ") + std::to_string(mask);
    return text;
}

std::string KivOSKey::keyEventFlagsString() const
{
    return keyEventFlagsString(m_eventFlags);
}

std::string KivOSKey::keyCodesToString() const
{
    std::string text;
    bool haveScan = false;
    unsigned scan = 0;
    // A negative code takes the first scan code in the map. The last one found is the one printed,
    // and the notice about differing values is given only in the per-level pass.
    auto lookScan = [&](const KivKeyCode& code, bool notice) {
        auto it = code.m_keyCode < 0 ? m_scanCodes.begin() : m_scanCodes.find(code.m_keyCode);
        if (it == m_scanCodes.end())
            return;
        if (notice && haveScan && scan != it->second)
            KB_NOTICE("Multiple scancodes found: " + m_name);
        haveScan = true;
        scan = it->second;
    };
    auto flagText = [](const KivKeyCode& code) {
        const std::string flags = code.toStringFlags();
        return flags.empty() ? std::string() : " [" + flags + "]";
    };
    // Codes marked for all levels are listed once, from Base, without a level number; the second
    // pass skips them so they do not appear six times.
    for (const KivKeyCode& slot : m_keyCodes[Base])
        if ((slot.m_flags & KIV_KEYCODE_ALL) != 0)
        {
            text += (text.empty() ? "" : ", ") + slot.toStringShortHex() + flagText(slot);
            lookScan(slot, false);
        }
    std::string previous;
    for (int lvl = Base; lvl <= ShiftCapsLock; ++lvl)
        for (const KivKeyCode& slot : m_keyCodes[lvl])
        {
            if (slot.isEmpty())
                break;
            if ((slot.m_flags & KIV_KEYCODE_ALL) != 0)
                continue;
            // A code repeated in direct succession is written once with its levels behind it: with
            // the same code at levels 0 and 1, the code is followed by "(0), (1)".
            const std::string shortText = slot.toStringShortHex();
            if (text.empty())
                text += shortText;
            else if (shortText == previous)
                text += ",";
            else
                text += ", " + shortText;
            previous = shortText;
            text += " (" + std::to_string(lvl) + ")" + flagText(slot);
            lookScan(slot, true);
        }
    if (haveScan)
        text += ", scanCode " + std::to_string(scan);
    return text;
}

std::string KivOSKey::toString() const
{
    std::string text;
    if (isMapped() && m_osKeySymbol != KIV_KEYSYMBOL_PRINTSCREEN)
        text += ", keyCode " + keyCodesToString();
    if (m_osKeySymbol == KIV_KEYSYMBOL_PRINTSCREEN)
        text += " build-in";
    else if (m_osKeySymbol != KIV_KEYCODE_NOT_SUPPORTED)
        text += ", osCode " + std::to_string(m_osKeySymbol) + "/0x" + hex(static_cast<uint32_t>(m_osKeySymbol));
    text += ", keyName \"" + m_name + "\"";
    if (m_isModifier)
        text += " (mod)";
    if (m_eventFlags != 0)
        text += ", flags \"" + keyEventFlagsString() + "\"";
    if (m_isPressed)
        text += m_pressedKeyCode.isEmpty() ? std::string(" pressed")
                                           : " pressed (" + std::to_string(m_pressedKeyCode.m_keyCode) + ")";
    return text;
}

} // namespace kiv
