#pragma once
// The key mapper's command mode, run from the server's command line.
#include <list>
#include <string>

namespace kiv {

/// Static command mode of the key mapper; main thread, console output.
class KivKeyMapper
{
public:
    /// Sets up console logging and runs each command in order ("help" lists
    /// them); true.
    static bool executeCommands(std::list<std::string>& commands);
    /// The argument text of the keyboard option.
    static std::string commandOptions();
};

} // namespace kiv
