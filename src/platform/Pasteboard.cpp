/*
 * Turns a URI list into local paths by plain text work, one line at a time. Each line loses its
 * CR, is matched on scheme and host, and is percent-decoded last. A line that fails a step is
 * dropped without ending the run.
 */
#include "Pasteboard.h"

#include <sstream>

namespace kiv {

Pasteboard::~Pasteboard() = default;

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; false for a broken escape or an escaped NUL.
bool percentDecode(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%4" i is 1, and 3 >= 3 refuses it.
        if (i + 2 >= text.size())
            return false;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

} // namespace

std::vector<std::string> Pasteboard::filePathsFromUriList(const std::string& list)
{
    std::vector<std::string> paths;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line))
    {
        // getline splits at LF only, so the CR of a CRLF ending would become part of the path.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::string scheme = "file://";
        if (line.compare(0, scheme.size(), scheme) != 0)
            continue;
        std::string rest = line.substr(scheme.size());
        const std::string::size_type slash = rest.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost")
            continue;
        std::string path;
        if (percentDecode(rest.substr(slash), path))
            paths.push_back(path);
    }
    return paths;
}

} // namespace kiv
