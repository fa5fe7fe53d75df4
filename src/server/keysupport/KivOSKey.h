#pragma once
// One key of the Mac keyboard: its codes per modifier level, the code it
// was pressed with, and the posting of its key events.

#include "KivKeyCode.h"
#include "KivKeyboardState.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kiv {

class EventPoster;

/// Owned by the key containers of the key mapper; lives as long as the
/// process. No lock of its own: used under KivKeyMapper::m_keyMapperMutex.
class KivOSKey
{
public:
    static constexpr int kSlots = 8;
    static constexpr int kLevels = 8;

    explicit KivOSKey(int osKeySymbol);

    void addKeyCode(KivKeyCode code, KivModLevel level);
    void mergeKeys(const KivOSKey* other);
    void checkAllowedAllLevel();
    bool getKeyCode(KivKeyCode& out, const KivKeyboardState& state) const;
    bool getKeyCodeAndLevel(KivKeyCode& out, KivKeyboardState& target, const KivKeyboardState& current,
                            bool capsLockFlag) const;
    bool affectedByNumLock() const;
    bool getAnyKeyCode(KivKeyCode& out) const;
    bool isMapped() const;
    bool isMapped(const KivKeyCode& code) const { return code.isUsable(); }
    bool hasKeyCode(const KivKeyCode& code) const;
    KivKeyCode* getKeyCodePtr(const KivKeyCode& code, KivModLevel level);
    bool baseAndShiftOnly() const;
    void addFlags(int keyCode, unsigned int flags);
    void setFlags(int keyCode, unsigned int flags);
    void setScanCode(int keyCode, unsigned int scanCode);

    void execKeyDown(KivKeyCode code);
    void execKeyUp(KivKeyCode code, bool quiet);
    /// Posts one key-down: flags from the process-wide keyboard state.
    void execKeyDownOS(KivKeyCode code);
    /// Posts one key-up with flags 0.
    void execKeyUpOS(KivKeyCode code);

    std::string toString() const;
    std::string keyCodesToString() const;
    std::string nameToString() const { return m_name; }
    std::string keyEventFlagsString() const;
    static std::string keyEventFlagsString(uint32_t mask);
    void initializeKeyName() {}
    bool mapToKeyboard(bool) { return true; }

    /// The poster every key event of the keyboard goes through: the
    /// process's one poster (shared with the pointer) unless one was set.
    static EventPoster& poster();
    /// Replaces the poster (tests: a recorder); null goes back to the platform's.
    static void setPoster(std::shared_ptr<EventPoster> poster);
    /// Posts one key event as given; no flags means the event keeps the
    /// flags the system gives it.
    static void postKeyEvent(uint16_t keyCode, bool down, std::optional<uint64_t> flags);

    KivKeyCode m_keyCodes[kLevels][kSlots];
    KivKeyCode m_pressedKeyCode;
    std::string m_name;
    int m_osKeySymbol;
    bool m_isModifier = false;
    bool m_isPressed = false;
    std::map<int, unsigned> m_scanCodes;
    uint32_t m_eventFlags = 0;

    static bool m_modKeyStateChanged;

private:
    bool chooseCode(KivKeyCode& code) const;
    void changeFlags(int keyCode, unsigned int flags, bool replace);
};

} // namespace kiv
