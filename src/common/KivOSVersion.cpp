/*
 * Runs sw_vers to learn the macOS release and keeps it in two independent caches, one of numbers
 * and one of display text. The release tests go through getOSVersion, which fills the number cache
 * on first use. One non-recursive mutex guards both caches and stays held while the tool runs, so
 * concurrent first callers wait instead of starting it twice. A failed start is retried for the
 * numbers but not for the text.
 */
#include "KivOSVersion.h"

#include "KivCompToken.h"
#include "KivExternalCmd.h"
#include "KivLogger.h"
#include "KivOSCmd.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <cstring>
#include <mutex>

namespace kiv {

namespace {

// The caches are filled by start-up code, but any thread may ask later; one
// lock covers the reading and the cached values.
std::mutex s_versionMutex;
// The major number alone tells whether the cache is filled; -1 means not read.
int s_versionMajor = -1;
int s_versionMinor = -1;
int s_versionPatch = -1;
bool s_platformSet = false;
std::string s_platform;

// Cuts text at its first line feed.
std::string beforeLineFeed(const std::string& text)
{
    const size_t lineFeed = text.find('\n');
    return lineFeed == std::string::npos ? text : text.substr(0, lineFeed);
}

// The caller must hold s_versionMutex. Returning early leaves -1 in place, so the next call runs
// the tool again.
void readVersionLocked()
{
    if (s_versionMajor != -1)
        return;
    KivExternalCmd tool;
    FILE* output = tool.openPipe("getOSVersion", getCommandPath(OSCMD_SW_VERS), {"-productVersion"}, nullptr, false);
    if (output == nullptr)
        return;
    char buffer[65];
    const size_t count = std::fread(buffer, 1, 64, output);
    if (count == 0)
        return;
    // Built from the byte count, so the buffer needs no terminator.
    const std::string text(buffer, count);

    const size_t firstDot = text.find('.');
    const int major = Poco::NumberParser::parse(text.substr(0, firstDot), ',');
    int minor = -1;
    int patch = -1;
    if (firstDot != std::string::npos)
    {
        const size_t secondDot = text.find('.', firstDot + 1);
        // For "10.15.7" the dots are at 2 and 5, so 5 - 2 - 1 = 2 characters, "15", are taken.
        // With "14.2" and a line feed there is no second dot, and the line feed must be cut before
        // parsing.
        minor = Poco::NumberParser::parse(
            beforeLineFeed(text.substr(firstDot + 1,
                                       secondDot == std::string::npos ? std::string::npos : secondDot - firstDot - 1)),
            ',');
        const std::string third =
            secondDot == std::string::npos ? std::string() : beforeLineFeed(text.substr(secondDot + 1));
        // A two-part version such as "14.2" gets patch 0.
        patch = third.empty() ? 0 : Poco::NumberParser::parse(third, ',');
    }
    // Stored only after the parts have parsed; an exception above leaves the cache unread rather
    // than half filled.
    s_versionMajor = major;
    s_versionMinor = minor;
    s_versionPatch = patch;
}

struct Version
{
    int major;
    int minor;
    int patch;
};

// Locks through getOSVersion, so it must not be called with s_versionMutex held.
Version cachedVersion()
{
    Version version{-1, -1, -1};
    getOSVersion(&version.major, &version.minor, &version.patch);
    return version;
}

} // namespace

void getOSVersion(int* major, int* minor, int* patch)
{
    std::lock_guard<std::mutex> lock(s_versionMutex);
    readVersionLocked();
    if (major != nullptr)
        *major = s_versionMajor;
    if (minor != nullptr)
        *minor = s_versionMinor;
    if (patch != nullptr)
        *patch = s_versionPatch;
}

std::string getOSVersionString()
{
    const Version version = cachedVersion();
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

bool isMojaveOrAbove()
{
    const Version version = cachedVersion();
    // Mojave is 10.14; from 11 on the minor number starts again, so the major decides. 10.13 gives
    // false, 11.0 true, and an unread version (-1, -1) false.
    return version.minor > 13 || version.major > 10;
}

bool isCatalinaOrAbove()
{
    const Version version = cachedVersion();
    // Catalina is 10.15, hence above 14.
    return version.minor > 14 || version.major > 10;
}

bool isBigSur()
{
    return cachedVersion().major == 11;
}

bool isMontereyOrAbove()
{
    // Monterey is 12, so Big Sur's 11 is excluded.
    return cachedVersion().major > 11;
}

std::string getOSPlatform()
{
    std::lock_guard<std::mutex> lock(s_versionMutex);
    if (s_platformSet)
        return s_platform;
    // Set before the tool runs, so a failure also fixes the answer, as plain "MacOS".
    s_platformSet = true;
    s_platform = "MacOS";

    KivExternalCmd tool;
    FILE* output = tool.openPipe("getOSPlatform", getCommandPath(OSCMD_SW_VERS), {"-productVersion"}, nullptr, false);
    if (output == nullptr)
    {
        const std::string message = "getOSPlatform: Can't search OS version.";
        if (compDebugLifted(KIV_COMP_CONF))
            KivLogger::information(KivCompToken::lookupNames(KIV_COMP_CONF, false) + ":" + message);
        else
            KivLogger::critical(message);
        return s_platform;
    }
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr)
    {
        // The length includes the line feed, so blank lines are passed over; the first longer line
        // is used.
        if (std::strlen(line) >= 3)
        {
            s_platform = "MacOS " + Poco::trim(std::string(line));
            break;
        }
    }
    return s_platform;
}

void logUsageInfo() {}

void resetOSVersionCache()
{
    std::lock_guard<std::mutex> lock(s_versionMutex);
    s_versionMajor = -1;
    s_versionMinor = -1;
    s_versionPatch = -1;
    s_platformSet = false;
    s_platform.clear();
}

} // namespace kiv
