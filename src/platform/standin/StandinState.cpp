#include "StandinState.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kiv {

std::string StandinState::folder()
{
    const char* value = std::getenv("TESSEL_STANDIN_DIR");
    return value != nullptr ? std::string(value) : std::string();
}

std::string StandinState::file(const std::string& name)
{
    const std::string dir = folder();
    if (dir.empty())
        return std::string();
    return dir + "/" + name;
}

// On failure text is left untouched. An existing but empty file still counts as read and gives "".
bool StandinState::read(const std::string& name, std::string& text)
{
    const std::string path = file(name);
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

std::string StandinState::trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    // For " a b \n" first is 1 and last is 3, so three characters remain: "a b".
    return text.substr(first, last - first + 1);
}

std::map<std::string, std::string> StandinState::settings(const std::string& name)
{
    std::map<std::string, std::string> values;
    std::string text;
    if (!read(name, text))
        return values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        const auto hash = line.find('#');
        // Cuts at the first '#' anywhere in the line, so a value can't contain one. "rate = 5 #
        // fast" gives "rate" the value "5".
        if (hash != std::string::npos)
            line.erase(hash);
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // A repeated key keeps its last value.
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

bool StandinState::write(const std::string& name, const std::string& text)
{
    const std::string path = file(name);
    if (path.empty())
        return false;
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        if (!out.flush())
            return false;
    }
    // The stream was closed at the end of the block above, so the complete file is what takes the
    // old one's place.
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace kiv
