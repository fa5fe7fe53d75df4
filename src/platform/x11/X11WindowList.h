#pragma once
// The X display's top-level windows as a window list.

#include "WindowList.h"

namespace kiv {

/// WindowList over the display named by $DISPLAY, read through XCB (errors
/// come back per request, so a window that vanishes meanwhile is skipped
/// without a process-wide error handler). Title from _NET_WM_NAME or WM_NAME,
/// owner from _NET_WM_PID, on screen when viewable; the owner's name is the
/// file name of its executable. Stateless; any thread.
class X11WindowList : public WindowList
{
public:
    bool windows(std::vector<WindowInfo>& list) const override;

    /// The file name of the process's executable, without the " (deleted)"
    /// mark of a removed file; "" when unknown.
    static std::string executableName(int pid);
};

} // namespace kiv
