#pragma once
// The abstract configuration entry: a dotted key with its flags, component
// mask, write level, marks, restart and new-session needs and change callback.
// Every setting of the server is one long-lived object of a class derived
// from it (see ConfigValue.h for the typed template).

#include <atomic>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

/// Run-time change callback: key, new value (may be rewritten), needs restart
/// and needs new session (out); true on success.
typedef bool (*ConfigChangeCallback)(const std::string& key, std::string& value, bool& needsRestart,
                                     bool& needsNewSession);

/// Allowed texts of a choice setting; null when any text is allowed. Shared
/// so that a reader keeps its list while the setting's list is replaced.
typedef std::shared_ptr<const std::list<std::string>> ConfigEnumValues;

/// One setting of the server. Entries live for the whole process and are
/// never deleted through a base pointer. Marks and values may be read from any
/// thread while another thread changes them; changes and loading of one
/// entry are serialised by its m_changeMutex.
class ConfigEntry
{
public:
    /// Flag bits of m_flags.
    enum : unsigned int
    {
        FLAG_INTERNAL = 1,
        FLAG_EXPOSED = 2,
        FLAG_EXPERT = 4,
        FLAG_QUIET = 8,
    };
    /// The value of a bound that means "no bound".
    static constexpr int NO_BOUND = -42;

    ConfigEntry(std::string key, unsigned int flags, unsigned long long componentMask);
    ConfigEntry(const ConfigEntry& other);
    ConfigEntry& operator=(const ConfigEntry&) = delete;

    std::vector<std::string> m_keyParts;
    int m_numKeyParts;
    unsigned long long m_componentMask;
    std::string m_key;
    std::string m_section;
    std::atomic<bool> m_inConfig{true};
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_isDefault{true};
    std::atomic<bool> m_registered{false};
    std::atomic<int> m_writeLevel{2};
    unsigned int m_flags;
    std::atomic<ConfigChangeCallback> m_changeCallback{nullptr};
    std::atomic<bool> m_needsRestart{true};
    std::atomic<bool> m_needsNewSession{false};

    /// The value in the form written to the configuration file.
    virtual std::string configValue() = 0;
    virtual std::string defaultValueStr() = 0;
    /// 0 text and others, 1 integer, 2 floating point, 3 boolean, 4 tri-state.
    virtual int configVarType() { return 0; }
    virtual bool hasRange() { return false; }
    virtual int getRangeMin() { return NO_BOUND; }
    virtual int getRangeMax() { return NO_BOUND; }
    virtual bool isEnumType() { return false; }
    virtual ConfigEnumValues getEnumValues() { return nullptr; }
    /// Whether a text passes the allowed-value check of an enumerated entry.
    virtual bool allowsValue(const std::string& text)
    {
        ConfigEnumValues values = getEnumValues();
        if (!values)
            return true;
        for (const std::string& candidate : *values)
            if (candidate == text)
                return true;
        return false;
    }
    virtual std::string configFileValue() { return configValue(); }
    /// The current value as plain text.
    virtual std::string value() = 0;
    virtual std::string toString() { return value(); }
    /// Parses, checks and sets a value given as text.
    virtual bool setString(std::string text) = 0;
    /// Marks the entry set and stores value() under its key in the layered
    /// configuration.
    virtual void writeToConfig();
    /// False for secrets: their values never appear in log lines.
    virtual bool valueLoggable() const { return true; }

    /// Set and present in the layered configuration.
    bool inConfigSet();
    /// Writes one element line (no indentation) of the configuration file.
    void writeToFile(FILE* file, bool commented, bool empty);
    /// Re-reads a registered entry from the configuration file.
    bool refresh();

    /// The last key part ("" for the empty key).
    std::string leafName() const;
    /// "Configuration" once registered, "Dynamic" before.
    std::string changeWord() const;
    bool isQuiet() const { return (m_flags & FLAG_QUIET) != 0; }
    /// The element name of the file: the leaf cut before its first "[".
    std::string elementName() const;

    /// Serialises loading, registration and changes of this entry.
    std::recursive_mutex m_changeMutex;

protected:
    ~ConfigEntry() = default;

    /// CONF debug line "<word> value '<key>' => '<shown>'".
    void logChange(const std::string& shown) const;
    /// The change line of the text settings: the text, or "set" in place of
    /// a value that must not be shown; a CONF trace line when trace is set.
    void logTextChange(const std::string& text, bool showValue, bool trace) const;
};

/// Escapes a text for an XML element; inside a comment also breaks "--". A
/// carriage return becomes a character reference, which the reader keeps
/// (a raw one would be read as a line feed).
std::string xmlEscapeConfigText(const std::string& text, bool inComment);

/// Why the configuration file cannot carry a text exactly as it is, or empty
/// when it can: bytes that are not UTF-8 (overlong forms, encoded surrogates,
/// code points beyond U+10FFFF included), control characters other than tab,
/// line feed and carriage return, U+FFFE and U+FFFF, and a text of blanks
/// only, which the reader reads as empty. Blanks around other text are kept.
std::string xmlTextProblem(const std::string& text);

} // namespace kiv
