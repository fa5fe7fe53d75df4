#pragma once
// The applications running in the user's session, and bringing one to the
// front.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

/// One running application; absent texts are unknown.
struct RunningApplication
{
    std::optional<std::string> bundleIdentifier;
    int processIdentifier = -1;
    std::optional<std::string> bundleURL;
    std::optional<std::string> executableURL;
    bool hidden = false;
    bool active = false;
};

/// The session's application list. Stateless; any thread.
class RunningApplications
{
public:
    virtual ~RunningApplications();

    virtual std::vector<RunningApplication> applications() const = 0;
    /// Brings the application with that process id to the front, ignoring
    /// other applications; false when that fails.
    virtual bool activate(int pid) = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<RunningApplications> create();
};

} // namespace kiv
