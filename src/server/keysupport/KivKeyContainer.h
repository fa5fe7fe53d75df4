#pragma once
// The ordered list of OS keys that one entry of the key mapper's maps types.

#include "KivKeyCode.h"
#include "KivKeyboardState.h"

#include <list>
#include <string>

namespace kiv {

class KivOSKey;

/// Base of the key mapper's map entries. Built while the mapper builds its
/// maps, read afterwards under KivKeyMapper::m_keyMapperMutex. Its OS keys
/// may be shared with other containers and are never freed by it, except by
/// replaceKey.
class KivKeyContainer
{
public:
    KivKeyContainer(int osKeySymbol, int keyCode, KivModLevel level, std::string name);
    KivKeyContainer(int osKeySymbol, int keyCode, int scanValue, KivModLevel level, std::string name);
    KivKeyContainer(int osKeySymbol, int keyCode, KivModLevel level, std::string name, int flags);
    KivKeyContainer(int osKeySymbol, unsigned int value);

    void mergeKeys(const KivKeyContainer* other);
    KivOSKey* lookupByOSKeyName(const std::string& name) const;
    KivOSKey* lookupByOSKeyCode(const KivKeyCode& code) const;
    KivOSKey* lookupByOSKeySymbol(int osKeySymbol) const;
    KivOSKey* getOSKeyByKbState(const KivKeyboardState& state) const;
    KivKeyCode getKeyCode(KivModLevel level) const;
    bool getKeyCodeAndLevel(KivKeyCode& code, KivKeyboardState& outState, const KivKeyboardState& wanted) const;
    bool hasKeyCode(const KivKeyCode& code) const;
    bool isMapped() const;
    KivOSKey* getKeyByIndex(int index) const;
    void replaceKey(KivOSKey* oldKey, KivOSKey* newKey);
    void mapToKeyboard(bool flag);
    void initializeKeyName();
    std::string toString(KivModLevel level, int indent) const;
    std::string keyCodesToString() const;

    std::list<KivOSKey*> m_osKeys;
    unsigned int m_value = 0;

private:
    KivOSKey* addNewKey(int osKeySymbol, std::string name);
};

std::string getIndentString(int n);

} // namespace kiv
