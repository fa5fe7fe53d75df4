#pragma once
// Modifier levels, modifier keys and latches, and the keyboard state that
// the server keeps for the desktop's keyboard.

#include <string>

namespace kiv {

class KivKeyCode;

enum KivModLevel : int
{
    AllNoShift = -3,
    All = -2,
    Undefined = -1,
    Base = 0,
    Shift = 1,
    AltGr = 2,
    AltGrShift = 3,
    CapsLock = 4,
    ShiftCapsLock = 5,
    Mod6 = 6,
    Mod7 = 7,
};

enum KivModifierKeys : int
{
    shift = 0,
    alt = 1,
    ctrl = 2,
    altgr = 3,
    meta = 4,
    compose = 5,
};
constexpr int kModifierKeyCount = 8;

enum KivModifierLatches : int
{
    caps_lock = 0,
    num_lock = 1,
    scroll_lock = 2,
};
constexpr int kModifierLatchCount = 3;

std::string toString(KivModLevel level);
KivModLevel fromInt(int value);
KivModifierKeys modKeyFromInt(int value);
std::string toString(KivModifierKeys key);
KivModifierLatches modLatchFromInt(int value);
std::string toString(KivModifierLatches latch);
/// True for the levels 0 to 7, the ones that index a key's code lists.
inline bool isIndexLevel(int level)
{
    return level >= Base && level <= Mod7;
}

/// A modifier level with the modifier keys held and the latches on. The
/// process-wide instance belongs to ServerKeyboard and changes only under
/// KivKeyMapper::m_keyMapperMutex; copies belong to their holder.
class KivKeyboardState
{
public:
    KivModLevel m_level = Base;
    bool m_numLockRelevant = false;
    bool m_modKeys[kModifierKeyCount] = {};
    bool m_modLatches[kModifierLatchCount] = {};

    void syncToKey(KivModLevel level, const KivKeyCode* code);
    void updateState();
    bool kbdModStateActive(KivModLevel level) const;
    bool changeToLevel(KivModLevel level);
    bool changeToState(const KivKeyboardState& target);
    void activateModifierLatch(KivModifierLatches latch);
    void releaseModifierLatch(KivModifierLatches latch);
    bool kbdModKeyActive(KivModifierKeys key) const;
    bool kbdModLatchesActive(KivModifierLatches latch) const;
    bool activateModifierKey(KivModifierKeys key);
    bool releaseActiveModifierKeys(KivModifierKeys key);
    bool triggerModifierKey(KivModifierKeys key);
    bool kbdModKeysReset();
    bool applyToModifierMap(class KivOSKey* osKey, bool down);
    /// Re-read from the platform's last report (KivModifierMap::readHardwareState).
    bool loadModKeysHW();
    bool loadModLatchesHW();
    /// Reads the desktop's keyboard, re-reads the latches from it (with keys,
    /// the held modifier keys too) and brings the level in line. False, with
    /// nothing changed, when the desktop's keyboard cannot be read.
    bool syncToHardware(bool keys);
    bool kbdModKeysActiveHW(KivModifierKeys key);
    bool kbdModLatchesActiveHW(KivModifierLatches latch);
    std::string asString() const;
    void logState(bool load);
    std::string modifierKeysToString() const;
    std::string modifierLatchesToString() const;

    /// For tests: the next updateState counts as the first of the process.
    static void resetInitialCall();

private:
    void typeLatchKey(KivOSKey* key);
    void syncLatchFromHardware(KivModifierLatches latch, const char* caller);
};

} // namespace kiv
