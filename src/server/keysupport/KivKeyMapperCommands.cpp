// Keyboard debug commands: what the key mapper makes of the current layout.

#include "KivKeyMapper.h"

#include "KivBaseConfig.h"
#include "KivBuildInfo.h"
#include "KivKeyboardLog.h"
#include "KivOSKey.h"
#include "KivUserKeyMapEntry.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

namespace kiv {

namespace {

// Feeds only the help listing: executeCommand compares against its own string literals, so a new
// command needs a row here and a branch there.
struct Command
{
    const char* word;
    const char* help;
};

// In the order of the help listing.
const Command kCommands[] = {
    {"help", "This list"},
    {"show-layout", "Basic information about the current keyboard layout"},
    {"show-keys", "Information about control keys, e.g. 'shift', 'home', ..."},
    {"show-mapped-keys", "Information about mapped control keys"},
    {"show-not-mapped-keys", "Information about not mapped control keys"},
    {"show-unsupported-keys", "Information about unsupported control keys"},
    {"show-chars", "Information about character keys, e.g. 'a', '1', '+', ..."},
    {"show-mapped-chars", "Information about mapped character keys"},
    {"show-not-mapped-chars", "Information about not mapped character keys"},
    {"show-dead-keys", "Information about dead keys"},
    {"show-mapped-dead-keys", "Information about mapped dead keys"},
    {"show-not-mapped-dead-keys", "Information about not mapped dead keys"},
    {"show-modifiers", "Information about modifier setting"},
    {"show-mapped-modifiers", "Information about currently mapped modifier setting"},
    {"show-composite-chars", "Information about available character composition"},
    {"show-server-mappings", "Information about predefined symbol mapping"},
    {"show-user-mappings", "Information about user defined symbol mapping"},
};

// Splits 'word=value' in place and returns true only when both sides have text: 'show-keys = 2'
// gives 'show-keys' and '2', and in 'a=b=c' the 'c' is dropped. The two failures differ, and
// executeCommand depends on it: without '=' the option is cleared, while 'show-keys=' yields one
// token, so the option keeps its full text and later matches no command.
bool splitStrArgOfOption(std::string& option, std::string& argument)
{
    if (option.find('=') == std::string::npos)
    {
        // The empty option tells the caller that there was no '=' at all, so it has to fall back
        // on its own copy of the command.
        option.clear();
        return false;
    }
    Poco::StringTokenizer tokens(option, "=",
                                 Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    if (tokens.count() < 2)
        return false;
    option = tokens[0];
    argument = tokens[1];
    return true;
}

// Pads the word to 27 columns so that the dashes line up: 'help' gets 23 spaces. A longer word is
// not cut, it only pushes its own dash to the right.
void logCmdFormated(const std::string& command, const std::string& description)
{
    std::string padded = command;
    if (padded.size() < 27)
        padded.append(27 - padded.size(), ' ');
    KB_TRACE(padded + " - " + description);
}

// Filter shared by the key, character and dead-key listings. Undefined and All let every entry
// through; for another level the entry must return a non-empty key code.
bool passesLevel(const KivKeyContainer& container, KivModLevel level)
{
    return level == Undefined || level == All || !container.getKeyCode(level).isEmpty();
}

} // namespace

std::string KivKeyMapper::commandOptions()
{
    return "<multiple, use \"help\" to show>";
}

// Sets up logging, then runs the commands in list order. Listings go out as trace messages, so the
// trace level has to be set before the first command runs. An unknown command does not stop the
// ones after it, and the result is true either way.
bool KivKeyMapper::executeCommands(std::list<std::string>& commands)
{
    KivLogger::initConsoleInstance("Keyboard commands, version " + versionString());
    KivLogger::setLogLevel("notice", true);
    // The flag keeps a second run in the same process from registering the entry again.
    if (!m_logLevel.m_registered.load())
    {
        m_logLevel.get();
        KivBaseConfig::registerConfigEntry(&m_logLevel);
        m_logLevel.m_registered = true;
    }
    m_logLevel.setString("critical");
    attachKbLoggerChannel();
    // Asks for the mapper before the two calls below raise the level to trace, so messages logged
    // during this call are not subject to that level.
    getMapper();
    KivLogger::setLogLevel("trace", false);
    // The key, character, dead-key and composite listings check this logger with traceOn and
    // return silently if trace is off.
    setLogLevel(kbLogger(), "trace");
    for (const std::string& command : commands)
        executeCommand(command);
    return true;
}

// Runs one command of the form word or word=number. The number picks the modifier level for the
// key, character and dead-key listings and has no effect on the others. The first argument of
// those listings selects the group: 0 mapped, 1 not mapped, 2 unsupported (control keys only), 3
// mapped and not mapped together. Unknown words are logged as errors, and the return value is true
// for them too.
bool KivKeyMapper::executeCommand(const std::string& command)
{
    int number = -1;
    std::string option = command;
    std::string argument;
    if (splitStrArgOfOption(option, argument))
    {
        int parsed = 0;
        // A non-numeric argument ends up as -1, the same as none, so 'show-keys=abc' acts like
        // plain 'show-keys'.
        number = Poco::NumberParser::tryParse(argument, parsed, ',') ? parsed : -1;
    }
    std::string word = command;
    std::string wordOnly = command;
    std::string ignored;
    // Second split, this time for the word: 'show-chars=1' leaves 'show-chars'. For plain 'help'
    // the split clears wordOnly, and the test below then keeps word as the whole command.
    splitStrArgOfOption(wordOnly, ignored);
    if (!wordOnly.empty())
        word = wordOnly;
    const KivModLevel level = fromInt(number);
    KivKeyMapper* mapper = getMapper();
    if (word == "help")
    {
        for (const Command& entry : kCommands)
            logCmdFormated(entry.word, entry.help);
    }
    else if (word == "show-layout")
        mapper->logLayout();
    else if (word == "show-keys")
        mapper->logKeyMapping(3, level);
    else if (word == "show-mapped-keys")
        mapper->logKeyMapping(0, level);
    else if (word == "show-not-mapped-keys")
        mapper->logKeyMapping(1, level);
    else if (word == "show-unsupported-keys")
        mapper->logKeyMapping(2, level);
    else if (word == "show-dead-keys")
        mapper->logDeadKeyMapping(3, level);
    else if (word == "show-mapped-dead-keys")
        mapper->logDeadKeyMapping(0, level);
    else if (word == "show-not-mapped-dead-keys")
        mapper->logDeadKeyMapping(1, level);
    else if (word == "show-chars")
        mapper->logCharMapping(3, level);
    else if (word == "show-mapped-chars")
        mapper->logCharMapping(0, level);
    else if (word == "show-not-mapped-chars")
        mapper->logCharMapping(1, level);
    else if (word == "show-modifiers")
        mapper->logModifier(false);
    else if (word == "show-mapped-modifiers")
        mapper->logModifier(true);
    else if (word == "show-composite-chars")
        mapper->logCompositeKeyMapping(0);
    else if (word == "show-user-mappings")
        mapper->logUserSymbolMapping();
    else if (word == "show-server-mappings")
        mapper->logServerSymbolMapping();
    else
    {
        KB_ERROR("Unknown command " + word);
        KB_ERROR("Use \"help\" for list of options");
    }
    return true;
}

// Sorts the control keys into three groups and logs those the selector asks for. isMapped is
// tested first, so isSupported only divides the unmapped keys. Selector 3 leaves the unsupported
// group out; only 2 shows it.
void KivKeyMapper::logKeyMapping(int selector, KivModLevel level)
{
    if (!KivLogger::traceOn(kbLogger()))
        return;
    std::string mapped, notMapped, notSupported;
    for (const auto& entry : m_keyMap)
    {
        const KivKeySymbol& symbol = *entry.second;
        if (!passesLevel(symbol, level))
            continue;
        const std::string line = "  Key: " + symbol.toString() + "\n";
        if (symbol.isMapped())
            mapped += line;
        else if (symbol.isSupported())
            notMapped += line;
        else
            notSupported += line;
    }
    // An empty mapped group logs nothing, whereas the other two answer with a line of their own
    // when empty. Each group holds just the keys that passed the level filter.
    if ((selector == 0 || selector == 3) && !mapped.empty())
        KivLogger::traceL(kbLogger(), m_mapperName + ": Keys mapped\n" + mapped);
    if (selector == 1 || selector == 3)
        KivLogger::traceL(
            kbLogger(), m_mapperName + (notMapped.empty() ? ": All keys mapped" : ": Keys not mapped:\n" + notMapped));
    if (selector == 2)
        KivLogger::traceL(kbLogger(), m_mapperName + (notSupported.empty() ? ": All keys supported"
                                                                           : ": Keys not supported:\n" + notSupported));
}

// Same selectors as logKeyMapping, without the unsupported group. The level only decides whether a
// character is listed; its text is then written for All.
void KivKeyMapper::logCharMapping(int selector, KivModLevel level)
{
    if (!KivLogger::traceOn(kbLogger()))
        return;
    std::string mapped, notMapped;
    for (const auto& entry : m_charMap)
    {
        if (!passesLevel(*entry.second, level))
            continue;
        (entry.second->isMapped() ? mapped : notMapped) += "  Char: " + entry.second->toString(All) + "\n";
    }
    // The heading appears even if no character is mapped, while the unmapped group stays silent
    // when empty.
    if (selector == 0 || selector == 3)
        KivLogger::traceL(kbLogger(), m_mapperName + ": Chars mapped:\n" + mapped);
    if ((selector == 1 || selector == 3) && !notMapped.empty())
        KivLogger::traceL(kbLogger(), m_mapperName + ": Chars not mapped:\n" + notMapped);
}

// Works like logCharMapping on the dead keys, except that an empty mapped group is reported in
// words.
void KivKeyMapper::logDeadKeyMapping(int selector, KivModLevel level)
{
    if (!KivLogger::traceOn(kbLogger()))
        return;
    std::string mapped, notMapped;
    for (const auto& entry : m_deadKeyMap)
    {
        if (!passesLevel(*entry.second, level))
            continue;
        if (entry.second->isMapped())
            mapped += "  Dead key: " + entry.second->toString() + "\n";
        else
            notMapped += "  Dead Key: " + entry.second->toString() + "\n";
    }
    if (selector == 0 || selector == 3)
        KivLogger::traceL(kbLogger(),
                          m_mapperName + (mapped.empty() ? ": No dead keys mapped" : ": Dead keys mapped:\n" + mapped));
    if ((selector == 1 || selector == 3) && !notMapped.empty())
        KivLogger::traceL(kbLogger(), m_mapperName + ": Dead keys not mapped:\n" + notMapped);
}

// There is no level filter here: a composite entry keeps one level for its dead key and another
// for its base key. executeCommand passes 0, which leaves the unmapped group out.
void KivKeyMapper::logCompositeKeyMapping(int selector)
{
    if (!KivLogger::traceOn(kbLogger()))
        return;
    std::string mapped, notMapped;
    for (const auto& entry : m_compositeKeyMap)
    {
        if (entry.second->isMapped())
            mapped += "  Composite key: " + entry.second->toString() + "\n";
        else
            notMapped += "  Composite Key: " + entry.second->toString() + "\n";
    }
    if (selector == 0 || selector == 3)
        KivLogger::traceL(kbLogger(), m_mapperName + ": Composite keys mapped:\n" + mapped);
    if ((selector == 1 || selector == 3) && !notMapped.empty())
        KivLogger::traceL(kbLogger(), m_mapperName + ": Composite keys not mapped:\n" + notMapped);
}

void KivKeyMapper::logUserSymbolMapping()
{
    // The load has to come before the empty test, which would otherwise judge the table as it
    // stood earlier.
    KivUserKeyMapEntry::loadConfigFile();
    if (KivUserKeyMapEntry::m_userKeyMapping.empty())
        return;
    std::string lines;
    for (const KivUserKeyMapEntry& entry : KivUserKeyMapEntry::m_userKeyMapping)
        lines += "Mapping '" + entry.toString() + "'\n";
    KB_TRACE(m_mapperName + ": User defined mappings:\n" + lines);
}

// Prints the table as it stands, with no load step of its own. As with the user mappings, an empty
// table gives no output, not even a heading.
void KivKeyMapper::logServerSymbolMapping()
{
    if (KivUserKeyMapEntry::m_defaultOSKeyMapping.empty())
        return;
    std::string lines;
    for (const KivUserKeyMapEntry& entry : KivUserKeyMapEntry::m_defaultOSKeyMapping)
        lines += "Mapping '" + entry.toString() + "'\n";
    KB_TRACE(m_mapperName + ": OS related mappings:\n" + lines);
}

} // namespace kiv
