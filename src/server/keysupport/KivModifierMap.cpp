/*
 * Connects modifiers and latches with the OS keys that produce them, and keeps the last report of
 * the desktop's modifiers. loadOSModifier builds a null-terminated key list per modifier from the
 * mapper's keys; postProcessModifierKeys then marks the listed keys, so it has to run afterwards.
 * The lookups serve KivKeyboardState, which gets from them the keys to press. The report is shared
 * by all maps and is refreshed only by readHardwareState.
 */
#include "KivModifierMap.h"

#include "EventPoster.h"
#include "KivKeyMapper.h"
#include "KivKeyboardLog.h"
#include "KivOSKey.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv {

KivModifierMap::~KivModifierMap()
{
    // Lists may be shared between modifiers: each is freed once.
    for (int i = 0; i < kModifierKeyCount; ++i)
    {
        // Compares with the earlier slots only: if slots 1 and 3 share a list, it is freed at 1
        // and skipped at 3. The keys themselves are not freed.
        bool shared = false;
        for (int j = 0; j < i; ++j)
            shared = shared || m_modKeyLists[j] == m_modKeyLists[i];
        if (!shared)
            std::free(m_modKeyLists[i]);
    }
}

// Keys match by OS symbol, not by address, so another object for the same key is found too. A null
// key gives -1.
int KivModifierMap::getModifierLatchIndex(const KivOSKey* key) const
{
    for (int i = 0; i < kModifierLatchCount; ++i)
        if (m_latchKeys[i] != nullptr && key != nullptr && m_latchKeys[i]->m_osKeySymbol == key->m_osKeySymbol)
            return i;
    return -1;
}

bool KivModifierMap::isModifierKey(const KivOSKey* key, unsigned char modifier) const
{
    if (modifier >= kModifierKeyCount || m_modKeyLists[modifier] == nullptr || key == nullptr)
        return false;
    for (KivOSKey** it = m_modKeyLists[modifier]; *it != nullptr; ++it)
        if ((*it)->m_osKeySymbol == key->m_osKeySymbol)
            return true;
    return false;
}

// Walks from the start so that a position past the end meets the null terminator instead of
// reading beyond it. With two shift keys, positions 0 and 1 give a key, and 2 or 7 gives null.
KivOSKey* KivModifierMap::getModifierKey(unsigned char modifier, int position) const
{
    if (modifier >= kModifierKeyCount || m_modKeyLists[modifier] == nullptr || position < 0)
        return nullptr;
    for (int i = 0; i <= position; ++i)
        if (m_modKeyLists[modifier][i] == nullptr)
            return nullptr;
    return m_modKeyLists[modifier][position];
}

KivOSKey* KivModifierMap::getModifierLatch(unsigned char latch) const
{
    return latch < kModifierLatchCount ? m_latchKeys[latch] : nullptr;
}

// Listed modifier keys are marked whether mapped or not, latch keys only when mapped.
bool KivModifierMap::postProcessModifierKeys()
{
    for (KivOSKey** list : m_modKeyLists)
        if (list != nullptr)
            for (KivOSKey** it = list; *it != nullptr; ++it)
                (*it)->m_isModifier = true;
    for (KivOSKey* latch : m_latchKeys)
        if (latch != nullptr && latch->isMapped())
            latch->m_isModifier = true;
    return true;
}

void KivModifierMap::logModifier(bool mappedOnly) const
{
    // Leaves before building the text, which takes a walk over all lists; the calls below can then
    // log without testing the level again.
    if (!KivLogger::debugOn(kbLogger()))
        return;
    auto keyText = [](const KivOSKey* key) {
        std::string text = key->m_name + " (" + key->keyCodesToString() + ")";
        if (key->m_eventFlags != 0)
            text += ", flags \"" + key->keyEventFlagsString() + "\"";
        return text;
    };
    std::string keys;
    for (int i = 0; i < kModifierKeyCount; ++i)
    {
        if (m_modKeyLists[i] == nullptr)
            continue;
        std::string line;
        for (KivOSKey** it = m_modKeyLists[i]; *it != nullptr; ++it)
            if (!mappedOnly || (*it)->isMapped())
                line += (line.empty() ? "" : " ") + keyText(*it);
        if (!line.empty())
            keys += "\n " + toString(static_cast<KivModifierKeys>(i)) + " [" + std::to_string(i) + "] " + line;
    }
    if (!keys.empty())
        KivLogger::debugL(kbLogger(), m_name + ": Modifier keys:" + keys);
    std::string latches;
    for (int i = 0; i < kModifierLatchCount; ++i)
    {
        const KivOSKey* key = m_latchKeys[i];
        if (key == nullptr || (mappedOnly && !key->isMapped()))
            continue;
        latches += "\n " + toString(static_cast<KivModifierLatches>(i)) + " [" + std::to_string(i) + "] " +
                   key->m_name + " (" + key->keyCodesToString() + ")";
    }
    if (!latches.empty())
        KivLogger::debugL(kbLogger(), m_name + ": Modifier latches:" + latches);
}

// Sends key-up events but leaves the flags of KivKeyboardState and the latches alone. With
// onlyPressed false, keys not marked as pressed get a key-up as well.
void KivModifierMap::resetCurrentModifiers(bool onlyPressed)
{
    for (KivOSKey** list : m_modKeyLists)
        if (list != nullptr)
            for (KivOSKey** it = list; *it != nullptr; ++it)
                if ((*it)->m_isPressed || !onlyPressed)
                    (*it)->execKeyUp(KivKeyCode(), false);
}

bool KivModifierMap::loadOSModifier()
{
    for (int i = 1; i < kModifierKeyCount; ++i)
        m_modKeyLists[i] = nullptr;
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    struct Pair
    {
        KivModifierKeys key;
        int left;
        int right;
        uint32_t flags;
    };
    // The left Option key is the desktop's Alt, a modifier of shortcuts that
    // leaves the level alone; the right one is AltGr, the third level.
    static const Pair kPairs[] = {{shift, 56, 60, 0x20000}, {alt, 58, 0, 0x80000},    {altgr, 61, 0, 0x80000},
                                  {ctrl, 59, 62, 0x40000},  {meta, 55, 54, 0x100000}};
    for (const Pair& pair : kPairs)
    {
        // Room for two keys and the terminator. The zeroed memory keeps the list terminated at
        // each stage of filling, and modifiers without a pair, such as compose, keep a null list.
        auto** list = static_cast<KivOSKey**>(std::calloc(3, sizeof(KivOSKey*)));
        if (list == nullptr)
        {
            KB_CRITICAL(std::string("Malloc error: '") + std::strerror(errno) + "'");
            return false;
        }
        m_modKeyLists[pair.key] = list;
        int position = 0;
        // Symbol 0 stands for no second key. For shift, 56 goes to position 0 and 60 to position
        // 1; for alt, 58 is stored and the 0 ends the loop.
        for (int symbol : {pair.left, pair.right})
        {
            KivOSKey* key = symbol != 0 ? mapper->getKeyByKeySymbol(symbol) : nullptr;
            if (key != nullptr)
            {
                key->m_eventFlags = pair.flags;
                list[position++] = key;
            }
            else
                break;
        }
    }
    m_latchKeys[caps_lock] = mapper->getKeyByKeySymbol(57);
    if (m_latchKeys[caps_lock] != nullptr)
        m_latchKeys[caps_lock]->m_eventFlags = 0x10000;
    return true;
}

namespace {
// Filled by readHardwareState; the two query functions below only read it, so their answers are as
// old as the last report.
KeyboardModifierReport s_hardware;
} // namespace

bool KivModifierMap::readHardwareState()
{
    return KivOSKey::poster().readModifiers(s_hardware);
}

// Modifiers that the report does not cover, such as compose, count as not held, so loadModKeysHW
// clears their flags.
bool KivModifierMap::kbModKeysActiveHW(KivModifierKeys key)
{
    switch (key)
    {
    case shift:
        return s_hardware.shift;
    case alt:
        return s_hardware.alt;
    case ctrl:
        return s_hardware.control;
    case altgr:
        return s_hardware.altGr;
    case meta:
        return s_hardware.command;
    default:
        return false;
    }
}

bool KivModifierMap::kbModLatchActiveHW(KivModifierLatches latch)
{
    switch (latch)
    {
    case caps_lock:
        return s_hardware.capsLock;
    case num_lock:
        return s_hardware.numLock;
    case scroll_lock:
        return s_hardware.scrollLock;
    }
    return false;
}

} // namespace kiv
