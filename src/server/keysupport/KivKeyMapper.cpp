#include "KivKeyMapper.h"

#include "KivLogger.h"

#include <iostream>

namespace kiv {

bool KivKeyMapper::executeCommands(std::list<std::string>& commands)
{
    KivLogger::initConsoleInstance("Keyboard commands");
    for (const std::string& command : commands)
    {
        if (command == "help")
            std::cout << "Keyboard commands: help" << std::endl;
        else
            std::cout << "Unknown keyboard command '" << command << "'" << std::endl;
    }
    return true;
}

std::string KivKeyMapper::commandOptions()
{
    return "<multiple, use \"help\" to show>";
}

} // namespace kiv
