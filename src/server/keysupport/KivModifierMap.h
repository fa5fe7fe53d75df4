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
    static bool kbModKeysActiveHW(KivModifierKeys key);
    static bool kbModLatchActiveHW(KivModifierLatches latch);
    /// Whether the two reports above say what the desktop holds. Here they
    /// cannot and always say "off": a re-read would forget the keys and
    /// latches the server set, while they stay set on the desktop.
    static constexpr bool kReportsHardwareState = false;

    KivOSKey** m_modKeyLists[kModifierKeyCount] = {};
    KivOSKey* m_latchKeys[kModifierLatchCount] = {};
    std::string m_name{"ModMap"};
};

} // namespace kiv
