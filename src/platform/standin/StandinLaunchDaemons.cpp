/*
 * Answers two questions about the service launcher: which folder holds the daemon list and which
 * process does the launching. Both are looked up again on each call, from an environment variable
 * and a state file, and fall back to a fixed value when the override is absent or unusable.
 */
#include "StandinLaunchDaemons.h"

#include "StandinState.h"

#include <cstdlib>

namespace kiv {

const char* const StandinLaunchDaemons::kLaunchdPidFile = "launchd-pid";

std::unique_ptr<LaunchDaemons> LaunchDaemons::create(const std::string& defaultFolder)
{
    return std::make_unique<StandinLaunchDaemons>(defaultFolder);
}

StandinLaunchDaemons::StandinLaunchDaemons(std::string defaultFolder) : m_defaultFolder(std::move(defaultFolder)) {}

std::string StandinLaunchDaemons::folder() const
{
    const char* overridden = std::getenv("TESSEL_LAUNCH_DAEMONS_DIR");
    // An empty variable counts as unset.
    std::string result = overridden != nullptr && overridden[0] != '\0' ? overridden : m_defaultFolder;
    // "/a/b//" becomes "/a/b", but a lone "/" is kept.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

int StandinLaunchDaemons::launchdPid() const
{
    std::string text;
    if (!StandinState::read(kLaunchdPidFile, text))
        return 1;
    char* end = nullptr;
    const std::string value = StandinState::trim(text);
    const long pid = std::strtol(value.c_str(), &end, 10);
    // "4321\n" gives 4321, while "12x", "0", an empty file or a number beyond the int range gives
    // 1.
    if (value.empty() || *end != '\0' || pid <= 0 || pid > 0x7fffffffL)
        return 1;
    return static_cast<int>(pid);
}

} // namespace kiv
