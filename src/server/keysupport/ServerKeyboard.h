#pragma once
// The server's keyboard: turns client key messages into key presses on the
// desktop in its current layout, and keeps the modifier state it set there.

#include "KivKeyboardState.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>

namespace kiv {

class KivMessage;
class KivOSKey;

/// Process-wide, created on first use (at start-up, on the main thread).
/// Every change of its state runs under KivKeyMapper::m_keyMapperMutex:
/// processMessage's caller holds it, execClearModifiers takes it.
class ServerKeyboard
{
public:
    /// One client key event with the OS keys that type it.
    class KeyboardEvent
    {
    public:
        enum EventType : int32_t
        {
            KeyDown = 0,
            KeyUp = 1,
        };

        KeyboardEvent(EventType type, std::string key, std::string code, unsigned short keyUtf16, std::string clientOS,
                      int modifiers);
        std::string toString() const;

        EventType m_type;
        int32_t m_modifiers;
        std::string m_key;
        std::string m_localKey;
        unsigned short m_keyUtf16;
        std::string m_code;
        std::string m_localCode;
        std::string m_clientOS;
        std::list<KivOSKey*> m_osKeys;
        bool m_multiKeyChar = false;
        /// A Mac's Option key chose this character: it is typed without Alt.
        bool m_optionCharacter = false;
    };

    /// The one keyboard, created (with the key mapper) on first call; no lock.
    static ServerKeyboard* getKeyboard();

    void syncToHWKeyboard();
    std::string name();
    void processMessage(KivMessage& message);
    KeyboardEvent* createKeyboardEvent(KivMessage& message);
    bool executeKeyEvent(KeyboardEvent* event);
    bool adaptState(KivKeyboardState& saved, KivKeyboardState& target);
    bool resetState(KivKeyboardState& saved, KivKeyboardState& target);
    bool shiftState(KivKeyboardState& saved);
    bool unshiftState(KivKeyboardState& saved);
    /// Under the key-mapper mutex: resets changed modifier keys, then releases
    /// every key still held down.
    void execClearModifiers();
    bool releaseAllKeys();
    void execPrintScreen();
    void execCtrlAltDel();
    KeyboardEvent* storeKeyDownEvent(KeyboardEvent*& event);
    KeyboardEvent* getPrevKeyDownEvent(const std::string& code);
    /// The stored key-down event (tests).
    const KeyboardEvent* prevKeyDownEvent() const { return m_prevKeyDownEvent; }
    /// A pointer button goes down: a Mac client's Option held alone goes down
    /// as Alt first. Takes the key-mapper mutex.
    void beforeButtonDown();

    KivKeyboardState m_kbState;

private:
    ServerKeyboard();
    /// Lifts Alt for a character a Mac's Option key chose, and puts it back
    /// down for the next key that is no such character while Option is held.
    void followOption(const KeyboardEvent& event);
    /// The rules of a Mac client's Option held alone: its press is put off
    /// until a key wants Alt, and its release alone is a tap. True when they
    /// handled the event entirely.
    bool deferOption(const KeyboardEvent& event);
    /// Puts the Option whose press was put off down as Alt.
    void pressDeferredOption();
    /// Notes a key-down or key-up of the client; true for a key-down of a key
    /// the client already holds (the client's own repeat).
    bool noteClientKey(const KeyboardEvent& event);
    /// A Mac client's Caps Lock: a key-down toggles the lock at once, a
    /// key-up toggles it only when other keys came after its key-down and
    /// all of them went up again. True when the event was such a Caps Lock.
    bool macCapsLock(const KeyboardEvent& event);

    KeyboardEvent* m_prevKeyDownEvent = nullptr;
    /// Alt went up for a Mac client's Option character while the client still
    /// holds Option.
    bool m_optionLifted = false;
    /// The Alt key of a Mac client's Option that is held alone and not yet
    /// down on the desktop; null when none is.
    KivOSKey* m_deferredOption = nullptr;
    /// A key or character came between that Option's press and its release.
    bool m_deferredOptionUsed = false;
    /// The browser codes of the keys the client holds down.
    std::set<std::string> m_clientKeysDown;
    /// A Mac client's Caps Lock went down, and no key went down since or one
    /// that did is still held: its key-up ends this press.
    bool m_macCapsPressOpen = false;
    /// The browser codes of the keys pressed since that Caps Lock went down
    /// and still held.
    std::set<std::string> m_keysSinceMacCaps;
};

} // namespace kiv
