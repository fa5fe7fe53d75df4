/*
 * Keeps an ordered list of OS key pointers and answers lookups by walking it from the front, so
 * the first matching key wins. The constructors start the list with one new key, and mergeKeys()
 * later folds in the keys of another container. Since merging can copy pointers, two containers
 * can hold the same key, and freeing one needs care.
 */
#include "KivKeyContainer.h"

#include "KivOSKey.h"

namespace kiv {

KivOSKey* KivKeyContainer::addNewKey(int osKeySymbol, std::string name)
{
    auto* key = new KivOSKey(osKeySymbol);
    key->m_name = std::move(name);
    m_osKeys.push_back(key);
    return key;
}

KivKeyContainer::KivKeyContainer(int osKeySymbol, int keyCode, KivModLevel level, std::string name)
{
    addNewKey(osKeySymbol, std::move(name))->addKeyCode(KivKeyCode(keyCode), level);
}

KivKeyContainer::KivKeyContainer(int osKeySymbol, int keyCode, int scanValue, KivModLevel level, std::string name)
{
    KivOSKey* key = addNewKey(osKeySymbol, std::move(name));
    key->setScanCode(keyCode, static_cast<unsigned>(scanValue));
    key->addKeyCode(KivKeyCode(keyCode), level);
}

KivKeyContainer::KivKeyContainer(int osKeySymbol, int keyCode, KivModLevel level, std::string name, int flags)
{
    // Only the low 16 bits of the flags survive: 0x10040 is stored as 0x0040.
    addNewKey(osKeySymbol, std::move(name))
        ->addKeyCode(KivKeyCode(keyCode, static_cast<unsigned short>(flags & 0xFFFF)), level);
}

KivKeyContainer::KivKeyContainer(int osKeySymbol, unsigned int value) : m_value(value)
{
    m_osKeys.push_back(new KivOSKey(osKeySymbol));
}

void KivKeyContainer::mergeKeys(const KivKeyContainer* other)
{
    for (KivOSKey* key : other->m_osKeys)
    {
        // A key with a known name is merged into ours and stays with other; an unknown one is
        // added by pointer and is then in both lists. Whoever frees other must tell the two apart.
        KivOSKey* ours = lookupByOSKeyName(key->m_name);
        if (ours != nullptr)
            ours->mergeKeys(key);
        else
            m_osKeys.push_back(key);
    }
}

KivOSKey* KivKeyContainer::lookupByOSKeyName(const std::string& name) const
{
    for (KivOSKey* key : m_osKeys)
        if (key->m_name == name)
            return key;
    return nullptr;
}

KivOSKey* KivKeyContainer::lookupByOSKeyCode(const KivKeyCode& code) const
{
    for (KivOSKey* key : m_osKeys)
        if (key->hasKeyCode(code))
            return key;
    return nullptr;
}

KivOSKey* KivKeyContainer::lookupByOSKeySymbol(int osKeySymbol) const
{
    for (KivOSKey* key : m_osKeys)
        if (key->m_osKeySymbol == osKeySymbol)
            return key;
    return nullptr;
}

KivOSKey* KivKeyContainer::getOSKeyByKbState(const KivKeyboardState& state) const
{
    KivKeyCode scratch;
    for (KivOSKey* key : m_osKeys)
        if (key->getKeyCode(scratch, state))
            return key;
    return nullptr;
}

KivKeyCode KivKeyContainer::getKeyCode(KivModLevel level) const
{
    // Only the level is set on a default state. With no match the result is the empty code 65535
    // without flags.
    KivKeyboardState state;
    state.m_level = level;
    KivKeyCode code;
    for (KivOSKey* key : m_osKeys)
        if (key->getKeyCode(code, state))
            return code;
    return KivKeyCode();
}

bool KivKeyContainer::getKeyCodeAndLevel(KivKeyCode& code, KivKeyboardState& outState,
                                         const KivKeyboardState& wanted) const
{
    // A definite level is first tried as an exact state, which is then copied to outState; All
    // skips this pass.
    if (wanted.m_level != All)
        for (KivOSKey* key : m_osKeys)
            if (key->getKeyCode(code, wanted))
            {
                outState = wanted;
                return true;
            }
    KivKeyCode scratch;
    for (KivOSKey* key : m_osKeys)
        if (key->getKeyCodeAndLevel(scratch, outState, wanted, false))
            return true;
    return false;
}

bool KivKeyContainer::hasKeyCode(const KivKeyCode& code) const
{
    for (KivOSKey* key : m_osKeys)
        if (key->hasKeyCode(code))
            return true;
    return false;
}

bool KivKeyContainer::isMapped() const
{
    for (KivOSKey* key : m_osKeys)
        if (key->isMapped())
            return true;
    return false;
}

KivOSKey* KivKeyContainer::getKeyByIndex(int index) const
{
    if (index < 0)
        return nullptr;
    // Index 2 counts down 2, 1, 0 and hits the third key; an index past the end gives null.
    for (KivOSKey* key : m_osKeys)
        if (index-- == 0)
            return key;
    return nullptr;
}

void KivKeyContainer::replaceKey(KivOSKey* oldKey, KivOSKey* newKey)
{
    for (auto it = m_osKeys.begin(); it != m_osKeys.end(); ++it)
        if (*it == oldKey)
        {
            // The new key goes to the end, so lookups now reach it last. Erasing invalidates the
            // iterator, hence the return. The old key is freed, so no other holder may keep it; if
            // it is not listed, nothing happens and newKey stays with the caller.
            m_osKeys.erase(it);
            m_osKeys.push_back(newKey);
            delete oldKey;
            return;
        }
}

void KivKeyContainer::mapToKeyboard(bool flag)
{
    for (KivOSKey* key : m_osKeys)
        key->mapToKeyboard(flag);
}

void KivKeyContainer::initializeKeyName()
{
    for (KivOSKey* key : m_osKeys)
        key->initializeKeyName();
}

std::string KivKeyContainer::toString(KivModLevel level, int indent) const
{
    std::string text;
    bool first = true;
    KivKeyCode scratch;
    for (KivOSKey* key : m_osKeys)
    {
        // Any level but All leaves out keys without a key code.
        if (level != All && !key->getAnyKeyCode(scratch))
            continue;
        if (!first)
            text += "\n" + getIndentString(indent);
        text += key->toString();
        first = false;
    }
    return text;
}

std::string KivKeyContainer::keyCodesToString() const
{
    std::string text;
    for (KivOSKey* key : m_osKeys)
        text += (text.empty() ? "" : " ") + key->keyCodesToString();
    return text;
}

std::string getIndentString(int n)
{
    // A negative count cast to size_t would become a huge length.
    return n <= 0 ? std::string() : std::string(static_cast<size_t>(n), ' ');
}

} // namespace kiv
