/*
 * Tracks which modifier keys are held and which latches are on, and types modifier keys to reach a
 * wanted level. The flags m_modKeys and m_modLatches are the input from which updateState derives
 * m_level, so a flag has to change before that call. changeToLevel and changeToState compare the
 * wanted state with the stored one and send keys just for the difference, using the OS keys of the
 * mapper's modifier map. Desktop reports overwrite the flags in syncToHardware and before a latch
 * is typed.
 */
#include "KivKeyboardState.h"

#include "KivKeyMapper.h"
#include "KivKeyboardLog.h"
#include "KivOSKey.h"

#include <Poco/Logger.h>

namespace kiv {

namespace {

const char* const kSourcePath = "src/server/keysupport/KivKeyboardState";
// Indexed by KivModifierKeys; slots 6 and 7 have no enumerator, and the extra entry at index
// kModifierKeyCount is what toString returns for a value out of range.
const char* const g_modKeyNames[] = {"shift", "alt", "ctrl", "altgr", "meta", "compose", "(none)", "(none)", ""};
const char* const g_modLatchNames[] = {"caps_lock", "num_lock", "scroll_lock", ""};
// False until the first updateState has run, so that run replaces the initial level without a
// notice about a change.
bool s_initialCall = false;

KivModifierMap& modMap()
{
    return KivKeyMapper::getMapper()->modifierMap();
}

} // namespace

PocoLogger* kbLogger()
{
    static PocoLogger* const logger = getPocoLogger("Kiv.Keyboard");
    return logger;
}

// A logger that has a channel keeps it. If the main logger has none yet, the keyboard logger stays
// without one and a later call tries again.
void attachKbLoggerChannel()
{
    Poco::Logger* keyboard = kbLogger()->m_logger;
    if (keyboard->getChannel() == nullptr)
        keyboard->setChannel(Poco::Logger::get("KIV").getChannel());
}

std::string toString(KivModLevel level)
{
    switch (level)
    {
    case AllNoShift:
        return "AllNoShift";
    case All:
        return "All";
    case Undefined:
        return "Undefined";
    case Base:
        return "Base";
    case Shift:
        return "Shift";
    case AltGr:
        return "AltGr";
    case AltGrShift:
        return "AltGrShift";
    case CapsLock:
        return "CapsLock";
    case ShiftCapsLock:
        return "ShiftCapsLock";
    case Mod6:
        return "Mod6";
    case Mod7:
        return "Mod7";
    }
    return std::string("Error, missing state description in ") + kSourcePath;
}

// Accepts -3 to 7: 5 gives ShiftCapsLock, while 8 and -4 give Undefined, just as -1 does.
KivModLevel fromInt(int value)
{
    return value >= AllNoShift && value <= Mod7 ? static_cast<KivModLevel>(value) : Undefined;
}

// Values 0 to 7 pass, even the unnamed 6 and 7. Other numbers are logged and become shift, so the
// result alone does not tell them from 0.
KivModifierKeys modKeyFromInt(int value)
{
    if (value >= 0 && value < kModifierKeyCount)
        return static_cast<KivModifierKeys>(value);
    KB_ERROR(std::string("Error, missing key definition in ") + kSourcePath);
    return shift;
}

std::string toString(KivModifierKeys key)
{
    return key >= 0 && key < kModifierKeyCount ? g_modKeyNames[key] : g_modKeyNames[kModifierKeyCount];
}

KivModifierLatches modLatchFromInt(int value)
{
    if (value >= 0 && value < kModifierLatchCount)
        return static_cast<KivModifierLatches>(value);
    KB_CRITICAL(std::string("Error, missing latch definition in ") + kSourcePath);
    return caps_lock;
}

std::string toString(KivModifierLatches latch)
{
    return latch >= 0 && latch < kModifierLatchCount ? g_modLatchNames[latch] : g_modLatchNames[kModifierLatchCount];
}

void KivKeyboardState::resetInitialCall()
{
    s_initialCall = false;
}

// Writes the three fields that changeToState reads from its target and sends no key events. With a
// null code or neither flag, the stored num lock value stays but is marked as irrelevant, so
// changeToState ignores it. If both flags are set, KIV_KEYCODE_NUMLOCK wins.
void KivKeyboardState::syncToKey(KivModLevel level, const KivKeyCode* code)
{
    m_level = level;
    if (code != nullptr && (code->m_flags & KIV_KEYCODE_NUMLOCK) != 0)
    {
        m_numLockRelevant = true;
        m_modLatches[num_lock] = true;
    }
    else if (code != nullptr && (code->m_flags & KIV_KEYCODE_NO_NUMLOCK) != 0)
    {
        m_numLockRelevant = true;
        m_modLatches[num_lock] = false;
    }
    else
        m_numLockRelevant = false;
}

// The conditions exclude one another, so at most one level matches. AltGrShift does not test caps
// lock: shift and altgr together give it with the latch on or off.
bool KivKeyboardState::kbdModStateActive(KivModLevel level) const
{
    const bool sh = m_modKeys[shift];
    // Alt, like control, does not change the level.
    const bool option = m_modKeys[altgr];
    const bool caps = m_modLatches[caps_lock];
    switch (level)
    {
    case Base:
        return !sh && !option && !caps;
    case Shift:
        return sh && !option && !caps;
    case AltGr:
        return option && !sh && !caps;
    case AltGrShift:
        return sh && option;
    case CapsLock:
        return caps && !sh && !option;
    case ShiftCapsLock:
        return caps && sh && !option;
    case AllNoShift:
    case All:
    case Undefined:
    case Mod6:
    case Mod7:
        KB_CRITICAL("Invalid keyboard state found " + std::to_string(static_cast<int>(level)));
        return false;
    }
    return false;
}

// Derives m_level from the flags by trying the levels 0 to 5 in turn; it presses nothing. With no
// match the level becomes Undefined, so the next changeToLevel to a real level cannot take its
// shortcut.
void KivKeyboardState::updateState()
{
    KivModLevel found = Undefined;
    for (int i = Base; i <= ShiftCapsLock; ++i)
    {
        const auto level = static_cast<KivModLevel>(i);
        if (!kbdModStateActive(level))
            continue;
        if (level != m_level)
            KB_DEBUG("Keyboard state changed: " + toString(level));
        if (found != Undefined)
            KB_ERROR("Conflicting keyboard states found, actice states: " + toString(found) + " and " +
                     toString(level));
        else
            found = level;
    }
    if (found == Undefined)
        KB_ERROR("Undefined state found");
    if (found != m_level && s_initialCall)
        KB_NOTICE("Keyboard state changed from " + toString(m_level) + " to " + toString(found));
    s_initialCall = true;
    m_level = found;
}

// Sends keys for what the level needs and the flags lack. From Base to AltGrShift, shift goes down
// first (level Shift), then altgr (level AltGrShift). Alt and ctrl stay as they are. If the stored
// level already matches, no flag is checked and a held meta stays down.
bool KivKeyboardState::changeToLevel(KivModLevel level)
{
    if (level == m_level)
    {
        KB_TRACE("Not changing state in " + toString(level));
        return true;
    }
    KB_INFO("Changing state from " + toString(m_level) + " to " + toString(level));
    if (level < Base || level > ShiftCapsLock)
    {
        KB_CRITICAL("Invalid keyboard state found " + std::to_string(static_cast<int>(level)));
        return false;
    }
    const bool wantCaps = level == CapsLock || level == ShiftCapsLock;
    const bool wantShift = level == Shift || level == AltGrShift || level == ShiftCapsLock;
    const bool wantAltGr = level == AltGr || level == AltGrShift;
    if (wantCaps && !m_modLatches[caps_lock])
        activateModifierLatch(caps_lock);
    else if (!wantCaps && m_modLatches[caps_lock])
        releaseModifierLatch(caps_lock);
    if (wantShift)
    {
        if (!kbdModKeyActive(shift))
            activateModifierKey(shift);
    }
    else
        releaseActiveModifierKeys(shift);
    if (wantAltGr)
    {
        if (!kbdModKeyActive(altgr))
            activateModifierKey(altgr);
    }
    else
        releaseActiveModifierKeys(altgr);
    for (int key = meta; key < kModifierKeyCount; ++key)
        releaseActiveModifierKeys(static_cast<KivModifierKeys>(key));
    // The helpers update the level only after sending a key event. A flag can also change without
    // one, by a latch sync or a release that finds no pressed key, so the level is derived again.
    updateState();
    return true;
}

bool KivKeyboardState::changeToState(const KivKeyboardState& target)
{
    if (target.m_level != m_level)
        changeToLevel(target.m_level);
    if (target.m_numLockRelevant)
    {
        if (target.m_modLatches[num_lock] && !m_modLatches[num_lock])
            activateModifierLatch(num_lock);
        else if (!target.m_modLatches[num_lock] && m_modLatches[num_lock])
            releaseModifierLatch(num_lock);
    }
    return true;
}

// The lookup only decides whether shift must be held around the keystroke; the code put into
// scratch is discarded. Setting the latch flag is left to the caller.
void KivKeyboardState::typeLatchKey(KivOSKey* key)
{
    KivKeyCode scratch;
    const bool needShift = !key->getKeyCode(scratch, *this);
    if (needShift)
        activateModifierKey(shift);
    key->execKeyDown(KivKeyCode());
    key->execKeyUp(KivKeyCode(), false);
    if (needShift)
        releaseActiveModifierKeys(shift);
}

void KivKeyboardState::syncLatchFromHardware(KivModifierLatches latch, const char* caller)
{
    // Without a report, "off" would undo what the server switched on and
    // leave the latch on the desktop for good.
    if (!KivModifierMap::readHardwareState())
        return;
    const bool before = m_modLatches[latch];
    kbdModLatchesActiveHW(latch);
    if (before != m_modLatches[latch])
        KB_NOTICE("Synchronized " + toString(latch) + " with real keyboard, is '" +
                  (m_modLatches[latch] ? "on" : "off") + "' now (" + caller + ")");
}

// A latch key toggles, so typing it while the latch is on would switch it off. Hence the sync
// before the test: if the flag is off but the desktop has caps lock on, the sync sets the flag and
// no key is typed.
void KivKeyboardState::activateModifierLatch(KivModifierLatches latch)
{
    syncLatchFromHardware(latch, "activateModifierLatch");
    KivOSKey* key = modMap().getModifierLatch(static_cast<unsigned char>(latch));
    if (key == nullptr)
    {
        KB_ERROR("No modifier latch for activation: " + toString(latch));
        return;
    }
    if (m_modLatches[latch])
        return;
    typeLatchKey(key);
    m_modLatches[latch] = true;
    KB_INFO("Activated modifier latch: " + key->toString());
    updateState();
}

// Types the same key as activation. If the latch is already off on the desktop, the sync clears
// the flag and the function returns, since typing would turn it on.
void KivKeyboardState::releaseModifierLatch(KivModifierLatches latch)
{
    syncLatchFromHardware(latch, "releaseModifierLatch");
    KivOSKey* key = modMap().getModifierLatch(static_cast<unsigned char>(latch));
    if (key == nullptr)
    {
        KB_CRITICAL("No modifier latch for release: " + toString(latch));
        return;
    }
    if (!m_modLatches[latch])
        return;
    typeLatchKey(key);
    m_modLatches[latch] = false;
    KB_INFO("Released modifier latch: " + key->toString());
    updateState();
}

bool KivKeyboardState::kbdModKeyActive(KivModifierKeys key) const
{
    if (key == shift || key == alt || key == ctrl || key == altgr || key == meta)
        return m_modKeys[key];
    KB_WARNING("Invalid modifier index '" + std::to_string(static_cast<int>(key)) + "' in kbdModKeyActive");
    return false;
}

bool KivKeyboardState::kbdModLatchesActive(KivModifierLatches latch) const
{
    if (latch >= 0 && latch < kModifierLatchCount)
        return m_modLatches[latch];
    KB_WARNING("Invalid index '" + std::to_string(static_cast<int>(latch)) + "' in kbdModLatchesActive");
    return false;
}

// Presses the first key listed for the modifier. True means that this call pressed it; false
// covers both a modifier already held and one without a key.
bool KivKeyboardState::activateModifierKey(KivModifierKeys key)
{
    if (m_modKeys[key])
        return false;
    KivOSKey* osKey = modMap().getModifierKey(static_cast<unsigned char>(key), 0);
    if (osKey == nullptr)
    {
        KB_ERROR("No modifier key for " + toString(key));
        return false;
    }
    osKey->execKeyDown(KivKeyCode());
    m_modKeys[key] = true;
    KB_INFO("Activated modifier key " + osKey->toString());
    updateState();
    return true;
}

// Releases each listed key that is marked as pressed, such as both shift keys. A flag taken from a
// hardware report may have no pressed key behind it; then no event is sent and the result is
// false, but the flag is still cleared.
bool KivKeyboardState::releaseActiveModifierKeys(KivModifierKeys key)
{
    if (!m_modKeys[key])
        return false;
    bool released = false;
    for (int i = 0; i < 8; ++i)
    {
        KivOSKey* osKey = modMap().getModifierKey(static_cast<unsigned char>(key), i);
        if (osKey == nullptr)
            break;
        if (!osKey->m_isPressed)
            continue;
        KB_INFO("Releasing modifier key: '" + osKey->toString() + "'");
        osKey->execKeyUp(KivKeyCode(), false);
        released = true;
    }
    m_modKeys[key] = false;
    if (released)
        updateState();
    return released;
}

// Taps the modifier's first key without touching m_modKeys or the level, so the state does not
// count it as held.
bool KivKeyboardState::triggerModifierKey(KivModifierKeys key)
{
    KivOSKey* osKey = modMap().getModifierKey(static_cast<unsigned char>(key), 0);
    if (osKey == nullptr)
    {
        KB_ERROR("No modifier key for " + toString(key));
        return false;
    }
    osKey->execKeyDown(KivKeyCode());
    osKey->execKeyUp(KivKeyCode(), false);
    return true;
}

bool KivKeyboardState::kbdModKeysReset()
{
    if (!KivOSKey::m_modKeyStateChanged)
        return false;
    bool released = false;
    // The first call for a held modifier clears its flag, so a second call returns false and ends
    // the inner loop.
    for (int key = 0; key < kModifierKeyCount; ++key)
        while (releaseActiveModifierKeys(static_cast<KivModifierKeys>(key)))
            released = true;
    KivOSKey::m_modKeyStateChanged = false;
    return released;
}

// Sends the event and records it in the flags if the key is a modifier or a latch. False means it
// is neither, or null, and nothing was sent.
bool KivKeyboardState::applyToModifierMap(KivOSKey* osKey, bool down)
{
    bool matched = false;
    for (int i = 0; i < kModifierKeyCount; ++i)
    {
        if (!modMap().isModifierKey(osKey, static_cast<unsigned char>(i)))
            continue;
        matched = true;
        if (down)
        {
            osKey->execKeyDown(KivKeyCode());
            m_modKeys[i] = true;
            KB_NOTICE("Key down modifier '" + osKey->m_name + "',  state " + asString());
        }
        else
        {
            osKey->execKeyUp(KivKeyCode(), false);
            m_modKeys[i] = false;
            KB_NOTICE("Key up modifier '" + osKey->m_name + "',  state " + asString());
        }
    }
    const int latch = modMap().getModifierLatchIndex(osKey);
    if (latch >= 0)
    {
        // A latch changes on the press only: starting from off, a press gives on, the release
        // keeps it, and the next press gives off.
        if (down)
        {
            osKey->execKeyDown(KivKeyCode());
            m_modLatches[latch] = !m_modLatches[latch];
        }
        else
            osKey->execKeyUp(KivKeyCode(), false);
    }
    else if (!matched)
        return false;
    const KivModLevel before = m_level;
    updateState();
    if (before == m_level)
        KB_TRACE("Applied modifier, state unchanged");
    else
        KB_NOTICE("Applied modifier, state updated to " + asString());
    return true;
}

bool KivKeyboardState::loadModKeysHW()
{
    KB_TRACE("Syncing keyboard modifier state (loadModKeysHW)");
    bool any = false;
    // The call stands left of || so that it runs for each key; the other way round, the first
    // active key would leave the later flags stale.
    for (int key = 0; key < kModifierKeyCount; ++key)
        any = kbdModKeysActiveHW(static_cast<KivModifierKeys>(key)) || any;
    return any;
}

bool KivKeyboardState::loadModLatchesHW()
{
    KB_TRACE("Syncing keyboard state (loadModLatchesHW)");
    bool any = false;
    for (int latch = 0; latch < kModifierLatchCount; ++latch)
        any = kbdModLatchesActiveHW(static_cast<KivModifierLatches>(latch)) || any;
    return any;
}

bool KivKeyboardState::syncToHardware(bool keys)
{
    if (!KivModifierMap::readHardwareState())
        return false;
    if (keys)
        loadModKeysHW();
    loadModLatchesHW();
    // Also when nothing is active any more: a latch released on the desktop
    // takes its level with it.
    updateState();
    return true;
}

bool KivKeyboardState::kbdModKeysActiveHW(KivModifierKeys key)
{
    m_modKeys[key] = KivModifierMap::kbModKeysActiveHW(key);
    return m_modKeys[key];
}

// Copies one latch from the last report, comparing it with the old flag for the log before
// overwriting it. The level is not updated here; syncToHardware does that after loading.
bool KivKeyboardState::kbdModLatchesActiveHW(KivModifierLatches latch)
{
    const bool on = KivModifierMap::kbModLatchActiveHW(latch);
    const bool was = m_modLatches[latch];
    if (on && !was)
        KB_INFO("Activated: " + toString(latch));
    else if (on && was)
        KB_DEBUG("Activated before: " + toString(latch));
    else if (!on && was)
        KB_INFO("Released: " + toString(latch));
    else
        KB_TRACE("Not active: " + toString(latch));
    m_modLatches[latch] = on;
    return on;
}

std::string KivKeyboardState::asString() const
{
    return toString(m_level) + (m_modLatches[num_lock] ? " + numLock" : "");
}

// With load set, this also overwrites flags and level from the desktop. If that read fails, the
// stored state is logged as it stands.
void KivKeyboardState::logState(bool load)
{
    if (load)
        syncToHardware(true);
    KB_DEBUG("Keyboard state: " + asString());
    const std::string keys = modifierKeysToString();
    if (!keys.empty())
        KB_DEBUG("Keyboard modifier: " + keys);
}

// Joins the names in index order: shift and ctrl held give "shift, ctrl", and nothing held gives
// an empty text.
std::string KivKeyboardState::modifierKeysToString() const
{
    std::string text;
    for (int key = 0; key < kModifierKeyCount; ++key)
        if (m_modKeys[key])
            text += (text.empty() ? "" : ", ") + toString(static_cast<KivModifierKeys>(key));
    return text;
}

std::string KivKeyboardState::modifierLatchesToString() const
{
    std::string text;
    for (int latch = 0; latch < kModifierLatchCount; ++latch)
        if (m_modLatches[latch])
            text += (text.empty() ? "" : ", ") + toString(static_cast<KivModifierLatches>(latch));
    return text;
}

} // namespace kiv
