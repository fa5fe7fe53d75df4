#pragma once
// The codes that key the key mapper's maps (browser key codes, characters,
// dead keys) and the four kinds of map entry.

#include "KivKeyContainer.h"

#include <list>
#include <string>

namespace kiv {

/// A browser key code ("KeyA", "ShiftLeft"); ordered by byte comparison.
class KivJSCode
{
public:
    explicit KivJSCode(std::string code) : m_code(std::move(code)) {}
    virtual ~KivJSCode() = default;
    KivJSCode(const KivJSCode&) = default;
    KivJSCode& operator=(const KivJSCode&) = default;
    virtual std::string toString() const { return m_code; }
    std::string m_code;
};

struct cmpKivJSCode
{
    bool operator()(const KivJSCode& a, const KivJSCode& b) const { return a.m_code < b.m_code; }
};

/// A UTF-16 value of a character (kind 0) or a dead key (kind 1).
class KivSymbolCode
{
public:
    KivSymbolCode(int code, int kind) : m_code(code), m_kind(kind) {}
    std::string toString() const;
    int m_code;
    int m_kind;
};

class KivCharCode : public KivSymbolCode
{
public:
    explicit KivCharCode(int code) : KivSymbolCode(code, 0) {}
    std::string toString() const;
};

class KivDeadKeyCode : public KivSymbolCode
{
public:
    explicit KivDeadKeyCode(int code) : KivSymbolCode(code, 1) {}
    std::string toString() const;
};

struct cmpKivSymbolCode
{
    bool operator()(const KivSymbolCode& a, const KivSymbolCode& b) const { return a.m_code < b.m_code; }
};

/// Key-table entry: one OS key with the row's code at every level.
class KivKeySymbol : public KivKeyContainer
{
public:
    KivKeySymbol(KivJSCode jsCode, int osKeySymbol, int osKeyCode, std::string name);
    KivKeySymbol(KivJSCode jsCode, int osKeySymbol, int osKeyCode, KivModLevel level, std::string name);
    std::string toString() const;
    std::string nameToString() const { return m_jsCode.toString(); }
    bool isSupported() const;
    KivJSCode m_jsCode;
};

/// Character-map entry: the key that types one character at a level.
class KivCharSymbol : public KivKeyContainer
{
public:
    KivCharSymbol(int osKeySymbol, int keyCode, KivModLevel level, std::string name, unsigned utf16);
    std::string toString(KivModLevel level) const;
    std::string nameToString() const;
    /// The first UTF-16 unit of a UTF-8 text; 0 for an empty text.
    static unsigned toUFT16Value(const std::string& text);
    KivCharCode m_charCode;
    unsigned m_utf16;
};

/// Dead-key-map entry.
class KivDeadKeySymbol : public KivKeyContainer
{
public:
    KivDeadKeySymbol(int osKeySymbol, int keyCode, KivModLevel level, std::string name, unsigned utf16);
    std::string toString() const;
    std::string nameToString() const { return m_deadKeyCode.toString(); }
    KivDeadKeyCode m_deadKeyCode;
};

/// Composite-map entry: a placeholder key, the dead key, the base key.
class KivCompositeCharSymbol : public KivKeyContainer
{
public:
    KivCompositeCharSymbol(unsigned utf16, const std::string& character, KivOSKey* deadKey, KivModLevel deadLevel,
                           KivOSKey* baseKey, KivModLevel baseLevel);
    std::string toString() const;
    /// Frees the entry with its placeholder key; the dead and base keys
    /// belong to their own entries.
    static void destroy(KivCompositeCharSymbol* entry);
    KivCharCode m_charCode;
    std::list<KivModLevel> m_levels;
    unsigned m_utf16;
};

/// Hexadecimal text of a value, lower case, no leading zeros.
std::string toHex(unsigned value);
/// UTF-8 form of UTF-16 units (the given length, no terminator needed).
std::string utf16ToUtf8(const std::u16string& units);

} // namespace kiv
