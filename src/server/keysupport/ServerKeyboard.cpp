#include "ServerKeyboard.h"

#include "EventPoster.h"
#include "KivKeyMapper.h"
#include "KivKeyboardLog.h"
#include "KivMessage.h"
#include "KivOSKey.h"
#include "KivUserKeyMapEntry.h"
#include "KvlCSCom.h"

#include <exception>

namespace kiv {

namespace {

KivOSKey* s_shiftKey = nullptr;

std::string hexText(unsigned value)
{
    return "0x" + toHex(value);
}

std::string keyAndCode(const std::string& key, const std::string& code)
{
    return code.empty() || code == key ? key : key + "/" + code;
}

bool settingOn(ConfigBoolValue& setting)
{
    return setting.get() && !setting.m_error.load();
}

/// Whether a one-character key value is the key's own letter or digit: "e"
/// or "E" on KeyE, "8" on Digit8 or Numpad8.
bool ownLetterOrDigit(const std::string& key, const std::string& code)
{
    if (key.size() != 1)
        return false;
    const char c = key[0];
    if (code.size() == 4 && code.compare(0, 3, "Key") == 0)
        return c == code[3] || c == code[3] + ('a' - 'A');
    for (const char* prefix : {"Digit", "Numpad"})
    {
        const std::string p(prefix);
        if (code.size() == p.size() + 1 && code.compare(0, p.size(), p) == 0)
            return c == code.back();
    }
    return false;
}

/// A character that a Mac's Option key chose: on a Mac, Option chooses the
/// keyboard's level, as AltGr does elsewhere, so Option with a key types the
/// character the key value names, not Alt with it. A value that is the key's
/// own letter or digit, a shortcut with Control or Command, and a character
/// the desktop's layout lacks (typed as the key at its place) keep Alt as Alt.
bool optionChoseCharacter(const std::string& clientOS, int modifiers, const std::string& key, const std::string& code)
{
    if (clientOS != "MacOS" || (modifiers & KvlCSCom::KIV_CLNT_KBM_ALT) == 0 ||
        (modifiers & (KvlCSCom::KIV_CLNT_KBM_CTRL | KvlCSCom::KIV_CLNT_KBM_META)) != 0)
        return false;
    return KivKeyMapper::oneCharacter(key) != 0 && !ownLetterOrDigit(key, code);
}

// No keyboard holds more keys than this; a client that never sends its
// key-ups does not grow a set of held keys without bound.
constexpr size_t kMaxKeysDown = 64;

} // namespace

ServerKeyboard::KeyboardEvent::KeyboardEvent(EventType type, std::string key, std::string code, unsigned short keyUtf16,
                                             std::string clientOS, int modifiers)
    : m_type(type), m_modifiers(modifiers), m_key(std::move(key)), m_keyUtf16(keyUtf16), m_code(std::move(code)),
      m_clientOS(std::move(clientOS))
{
    int32_t modifierValue = 0;
    if (m_modifiers == 0 && ServerKeyboard::getKeyboard()->m_kbState.m_level == Shift)
        modifierValue = KvlCSCom::KIV_CLNT_KBM_SHIFT;
    KivUserKeyMapEntry::mapGlobalJSSymbolToLocal(m_key, m_code, m_localKey, m_localCode, modifierValue, m_clientOS);
}

std::string ServerKeyboard::KeyboardEvent::toString() const
{
    std::string text = m_type == KeyDown ? "key down" : "key up";
    text += " event, code '" + m_code;
    if (m_localCode != m_code)
        text += " => " + m_localCode;
    text += "', key = '" + m_key;
    if (m_localKey != m_key)
        text += " => " + m_localKey;
    text += "', key (utf16) = '" + hexText(m_keyUtf16) + "'";
    return text;
}

ServerKeyboard::ServerKeyboard()
{
    // The mapper first, outside the keyboard's lock: it asks for the layout,
    // which may start a program.
    KivKeyMapper::getMapper();
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    syncToHWKeyboard();
    EventPoster::setBeforeButtonDown([] { getKeyboard()->beforeButtonDown(); });
    KivLogger::information("ServerKeyboard initialied");
    m_kbState.logState(false);
}

ServerKeyboard* ServerKeyboard::getKeyboard()
{
    static ServerKeyboard* const keyboard = new ServerKeyboard();
    return keyboard;
}

void ServerKeyboard::syncToHWKeyboard()
{
    if (m_kbState.syncToHardware(true))
        KB_TRACE("Synced keyboard modifier to hw state");
}

std::string ServerKeyboard::name()
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    return KivKeyMapper::getMapper()->layoutName();
}

ServerKeyboard::KeyboardEvent* ServerKeyboard::createKeyboardEvent(KivMessage& message)
{
    const std::string type = message.getStringValue(KvlCSCom::KIV_CLNT_KEY_EVT);
    if (type != KvlCSCom::KIV_CLNT_KEY_DOWN && type != KvlCSCom::KIV_CLNT_KEY_UP)
    {
        KB_ERROR("Retrieved unsupported key event '" + type + "'");
        return nullptr;
    }
    std::string code, key, clientOS;
    int keyUtf16 = 0;
    try
    {
        code = message.getStringValue(KvlCSCom::KIV_CLNT_KEY_CODE);
    }
    catch (const std::exception&)
    {
        KivLogger::error("Retrieved invalid value for " + KvlCSCom::KIV_CLNT_KEY_CODE + " (KIV_CLNT_KEY_CODE)");
        return nullptr;
    }
    try
    {
        key = message.getStringValue(KvlCSCom::KIV_CLNT_KEY_KEY);
    }
    catch (const std::exception&)
    {
        KivLogger::error("Retrieved invalid value for " + KvlCSCom::KIV_CLNT_KEY_KEY + " (KIV_CLNT_KEY_KEY)");
        return nullptr;
    }
    try
    {
        keyUtf16 = message.getIntValue(KvlCSCom::KIV_CLNT_KEY_KEY_UFT16);
    }
    catch (const std::exception&)
    {
        KivLogger::error("Retrieved invalid value for " + KvlCSCom::KIV_CLNT_KEY_KEY_UFT16 +
                         " (KIV_CLNT_KEY_KEY_UFT16)");
        return nullptr;
    }
    try
    {
        clientOS = message.getStringValue(KvlCSCom::KIV_CLNT_OS);
    }
    catch (const std::exception&)
    {
        KivLogger::error("Retrieved invalid value for " + KvlCSCom::KIV_CLNT_OS + " (KIV_CLNT_OS)");
        return nullptr;
    }
    if (key == "Dead" || key == "Unidentified")
    {
        // A dead key chosen with a Mac's Option: Option chose it, not Alt.
        if (type == KvlCSCom::KIV_CLNT_KEY_DOWN && m_deferredOption != nullptr)
            m_deferredOptionUsed = true;
        KB_DEBUG("Received ignored key '" + keyAndCode(key, code) + "'");
        return nullptr;
    }
    const bool down = type == KvlCSCom::KIV_CLNT_KEY_DOWN;
    if (!down)
    {
        if (KeyboardEvent* stored = getPrevKeyDownEvent(code))
        {
            stored->m_type = KeyboardEvent::KeyUp;
            return stored;
        }
    }
    int modifiers = 0;
    try
    {
        modifiers = message.getIntValue(KvlCSCom::KIV_CLNT_KEY_MOD);
    }
    catch (const std::exception&)
    {
        KivLogger::error("Retrieved invalid value for " + KvlCSCom::KIV_CLNT_KEY_MOD + " (KIV_CLNT_KEY_MOD)");
        return nullptr;
    }
    return new KeyboardEvent(down ? KeyboardEvent::KeyDown : KeyboardEvent::KeyUp, key, code,
                             static_cast<unsigned short>(keyUtf16), clientOS, modifiers);
}

void ServerKeyboard::processMessage(KivMessage& message)
{
    // The desktop's own keyboard may have changed a lock since the last key
    // (Caps Lock pressed there): the key's level is chosen from what it holds.
    m_kbState.syncToHardware(false);
    KeyboardEvent* event = createKeyboardEvent(message);
    if (event == nullptr)
        return;
    const bool repeat = noteClientKey(*event);
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    KivKeyMapper::KivLookUpStatus status = KivKeyMapper::NotFound;
    if (!event->m_osKeys.empty())
        status = KivKeyMapper::Found;
    else
    {
        const bool found =
            mapper->convertJSCodeToKeyList(event->m_localKey, event->m_localCode, event->m_osKeys, status);
        if (found && event->m_localKey == "PrintScreen")
        {
            KB_DEBUG("Executing PrintScreen " + event->toString());
            execPrintScreen();
            delete event;
            return;
        }
        if (status == KivKeyMapper::NotMapped || status == KivKeyMapper::NotSupported)
        {
            // The key value is what the user typed; the warning names the code.
            KivLogger::warning("Not mapped/supported keyevent received: code '" + event->m_localCode + "'");
            KB_TRACE("Not mapped/supported keyevent received: " + event->toString());
            delete event;
            return;
        }
        if (status != KivKeyMapper::Found)
        {
            if (mapper->convertJSKeyCodeToCharList(event->m_localKey, event->m_keyUtf16, event->m_localCode,
                                                   event->m_osKeys, status))
            {
                event->m_multiKeyChar = event->m_osKeys.size() >= 2;
                event->m_optionCharacter =
                    optionChoseCharacter(event->m_clientOS, event->m_modifiers, event->m_localKey, event->m_localCode);
            }
        }
        if (status != KivKeyMapper::Found)
        {
            mapper->defaultJSKeyCodeToKey(event->m_code, event->m_osKeys, status);
            if (status != KivKeyMapper::Found)
            {
                KB_WARNING("Unsupported key event, code '" + event->m_localCode + "'");
                KB_TRACE("Unsupported key event, code '" + event->m_localCode + "', key = '" + event->m_localKey +
                         "', key (utf16) = '" + hexText(event->m_keyUtf16) + "'");
                delete event;
                return;
            }
        }
    }
    if (repeat && event->m_osKeys.size() == 1 && event->m_osKeys.front()->m_isModifier)
    {
        // Modifiers and locks do not repeat, as on X: a repeated Caps Lock
        // would toggle the lock again, a repeated Option put Alt down.
        KB_TRACE("Repeat of a held modifier dropped: " + event->toString());
        delete event;
        return;
    }
    if (macCapsLock(*event))
    {
        delete event;
        return;
    }
    if (getKeyboard()->executeKeyEvent(event) && event->m_type == KeyboardEvent::KeyDown)
        storeKeyDownEvent(event);
    delete event;
}

bool ServerKeyboard::executeKeyEvent(KeyboardEvent* event)
{
    ServerKeyboard* keyboard = getKeyboard();
    KivKeyboardState& state = keyboard->m_kbState;
    const bool up = event->m_type == KeyboardEvent::KeyUp;
    if (up && event->m_multiKeyChar)
        return false;
    if (event->m_osKeys.empty())
        return true;
    if (keyboard->deferOption(*event))
        return true;
    keyboard->followOption(*event);
    // Without a report of the desktop's keys nothing is re-read: "off" would
    // drop a Caps Lock that stays on there.
    auto rereadHardware = [&state] { state.syncToHardware(true); };
    for (KivOSKey* osKey : event->m_osKeys)
    {
        KivKeyboardState target;
        KivKeyCode code;
        if (osKey->affectedByNumLock())
            rereadHardware();
        KivKeyboardState saved = state;
        const bool capsLockFlag =
            settingOn(KivKeyMapper::m_autoCapsLockEnable) && (event->m_modifiers & KvlCSCom::KIV_CLNT_KBM_SHIFT) == 0;
        if (!osKey->getKeyCodeAndLevel(code, target, saved, capsLockFlag))
        {
            KB_ERROR("Can't execute key " + osKey->toString() + ", no keyCode found");
            return false;
        }
        if (osKey->m_isModifier)
        {
            const bool shifted = target.m_level == Shift && keyboard->shiftState(saved);
            if (state.applyToModifierMap(osKey, !up) && !up && event->m_multiKeyChar)
                state.applyToModifierMap(osKey, false);
            if (shifted)
                state.applyToModifierMap(s_shiftKey, false);
            if (target.m_level == CapsLock || target.m_level == ShiftCapsLock)
                rereadHardware();
            continue;
        }
        keyboard->adaptState(saved, target);
        if (up)
            osKey->execKeyUp(code, false);
        else
        {
            osKey->execKeyDown(code);
            if (event->m_multiKeyChar)
                osKey->execKeyUp(code, false);
        }
        keyboard->resetState(saved, target);
    }
    return true;
}

void ServerKeyboard::followOption(const KeyboardEvent& event)
{
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    const KivOSKey* first = event.m_osKeys.front();
    if (first->m_isModifier)
    {
        // The client's own Alt key, going down or up, settles what is held.
        if (mapper->isModifierKey(first, alt))
            m_optionLifted = false;
        return;
    }
    if (event.m_type != KeyboardEvent::KeyDown)
        return;
    if (event.m_optionCharacter)
    {
        // Left up until a key wants Alt again, so that a run of Option
        // characters does not tap Alt between them.
        if (m_kbState.kbdModKeyActive(alt) && m_kbState.releaseActiveModifierKeys(alt))
        {
            KB_DEBUG("Alt lifted for an Option character");
            m_optionLifted = true;
        }
        return;
    }
    if (m_optionLifted)
    {
        m_optionLifted = false;
        if ((event.m_modifiers & KvlCSCom::KIV_CLNT_KBM_ALT) != 0 && !m_kbState.kbdModKeyActive(alt))
            m_kbState.activateModifierKey(alt);
    }
}

bool ServerKeyboard::deferOption(const KeyboardEvent& event)
{
    KivOSKey* first = event.m_osKeys.front();
    const bool down = event.m_type == KeyboardEvent::KeyDown;
    if (first->m_isModifier && KivKeyMapper::getMapper()->isModifierKey(first, alt))
    {
        if (m_deferredOption == nullptr)
        {
            // Alt down at once would reach the desktop before every character
            // Option chooses, and many programs take a lone Alt tap as "open
            // the menu": a Mac's Option goes down only when a key wants Alt.
            if (!down || event.m_clientOS != "MacOS" || m_kbState.kbdModKeyActive(alt))
                return false;
            KB_DEBUG("Option held alone, Alt put off");
            m_deferredOption = first;
            m_deferredOptionUsed = false;
            return true;
        }
        if (down)
        {
            // The other Option key as well: both go down as they come.
            pressDeferredOption();
            return false;
        }
        // Released with nothing in between: a tap of its own.
        KivOSKey* option = m_deferredOption;
        m_deferredOption = nullptr;
        if (!m_deferredOptionUsed)
        {
            KB_DEBUG("Option tapped alone");
            m_kbState.applyToModifierMap(option, true);
            m_kbState.applyToModifierMap(option, false);
        }
        return true;
    }
    // Other modifiers wait for the key they go with.
    if (m_deferredOption == nullptr || !down || first->m_isModifier)
        return false;
    m_deferredOptionUsed = true;
    if (!event.m_optionCharacter && (event.m_modifiers & KvlCSCom::KIV_CLNT_KBM_ALT) != 0)
        pressDeferredOption();
    return false;
}

void ServerKeyboard::pressDeferredOption()
{
    KivOSKey* option = m_deferredOption;
    if (option == nullptr)
        return;
    m_deferredOption = nullptr;
    KB_DEBUG("Alt down for the Option held");
    m_kbState.applyToModifierMap(option, true);
}

void ServerKeyboard::beforeButtonDown()
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    pressDeferredOption();
}

bool ServerKeyboard::noteClientKey(const KeyboardEvent& event)
{
    if (event.m_type != KeyboardEvent::KeyDown)
    {
        m_clientKeysDown.erase(event.m_code);
        // Every key pressed since a Mac client's Caps Lock went down is up
        // again: its key-up, when it comes, is the next press.
        if (m_keysSinceMacCaps.erase(event.m_code) != 0 && m_keysSinceMacCaps.empty())
            m_macCapsPressOpen = false;
        return false;
    }
    if (m_clientKeysDown.count(event.m_code) != 0)
        return true;
    if (m_clientKeysDown.size() < kMaxKeysDown)
        m_clientKeysDown.insert(event.m_code);
    return false;
}

bool ServerKeyboard::macCapsLock(const KeyboardEvent& event)
{
    const bool down = event.m_type == KeyboardEvent::KeyDown;
    KivOSKey* key = event.m_osKeys.size() == 1 ? event.m_osKeys.front() : nullptr;
    if (event.m_clientOS != "MacOS" || key == nullptr ||
        KivKeyMapper::getMapper()->getModifierLatchIndex(key) != caps_lock)
    {
        // Their key-ups take them out again (noteClientKey).
        if (down && m_macCapsPressOpen && m_keysSinceMacCaps.size() < kMaxKeysDown)
            m_keysSinceMacCaps.insert(event.m_code);
        return false;
    }
    // Some Mac browsers send Caps Lock as a key-down alone when it locks and
    // a key-up alone when it unlocks, others a key-down and a key-up for each
    // press. A key-up right after its key-down ends that press, and so does
    // one while a key pressed after that key-down is still held (a roll-over:
    // Caps Lock let go while typing on); one after those keys went up is the
    // next press, the one that unlocks. Each press goes out whole, so that the
    // desktop's lock does not wait for a key-up that may never come.
    if (down || !m_macCapsPressOpen)
    {
        KB_DEBUG(std::string("Caps Lock pressed from a Mac client (") + (down ? "key down" : "key up") + ")");
        m_kbState.applyToModifierMap(key, true);
        m_kbState.applyToModifierMap(key, false);
    }
    m_macCapsPressOpen = down;
    m_keysSinceMacCaps.clear();
    return true;
}

bool ServerKeyboard::adaptState(KivKeyboardState& saved, KivKeyboardState& target)
{
    KivKeyboardState& state = getKeyboard()->m_kbState;
    bool changed = false;
    if (target.m_level != saved.m_level || (target.m_numLockRelevant && saved.m_numLockRelevant &&
                                            target.m_modLatches[num_lock] != saved.m_modLatches[num_lock]))
    {
        state.changeToState(target);
        changed = true;
    }
    if (target.m_numLockRelevant)
    {
        if (target.m_modLatches[num_lock] && !saved.m_modLatches[num_lock])
        {
            KB_TRACE("Requested numlock, activating it");
            state.activateModifierLatch(num_lock);
            changed = true;
        }
        else if (!target.m_modLatches[num_lock] && saved.m_modLatches[num_lock])
        {
            KB_TRACE("NumLock not allowed, deactivating it");
            state.releaseModifierLatch(num_lock);
            changed = true;
        }
    }
    return changed;
}

bool ServerKeyboard::resetState(KivKeyboardState& saved, KivKeyboardState& target)
{
    if (saved.m_level == target.m_level)
        return false;
    if (saved.m_level == CapsLock && target.m_level == Base && settingOn(KivKeyMapper::m_autoCapsLockDisable))
        return false;
    getKeyboard()->m_kbState.changeToState(saved);
    return true;
}

bool ServerKeyboard::shiftState(KivKeyboardState& saved)
{
    if (saved.m_level == Shift || saved.m_level == ShiftCapsLock)
        return false;
    if (s_shiftKey == nullptr)
        s_shiftKey = KivKeyMapper::getMapper()->getKeyByJSCode("ShiftLeft");
    if (s_shiftKey == nullptr)
        return false;
    getKeyboard()->m_kbState.applyToModifierMap(s_shiftKey, true);
    return true;
}

bool ServerKeyboard::unshiftState(KivKeyboardState& /*saved*/)
{
    getKeyboard()->m_kbState.applyToModifierMap(s_shiftKey, false);
    return true;
}

void ServerKeyboard::execClearModifiers()
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    m_optionLifted = false;
    // The client holds nothing any more. An Option put off was never posted:
    // its stored key-down has nothing to release.
    if (m_deferredOption != nullptr && m_prevKeyDownEvent != nullptr && !m_prevKeyDownEvent->m_osKeys.empty() &&
        m_prevKeyDownEvent->m_osKeys.front() == m_deferredOption)
    {
        delete m_prevKeyDownEvent;
        m_prevKeyDownEvent = nullptr;
    }
    m_deferredOption = nullptr;
    m_macCapsPressOpen = false;
    m_keysSinceMacCaps.clear();
    m_clientKeysDown.clear();
    if (KivOSKey::m_modKeyStateChanged)
    {
        KB_TRACE("Clear modifier state");
        m_kbState.kbdModKeysReset();
    }
    if (releaseAllKeys())
        KB_DEBUG("Released pending keys");
}

bool ServerKeyboard::releaseAllKeys()
{
    bool released = false;
    if (m_prevKeyDownEvent != nullptr)
    {
        m_prevKeyDownEvent->m_type = KeyboardEvent::KeyUp;
        KB_TRACE("Releasing previous keydown event: " + m_prevKeyDownEvent->toString());
        executeKeyEvent(m_prevKeyDownEvent);
        delete m_prevKeyDownEvent;
        m_prevKeyDownEvent = nullptr;
        released = true;
    }
    // A key whose key-down was replaced by a later one before its key-up is
    // still down: release every key the server holds, not only the last.
    for (KivOSKey* key : KivKeyMapper::getMapper()->pressedKeys())
    {
        KB_DEBUG("Releasing held key " + key->m_name);
        if (m_kbState.applyToModifierMap(key, false))
            continue;
        key->execKeyUp(KivKeyCode(), true);
        released = true;
    }
    return released;
}

void ServerKeyboard::execPrintScreen()
{
    KB_DEBUG("Executing keyboard event PrintScreen");
    KivOSKey::postKeyEvent(20, true, 0x120000);
    KivOSKey::postKeyEvent(20, false, std::nullopt);
}

void ServerKeyboard::execCtrlAltDel()
{
    KIV_DEBUG("Executing keyboard event Ctrl-Alt-Del");
    KivOSKey::postKeyEvent(59, true, 0);
    KivOSKey::postKeyEvent(58, true, 0x840000);
    KivOSKey::postKeyEvent(117, true, 0x8C0000);
    KivOSKey::postKeyEvent(117, false, std::nullopt);
    KivOSKey::postKeyEvent(58, false, std::nullopt);
    KivOSKey::postKeyEvent(59, false, std::nullopt);
}

ServerKeyboard::KeyboardEvent* ServerKeyboard::storeKeyDownEvent(KeyboardEvent*& event)
{
    delete m_prevKeyDownEvent;
    m_prevKeyDownEvent = event;
    event = nullptr;
    return m_prevKeyDownEvent;
}

ServerKeyboard::KeyboardEvent* ServerKeyboard::getPrevKeyDownEvent(const std::string& code)
{
    if (m_prevKeyDownEvent == nullptr || m_prevKeyDownEvent->m_code != code)
        return nullptr;
    KeyboardEvent* event = m_prevKeyDownEvent;
    m_prevKeyDownEvent = nullptr;
    return event;
}

} // namespace kiv
