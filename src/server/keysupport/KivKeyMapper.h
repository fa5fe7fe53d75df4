#pragma once
// The process-wide key mapper: the name of the keyboard layout the desktop
// uses, and the keyboard's one lock. Its command mode runs from the server's
// command line.

#include "KivMutex.h"

#include <atomic>
#include <list>
#include <mutex>
#include <string>

namespace kiv {

/// Created once by getMapper() and never destroyed. Any thread; every change
/// of the keyboard state runs under m_keyMapperMutex, the layout texts have
/// a lock of their own because the worker replaces them outside that mutex.
class KivKeyMapper
{
public:
    /// The keyboard's lock (recursive).
    static KivMutex m_keyMapperMutex;

    /// The one key mapper, created on first use.
    static KivKeyMapper* getMapper();

    /// Sets up console logging and runs each command in order ("help" lists
    /// them); true.
    static bool executeCommands(std::list<std::string>& commands);
    /// The argument text of the keyboard option.
    static std::string commandOptions();

    /// "<name>, <layout>(<variant>)", or "<layout>(<variant>)" without a name.
    std::string layoutName();
    /// The layout text alone, as the clients are told it.
    std::string layout();

    /// Reads the layout into the three texts; true.
    bool setLayoutName();
    /// Reads the layout again and reports whether any text changed; on a
    /// change logs "KeyboardLayout changed: <old> => <new>" and keeps the new texts.
    bool layoutChanged();
    /// Nothing to switch on this platform; true.
    static bool changeLayout();

private:
    KivKeyMapper();

    static std::atomic<KivKeyMapper*> m_instance;

    std::mutex m_layoutMutex;
    std::string m_layout;
    std::string m_layoutVariant;
    std::string m_layoutName;
    std::string m_mapperName{"KeyMapper"};
};

/// The text after the last "." of an input source identifier (the whole text
/// without one); an empty text logs "No valid language string found".
std::string parseMacOSLanguageString(const std::string& text);

/// Fills name, layout and variant from the current input source; true. With
/// no input source readable (no display) name and layout stay empty.
bool setLayoutNameWork(std::string& name, std::string& layout, std::string& variant, bool verbose);

} // namespace kiv
