#include "kivMacOSSupport.h"

#include "KivAppPaths.h"
#include "kivGlobals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The bundle carries its own sw_vers stand-in beside the executable; the
// system folder is the fallback.
std::string swVersPath()
{
    const std::string bundled = kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER "/sw_vers");
    if (access(bundled.c_str(), X_OK) == 0)
        return bundled;
    return "/usr/bin/sw_vers";
}

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

} // namespace

extern "C" {

bool isElevated()
{
    return geteuid() == 0;
}

void getOSVersion(int* major, int* minor, int* patch)
{
    *major = -1;
    *minor = -1;
    *patch = -1;
    const std::string command =
        shellQuoted(swVersPath()) + " | /usr/bin/grep ProductVersion | /usr/bin/awk '{print $2}'";
    std::fflush(nullptr);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return;
    char text[65];
    const size_t length = std::fread(text, 1, sizeof text - 1, pipe);
    pclose(pipe);
    text[length] = '\0';
    if (length == 0)
        return;

    char* rest = text;
    const char* first = strsep(&rest, ".");
    const char* second = strsep(&rest, ".");
    const char* third = strsep(&rest, ".");
    *major = static_cast<int>(std::strtol(first, nullptr, 10));
    if (second == nullptr)
        return;
    *minor = static_cast<int>(std::strtol(second, nullptr, 10));
    *patch = third != nullptr ? static_cast<int>(std::strtol(third, nullptr, 10)) : 0;
}

} // extern "C"
