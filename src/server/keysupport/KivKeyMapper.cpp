/*
 * Builds the maps from browser codes and characters to OS keys and answers lookups in them.
 * getMapper() creates the one mapper, then fills the maps, checks the keys, loads modifiers and
 * user mappings and sees that the layout texts are stored. The methods that add entries take
 * ownership of them and keep one per code, merging or dropping repeats. The maps are shared under
 * m_keyMapperMutex and the texts under m_layoutMutex. Lookups return pointers that still belong to
 * the maps.
 */
#include "KivKeyMapper.h"

#include "KeyboardLayout.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivKeyboardLog.h"
#include "KivOSKey.h"
#include "KivUserKeyMapEntry.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace kiv {

KivMutex KivKeyMapper::m_keyMapperMutex;
std::atomic<KivKeyMapper*> KivKeyMapper::m_instance{nullptr};

// A level name the logger does not know is refused, so a bad value cannot
// stop the keyboard from being built.
ConfigStringValue KivKeyMapper::m_logLevel("Server.Keyboard.LogLevel", "warning",
                                           {"none", "fatal", "critical", "error", "warning", "notice", "information",
                                            "debug", "trace"},
                                           2, KIV_COMP_KB);
ConfigBoolValue KivKeyMapper::m_autoCapsLockEnable("Server.Keyboard.AutoCapsLockOn", false, 1, KIV_COMP_KB);
ConfigBoolValue KivKeyMapper::m_autoCapsLockDisable("Server.Keyboard.AutoCapsLockOff", true, 1, KIV_COMP_KB);
ConfigIntValue KivKeyMapper::m_defaultLayout("Server.Keyboard.DefaultLayout", -1, -1, 32, 6, KIV_COMP_KB);

namespace {

/// Merges a repeated entry into the one kept and frees the repeated entry
/// with the OS keys whose codes were taken over (nothing refers to them).
template <typename Container>
void mergeAndFree(Container* kept, Container* repeated)
{
    // After the merge a repeated key is either in the kept list by pointer or has only given its
    // codes. The search tells the two apart: deleting a key of the first kind would leave kept
    // with a dangling pointer. The container frees no keys itself, so this must be done before it
    // is deleted.
    kept->mergeKeys(repeated);
    for (KivOSKey* key : repeated->m_osKeys)
        if (std::find(kept->m_osKeys.begin(), kept->m_osKeys.end(), key) == kept->m_osKeys.end())
            delete key;
    delete repeated;
}

template <typename Entry>
void registerSetting(Entry& entry, bool restart)
{
    // The settings are static, so a second call leaves here and the restart value of the first
    // call stays.
    if (entry.m_registered.load())
        return;
    entry.get();
    KivBaseConfig::registerConfigEntry(&entry);
    entry.m_registered = true;
    entry.m_writeLevel = 2;
    entry.m_needsRestart = restart;
    entry.m_needsNewSession = false;
    entry.m_changeCallback = nullptr;
}

} // namespace

KivKeyMapper::KivKeyMapper() : m_layoutSource(KeyboardLayout::create())
{
    // The log level is registered first and stands for all four settings, which are registered
    // together.
    if (!m_logLevel.m_registered.load())
    {
        registerSetting(m_logLevel, true);
        registerSetting(m_autoCapsLockEnable, false);
        registerSetting(m_autoCapsLockDisable, false);
        registerSetting(m_defaultLayout, true);
    }
    attachKbLoggerChannel();
    const std::string level = m_logLevel.get();
    // An exception that left the constructor would keep getMapper() from publishing a mapper, and
    // with the same setting the next call would fail too.
    try
    {
        setLogLevel(kbLogger(), level);
    }
    catch (const Poco::Exception&)
    {
        KivLogger::warning("Keyboard log level '" + level + "' unknown, keeping warning");
        setLogLevel(kbLogger(), "warning");
    }
    if (level != m_logLevel.defaultValueStr())
        KivLogger::information("Set keyboard loglevel to " + level);
}

KivKeyMapper* KivKeyMapper::getMapper()
{
    // The acquire pairs with the release store below, so the constructor's writes are visible. The
    // maps may still be under construction in another thread; reading them needs the mutex.
    KivKeyMapper* mapper = m_instance.load(std::memory_order_acquire);
    if (mapper != nullptr)
        return mapper;
    // Asking for the layout may start a program: done before the lock.
    std::string name, layoutText, variant;
    setLayoutNameWork(name, layoutText, variant, true);
    KivScopedLock lock(&m_keyMapperMutex);
    // Another thread may have created the mapper while this one waited for the lock. Without the
    // second look there would be two; here the layout texts just read are dropped.
    mapper = m_instance.load(std::memory_order_acquire);
    if (mapper != nullptr)
        return mapper;
    // Published before the maps are built: the modifier map's loader asks
    // getMapper() for the keys.
    mapper = new KivKeyMapper();
    m_instance.store(mapper, std::memory_order_release);
    // The order matters: the clean-up walks the maps that initMap() fills, and the modifier loader
    // looks up keys in them.
    mapper->initMap();
    mapper->cleanInternalMaps();
    if (mapper->loadOSModifier())
        mapper->postProcessModifierKeys();
    mapper->loadUserKeyMappings();
    mapper->logAllMappings();
    // Stores the texts read before the lock, unless a layoutName() call has already done the
    // once-only step; then they are dropped.
    std::call_once(mapper->m_layoutKnown, [&] { mapper->storeLayoutName(name, layoutText, variant); });
    KB_INFO(mapper->m_mapperName + ": Active mapper layout: " + mapper->layoutName());
    return mapper;
}

void KivKeyMapper::initMap()
{
    KB_DEBUG(m_mapperName + ": Initializing");
    initKeyMap();
    initCharMap();
    initDeadKeyMap();
    createKeyBindings();
    // Comes after the character map because addToCompositeKeyMap() refuses a character that can be
    // typed directly, which it can tell only from a filled m_charMap.
    initCompositeKeyMap();
    KB_DEBUG(m_mapperName + ": Initialized");
}

void KivKeyMapper::cleanInternalMaps()
{
    KB_TRACE("KivKeyMapper: Initial clean-up started");
    // Runs on merged entries, so a key is checked with the codes it took over from repeats.
    for (auto& entry : m_keyMap)
        for (KivOSKey* key : entry.second->m_osKeys)
            key->checkAllowedAllLevel();
    for (auto& entry : m_charMap)
        for (KivOSKey* key : entry.second->m_osKeys)
            key->checkAllowedAllLevel();
    KB_TRACE("KivKeyMapper: Initial clean-up done");
}

void KivKeyMapper::loadUserKeyMappings()
{
    if (!KivUserKeyMapEntry::loadConfigFile())
        return;
    // OS defaults go in first, so a user mapping for the same code replaces the default. When the
    // configuration file is not loaded, neither list is applied.
    for (const KivUserKeyMapEntry& mapping : KivUserKeyMapEntry::m_defaultOSKeyMapping)
    {
        KivLogger::information("Mapping '" + mapping.m_code + "' => '" + mapping.m_localCode + "' (os)");
        loadUserKeyMapping(mapping);
    }
    for (const KivUserKeyMapEntry& mapping : KivUserKeyMapEntry::m_userKeyMapping)
    {
        KivLogger::notice("Mapping '" + mapping.m_code + "' => '" + mapping.m_localCode + "' (user)");
        loadUserKeyMapping(mapping);
    }
}

void KivKeyMapper::loadUserKeyMapping(const KivUserKeyMapEntry& mapping)
{
    // The last mapping of a code wins: "KeyA" to "KeyB" and then "KeyA" to "KeyC" leaves "KeyC".
    // The erase comes after the message, which still reads the old target through the iterator.
    auto it = m_userCodeMap.find(mapping.m_code);
    if (it != m_userCodeMap.end())
    {
        KivLogger::information("Changing of '" + mapping.m_code + "' from  '" + it->second + "' to '" +
                               mapping.m_localCode + "' ");
        m_userCodeMap.erase(it);
    }
    m_userCodeMap[mapping.m_code] = mapping.m_localCode;
}

void KivKeyMapper::logAllMappings()
{
    if (m_mappingsLogged)
        return;
    KB_TRACE(m_mapperName + ": '" + layoutName() + "'");
    logKeyMapping(0, All);
    logCharMapping(0, All);
    logDeadKeyMapping(0, All);
    logModifier(false);
    m_mappingsLogged = true;
}

void KivKeyMapper::logLayout()
{
    KB_DEBUG(m_mapperName + ": Layout " + layoutName());
}

void KivKeyMapper::addToKeyMap(const KivJSCode& code, KivKeySymbol* entry)
{
    auto it = m_keyMap.find(code);
    if (it == m_keyMap.end())
    {
        m_keyMap.emplace(code, entry);
        return;
    }
    // Both entries are logged before the merge, since it changes the old one and deletes the new
    // one. The caller must not use entry after a repeated code.
    KB_TRACE(m_mapperName + ": Key symbol mapped before " + entry->nameToString() + ":");
    KB_TRACE(m_mapperName + ":   Old " + it->second->toString());
    KB_TRACE(m_mapperName + ":   New " + entry->toString());
    mergeAndFree(it->second, entry);
}

void KivKeyMapper::addToCharMap(const KivCharCode& code, KivCharSymbol* entry)
{
    auto it = m_charMap.find(code);
    if (it == m_charMap.end())
    {
        m_charMap.emplace(code, entry);
        return;
    }
    KB_TRACE(m_mapperName + ": Character mapped '" + code.toString() + "'' before:");
    KB_TRACE(m_mapperName + ":   Old " + it->second->toString(All));
    KB_TRACE(m_mapperName + ":   New " + entry->toString(All));
    mergeAndFree(it->second, entry);
}

void KivKeyMapper::addToDeadKeyMap(const KivDeadKeyCode& code, KivDeadKeySymbol* entry)
{
    auto it = m_deadKeyMap.find(code);
    if (it == m_deadKeyMap.end())
    {
        m_deadKeyMap.emplace(code, entry);
        return;
    }
    KB_TRACE(m_mapperName + ": Dead key mapped before " + entry->toString() + ", have " + it->second->toString());
    mergeAndFree(it->second, entry);
}

void KivKeyMapper::addToCompositeKeyMap(const KivCharCode& code, KivCompositeCharSymbol* entry)
{
    // A direct key beats a composition, and the first composition beats later ones. A refused
    // entry is destroyed here, so the caller may not use it afterwards.
    auto direct = m_charMap.find(code);
    if (direct != m_charMap.end())
    {
        KB_TRACE(m_mapperName + ": Composite character mapped directly before " + direct->second->toString(All));
        KivCompositeCharSymbol::destroy(entry);
        return;
    }
    auto it = m_compositeKeyMap.find(code);
    if (it != m_compositeKeyMap.end())
    {
        KB_TRACE(m_mapperName + ": Composite character mapped before " + it->second->toString());
        KivCompositeCharSymbol::destroy(entry);
        return;
    }
    m_compositeKeyMap.emplace(code, entry);
}

namespace {

template <typename Map>
KivOSKey* firstBySymbol(const Map& map, int symbol)
{
    // The walk follows the map's sort order, not the order of insertion, so that order decides
    // which entry wins when several contain the symbol.
    for (const auto& entry : map)
        if (KivOSKey* key = entry.second->lookupByOSKeySymbol(symbol))
            return key;
    return nullptr;
}

template <typename Map>
KivOSKey* firstByCode(const Map& map, int keyCode)
{
    for (const auto& entry : map)
        if (KivOSKey* key = entry.second->lookupByOSKeyCode(KivKeyCode(keyCode)))
            return key;
    return nullptr;
}

} // namespace

KivOSKey* KivKeyMapper::getKeyByKeySymbol(int symbol) const
{
    return firstBySymbol(m_keyMap, symbol);
}
KivOSKey* KivKeyMapper::getCharByKeySymbol(int symbol) const
{
    return firstBySymbol(m_charMap, symbol);
}
KivOSKey* KivKeyMapper::getDeadKeyByKeySymbol(int symbol) const
{
    return firstBySymbol(m_deadKeyMap, symbol);
}
KivOSKey* KivKeyMapper::getKeyByKeyCode(int keyCode) const
{
    return firstByCode(m_keyMap, keyCode);
}
KivOSKey* KivKeyMapper::getCharByKeyCode(int keyCode) const
{
    return firstByCode(m_charMap, keyCode);
}
KivOSKey* KivKeyMapper::getDeadKeyByKeyCode(int keyCode, int) const
{
    return firstByCode(m_deadKeyMap, keyCode);
}

KivDeadKeySymbol* KivKeyMapper::getDeadKeySymbolByKeyCode(int keyCode, int) const
{
    for (const auto& entry : m_deadKeyMap)
        if (entry.second->lookupByOSKeyCode(KivKeyCode(keyCode)) != nullptr)
            return entry.second;
    return nullptr;
}

KivCharSymbol* KivKeyMapper::getCharSymbolByKeyCode(int keyCode, int index) const
{
    // The index drops only on a match, because && stops before it otherwise: with index 1 the
    // first matching entry lowers it to 0 and the second is returned. A negative index finds
    // nothing.
    for (const auto& entry : m_charMap)
        if (entry.second->lookupByOSKeyCode(KivKeyCode(keyCode)) != nullptr && index-- == 0)
            return entry.second;
    return nullptr;
}

KivCharSymbol* KivKeyMapper::getCharSymbolByCharCode(const KivCharCode& code) const
{
    auto it = m_charMap.find(code);
    return it == m_charMap.end() ? nullptr : it->second;
}

KivOSKey* KivKeyMapper::getKeyByKeyName(const std::string& name, int index) const
{
    // Counts entries that hold the name, not keys: an entry adds at most one, its first key so
    // named.
    for (const auto& entry : m_keyMap)
        if (KivOSKey* key = entry.second->lookupByOSKeyName(name))
            if (index-- == 0)
                return key;
    return nullptr;
}

KivOSKey* KivKeyMapper::getDeadKeyByKeyName(const std::string& name) const
{
    for (const auto& entry : m_deadKeyMap)
        if (KivOSKey* key = entry.second->lookupByOSKeyName(name))
            return key;
    return nullptr;
}

KivOSKey* KivKeyMapper::getKeyByJSCode(const std::string& code) const
{
    auto it = m_keyMap.find(KivJSCode(code));
    if (it == m_keyMap.end() || it->second->m_osKeys.empty())
        return nullptr;
    // A mapped key is preferred. The fallback may be an unmapped key, so callers that need a
    // mapped one must ask isMapped() themselves, as setKeyFlags() does.
    for (KivOSKey* key : it->second->m_osKeys)
        if (key->isMapped())
            return key;
    return it->second->m_osKeys.front();
}

KivOSKey* KivKeyMapper::getCharByKeyName(const std::string& name) const
{
    // Only the first key of an entry is compared, unlike in getDeadKeyByKeyName(), which searches
    // the whole list. The test for an empty list guards front().
    for (const auto& entry : m_charMap)
        if (!entry.second->m_osKeys.empty() && entry.second->m_osKeys.front()->m_name == name)
            return entry.second->m_osKeys.front();
    return nullptr;
}

KivCharSymbol* KivKeyMapper::getCharSymByKeyName(const std::string& name) const
{
    for (const auto& entry : m_charMap)
        if (!entry.second->m_osKeys.empty() && entry.second->m_osKeys.front()->m_name == name)
            return entry.second;
    return nullptr;
}

std::list<KivOSKey*> KivKeyMapper::pressedKeys() const
{
    std::list<KivOSKey*> keys;
    // One OS key can be in several entries, so a pressed key is searched for in the result before
    // it is added.
    auto collect = [&keys](const KivKeyContainer* container) {
        for (KivOSKey* key : container->m_osKeys)
            if (key->m_isPressed && std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
    };
    for (const auto& entry : m_keyMap)
        collect(entry.second);
    for (const auto& entry : m_charMap)
        collect(entry.second);
    for (const auto& entry : m_deadKeyMap)
        collect(entry.second);
    return keys;
}

bool KivKeyMapper::setKeyFlags(const std::string& code, unsigned int flags)
{
    KivOSKey* key = getKeyByJSCode(code);
    if (key == nullptr)
    {
        KB_ERROR(m_mapperName + ": Can't find key '" + code + "'");
        return false;
    }
    if (!key->isMapped())
    {
        KB_DEBUG(m_mapperName + ": No usable scan code found, key " + key->toString());
        return false;
    }
    key->setFlags(-1, flags);
    KB_TRACE("Updated flags to " + key->toString());
    return true;
}

bool KivKeyMapper::mergeScanCode(const std::string& sourceName, const std::string& targetName)
{
    KivOSKey* source = getKeyByKeyName(sourceName, 0);
    if (source == nullptr)
    {
        KB_ERROR(m_mapperName + ": Can find key '" + sourceName + "'");
        return false;
    }
    if (!source->isMapped())
    {
        KB_DEBUG(m_mapperName + ": No usable scan code found, key " + source->toString());
        return false;
    }
    KivKeyCode code;
    if (!source->getAnyKeyCode(code))
    {
        KB_DEBUG(m_mapperName + ": No usable keycode found, key " + source->toString());
        return false;
    }
    // 65535 stays when no scan code is found. A code of 49 takes the scan code stored under 49,
    // while a negative code takes the first one stored. With no scan codes begin() equals end(),
    // which the check below catches.
    unsigned scan = 65535;
    auto it = code.m_keyCode < 0 ? source->m_scanCodes.begin() : source->m_scanCodes.find(code.m_keyCode);
    if (it != source->m_scanCodes.end())
        scan = it->second;
    KivOSKey* target = getKeyByKeyName(targetName, 0);
    if (target == nullptr)
    {
        KB_ERROR(m_mapperName + ": Can find target key '" + targetName + "'");
        return false;
    }
    target->setScanCode(-1, scan);
    KB_TRACE("Setting scan code to " + std::to_string(scan) + " " + target->toString());
    return true;
}

std::string KivKeyMapper::layoutName()
{
    // Must come before the lock: setLayoutName() takes m_layoutMutex itself through
    // storeLayoutName(), and a std::mutex locked twice by one thread can deadlock.
    std::call_once(m_layoutKnown, [this] { setLayoutName(); });
    std::lock_guard<std::mutex> lock(m_layoutMutex);
    if (!m_layoutName.empty())
        return m_layoutName + ", " + m_layout + "(" + m_layoutVariant + ")";
    return m_layout + "(" + m_layoutVariant + ")";
}

std::string KivKeyMapper::layout()
{
    std::lock_guard<std::mutex> lock(m_layoutMutex);
    return m_layout;
}

bool KivKeyMapper::setLayoutName()
{
    std::string name, layoutText, variant;
    setLayoutNameWork(name, layoutText, variant, true);
    storeLayoutName(name, layoutText, variant);
    return true;
}

void KivKeyMapper::storeLayoutName(const std::string& name, const std::string& layout, const std::string& variant)
{
    // The three texts change under one lock, so a reader holding it does not see a new name with
    // an old variant.
    std::lock_guard<std::mutex> lock(m_layoutMutex);
    m_layoutName = name;
    m_layout = layout;
    m_layoutVariant = variant;
}

bool KivKeyMapper::layoutChanged()
{
    // The layout is read outside any lock; only the comparison and the store
    // hold the texts' lock.
    std::string name, layoutText, variant;
    setLayoutNameWork(name, layoutText, variant, false);
    std::string oldName;
    {
        // Comparing and storing in one locked step lets only one of several concurrent callers
        // report a given change. The old name is saved for the message, which is written after the
        // lock is gone.
        std::lock_guard<std::mutex> lock(m_layoutMutex);
        if (name == m_layoutName && layoutText == m_layout && variant == m_layoutVariant)
            return false;
        oldName = m_layoutName;
        m_layoutName = name;
        m_layout = layoutText;
        m_layoutVariant = variant;
    }
    KivLogger::information("KeyboardLayout changed: " + oldName + " => " + name);
    return true;
}

bool KivKeyMapper::createNameString(std::string& out, const std::string& layout, std::string variant)
{
    // An empty variant becomes "basic": "US" gives "US(basic)".
    if (variant.empty())
        variant = "basic";
    out = layout + "(" + variant + ")";
    return true;
}

std::string KivKeyMapper::keyText(const std::string& key, const std::string& code) const
{
    // Equal or missing codes are not repeated: "Enter" with "Enter" gives "Enter", "a" with "KeyA"
    // gives "a/KeyA".
    return key == code || code.empty() ? key : key + "/" + code;
}

} // namespace kiv
