#pragma once
// launchd's facts for the service control: the daemon list folder and the
// launching process, both settable through the stand-in folder.

#include "LaunchDaemons.h"

#include <string>

namespace kiv {

/// Stand-in launchd. The folder is $TESSEL_LAUNCH_DAEMONS_DIR when set, else
/// the default given at creation (the bundle's Resources, where the list
/// ships). The launching process is the pid in the state file "launchd-pid"
/// (a test that became a child subreaper writes its own), else 1. Reads its
/// state on every call; any thread.
class StandinLaunchDaemons : public LaunchDaemons
{
public:
    explicit StandinLaunchDaemons(std::string defaultFolder);

    std::string folder() const override;
    int launchdPid() const override;

    static const char* const kLaunchdPidFile;

private:
    std::string m_defaultFolder;
};

} // namespace kiv
