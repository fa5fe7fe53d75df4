#pragma once
// The process-wide key mapper: which Mac keys type what a browser client
// sends. It holds the modifier map, the key map of the fixed key table, the
// character, dead-key and composite maps of the current layout, the layout
// texts, the keyboard settings and the keyboard's one lock.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "KivKeySymbols.h"
#include "KivModifierMap.h"
#include "KivMutex.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kiv {

class KeyboardLayout;
class KivUserKeyMapEntry;

/// Created once by getMapper() and never destroyed. The maps are built on
/// creation (and again by changeLayout) and read under m_keyMapperMutex; the
/// layout texts have a lock of their own, because the housekeeping worker
/// compares them outside that mutex.
class KivKeyMapper : public KivModifierMap
{
public:
    enum KivLookUpStatus : int
    {
        Found = 0,
        NotFound = 1,
        NotMapped = 2,
        NotSupported = 3,
        Error = 4,
    };

    using KeyMap = std::map<KivJSCode, KivKeySymbol*, cmpKivJSCode>;
    using CharMap = std::map<KivCharCode, KivCharSymbol*, cmpKivSymbolCode>;
    using DeadKeyMap = std::map<KivDeadKeyCode, KivDeadKeySymbol*, cmpKivSymbolCode>;
    using CompositeMap = std::map<KivCharCode, KivCompositeCharSymbol*, cmpKivSymbolCode>;

    /// The keyboard's lock (recursive).
    static KivMutex m_keyMapperMutex;
    static ConfigStringValue m_logLevel;
    static ConfigBoolValue m_autoCapsLockEnable;
    static ConfigBoolValue m_autoCapsLockDisable;
    static ConfigIntValue m_defaultLayout;

    /// The one key mapper, created (with its maps) on first use.
    static KivKeyMapper* getMapper();
    /// The modifier map part.
    KivModifierMap& modifierMap() { return *this; }

    // Construction steps.
    void initMap();
    void initKeyMap();
    void initCharMap();
    void initDeadKeyMap() {}
    void createKeyBindings() {}
    void initCompositeKeyMap();
    void cleanInternalMaps();
    void loadUserKeyMappings();
    void loadUserKeyMapping(const KivUserKeyMapEntry& mapping);
    void logAllMappings();
    void logLayout();

    void addToKeyMap(const KivJSCode& code, KivKeySymbol* entry);
    void addToCharMap(const KivCharCode& code, KivCharSymbol* entry);
    void addToDeadKeyMap(const KivDeadKeyCode& code, KivDeadKeySymbol* entry);
    void addToCompositeKeyMap(const KivCharCode& code, KivCompositeCharSymbol* entry);

    // Lookups.
    KivOSKey* getKeyByKeySymbol(int symbol) const;
    KivOSKey* getCharByKeySymbol(int symbol) const;
    KivOSKey* getDeadKeyByKeySymbol(int symbol) const;
    KivOSKey* getKeyByKeyCode(int keyCode) const;
    KivOSKey* getCharByKeyCode(int keyCode) const;
    KivOSKey* getDeadKeyByKeyCode(int keyCode, int) const;
    KivDeadKeySymbol* getDeadKeySymbolByKeyCode(int keyCode, int) const;
    KivCharSymbol* getCharSymbolByKeyCode(int keyCode, int index) const;
    KivCharSymbol* getCharSymbolByCharCode(const KivCharCode& code) const;
    KivOSKey* getKeyByKeyName(const std::string& name, int index) const;
    KivOSKey* getDeadKeyByKeyName(const std::string& name) const;
    KivOSKey* getKeyByJSCode(const std::string& code) const;
    KivOSKey* getCharByKeyName(const std::string& name) const;
    KivCharSymbol* getCharSymByKeyName(const std::string& name) const;
    /// Every OS key of the maps that is held down, each once.
    std::list<KivOSKey*> pressedKeys() const;
    bool setKeyFlags(const std::string& code, unsigned int flags);
    bool mergeScanCode(const std::string& sourceName, const std::string& targetName);

    // Conversions of a browser key event.
    bool convertJSCodeToKeyList(const std::string& key, const std::string& code, std::list<KivOSKey*>& keys,
                                KivLookUpStatus& status);
    bool convertJSKeyCodeToCharList(const std::string& key, unsigned int utf16, const std::string& code,
                                    std::list<KivOSKey*>& keys, KivLookUpStatus& status);
    bool defaultJSKeyCodeToKey(const std::string& code, std::list<KivOSKey*>& keys, KivLookUpStatus& status);
    /// Whether the layout's character or composite map types the character.
    bool layoutTypes(unsigned utf16) const;
    /// The one UTF-16 unit of a key value of exactly one character (UTF-8), or 0.
    static unsigned oneCharacter(const std::string& key);

    // Layout.
    /// "<name>, <layout>(<variant>)", or "<layout>(<variant>)" without a name.
    std::string layoutName();
    /// The layout text alone, as the clients are told it.
    std::string layout();
    /// Asks for the layout and stores its texts; true.
    bool setLayoutName();
    /// Reads the layout again; true (once) when a text changed.
    bool layoutChanged();
    /// Builds the character, dead-key and composite maps again from the
    /// layout now in use, under the key-mapper mutex; true.
    static bool changeLayout();
    bool testComposition(KivDeadKeySymbol* deadKey, KivModLevel deadLevel, KivCharSymbol* base, KivModLevel baseLevel);
    static unsigned getModeFlags(KivModLevel level);
    static bool createNameString(std::string& out, const std::string& layout, std::string variant);
    static bool parseNameString(const std::string& text, std::string& layout, std::string& variant);

    // Debug commands.
    static bool executeCommands(std::list<std::string>& commands);
    static bool executeCommand(const std::string& command);
    static std::string commandOptions();
    void logKeyMapping(int selector, KivModLevel level);
    void logCharMapping(int selector, KivModLevel level);
    void logDeadKeyMapping(int selector, KivModLevel level);
    void logCompositeKeyMapping(int selector);
    void logUserSymbolMapping();
    void logServerSymbolMapping();

    const KeyMap& keyMap() const { return m_keyMap; }
    const CharMap& charMap() const { return m_charMap; }
    const DeadKeyMap& deadKeyMap() const { return m_deadKeyMap; }
    const CompositeMap& compositeKeyMap() const { return m_compositeKeyMap; }
    const std::map<std::string, std::string>& userCodeMap() const { return m_userCodeMap; }
    std::string m_mapperName{"KeyMapper"};

private:
    void storeLayoutName(const std::string& name, const std::string& layout, const std::string& variant);
    KivKeyMapper();
    void clearLayoutMaps();
    std::string keyText(const std::string& key, const std::string& code) const;

    static std::atomic<KivKeyMapper*> m_instance;

    KeyMap m_keyMap;
    CharMap m_charMap;
    DeadKeyMap m_deadKeyMap;
    CompositeMap m_compositeKeyMap;
    std::map<std::string, std::string> m_userCodeMap;
    std::unique_ptr<KeyboardLayout> m_layoutSource;
    /// OS keys of layout maps that were replaced: kept, because a stored key
    /// event may still point to them.
    std::list<KivOSKey*> m_retiredKeys;
    bool m_mappingsLogged = false;

    /// Done once the layout texts were first stored: the first layoutName()
    /// asks for them only when getMapper() did not store them yet.
    std::once_flag m_layoutKnown;
    std::mutex m_layoutMutex;
    std::string m_layout;
    std::string m_layoutVariant;
    std::string m_layoutName;
};

/// The text after the last "." of an input source identifier (the whole text
/// without one); an empty text logs "No valid language string found".
std::string parseMacOSLanguageString(const std::string& text);

/// Whether a Japanese input method is selected; false when no answer could
/// be reached (answer then untouched).
bool isJapaneseKeyboardLayout(bool& answer, bool verbose);

/// Fills name, layout and variant from the current input source; true.
bool setLayoutNameWork(std::string& name, std::string& layout, std::string& variant, bool verbose);

} // namespace kiv
