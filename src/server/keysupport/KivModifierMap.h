#pragma once
// The OS keys behind each modifier key and latch.

#include "KivKeyboardState.h"

#include <string>

namespace kiv {

class KivOSKey;

/// The first part of the key mapper; filled once when the mapper is built,
/// read under KivKeyMapper::m_keyMapperMutex afterwards. It points to keys
/// of the key map and owns only its arrays.
class KivModifierMap
{
public:
    KivModifierMap() = default;
    ~KivModifierMap();
    KivModifierMap(const KivModifierMap&) = delete;
    KivModifierMap& operator=(const KivModifierMap&) = delete;

    int getModifierLatchIndex(const KivOSKey* key) const;
    bool isModifierKey(const KivOSKey* key, unsigned char modifier) const;
    KivOSKey* getModifierKey(unsigned char modifier, int position) const;
    KivOSKey* getModifierLatch(unsigned char latch) const;
    bool postProcessModifierKeys();
    void logModifier(bool mappedOnly) const;
    void resetCurrentModifiers(bool onlyPressed);
    bool loadOSModifier();
    /// Asks the platform (through the keyboard's event poster, on the input
    /// stream the keys go out on) what the desktop's keyboard holds now, and
    /// keeps the answer for the two reports below. False when the platform
    /// cannot tell (a recorder in tests): the reports then say "off", which
    /// is not what the desktop holds, so callers re-read nothing. Under
    /// KivKeyMapper::m_keyMapperMutex.
    static bool readHardwareState();
    /// Whether the last read found the modifier key held (compose, 6 and 7:
    /// never).
    static bool kbModKeysActiveHW(KivModifierKeys key);
    /// Whether the last read found the latch on.
    static bool kbModLatchActiveHW(KivModifierLatches latch);

    KivOSKey** m_modKeyLists[kModifierKeyCount] = {};
    KivOSKey* m_latchKeys[kModifierLatchCount] = {};
    std::string m_name{"ModMap"};
};

} // namespace kiv
