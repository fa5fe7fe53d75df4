#pragma once
// The windows on screen, with their titles and owning processes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

/// One window of the list.
struct WindowInfo
{
    std::optional<std::string> title;
    /// The window is shown (mapped and viewable).
    bool onscreen = false;
    /// The owning process, or 0 when unknown.
    int ownerPid = 0;
    /// The owning program's name; empty when unknown.
    std::string ownerName;
    int storeType = 0;
};

/// Lists the session's windows, front to back as the system orders them. Any
/// thread; each call opens its own connection.
class WindowList
{
public:
    virtual ~WindowList();

    /// False when the window system cannot be reached (the list is empty).
    virtual bool windows(std::vector<WindowInfo>& list) const = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<WindowList> create();
};

} // namespace kiv
