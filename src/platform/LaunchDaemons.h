#pragma once
// Where the system's launch daemon lists lie and which process launches the
// daemons: the facts the service control needs of launchd.

#include <memory>
#include <string>

namespace kiv {

/// launchd as the service control sees it. Stateless; any thread.
class LaunchDaemons
{
public:
    virtual ~LaunchDaemons();

    /// The folder that stands for "/Library/LaunchDaemons", without a
    /// trailing "/".
    virtual std::string folder() const = 0;
    /// The process id of the process that starts the daemons (1 for launchd).
    virtual int launchdPid() const = 0;

    /// The backend of this build (resolved at link time by the backend
    /// library); defaultFolder is the folder used when nothing else is set.
    static std::unique_ptr<LaunchDaemons> create(const std::string& defaultFolder);
};

} // namespace kiv
