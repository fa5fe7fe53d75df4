#pragma once
// The displays of the X server named by $DISPLAY: its RandR monitors, or the
// screen cut into monitors by a layout file.

#include "DisplayList.h"

#include <string>
#include <vector>

namespace kiv {

/// DisplayList over X11. When the file named by $TESSEL_DISPLAY_LAYOUT
/// exists, its lines ("<name> <w>x<h>+<x>+<y> [asleep]") are the monitors,
/// read afresh on every call, so a single virtual screen can stand for
/// several displays that come, go and change; otherwise the active RandR
/// monitors, or the whole screen. Ids and UUIDs come from the monitor names,
/// so they stay the same while a monitor exists and across restarts.
/// Each call opens its own connection; any thread.
class X11DisplayList : public DisplayList
{
public:
    /// The environment variable that names the layout file.
    static const char* const kLayoutVariable;

    X11DisplayList() = default;

    bool onlineDisplays(std::vector<DisplayInfo>& displays) override;
    bool mainDisplay(uint32_t& id, int& width, int& height) override;
    bool mainDisplayImageSize(int& width, int& height) override;
    DisplayNameResult productName(uint32_t id, std::string& name) override;
    int gpuModel(std::string& text) override;
    std::string describe() override;

    /// The monitors of a layout text; lines that are not monitors are
    /// skipped. Ids, UUIDs and mirror marks are filled in.
    static std::vector<DisplayInfo> parseLayout(const std::string& text);
    /// The display id of a monitor name: never 0, below 2^31.
    static uint32_t idForName(const std::string& name);
    /// The product name in a block of EDID bytes (its 0xFC descriptor);
    /// empty when it has none.
    static std::string edidProductName(const std::vector<uint8_t>& edid);
    /// Marks every display whose rectangle another one repeats as mirrored.
    static void markMirrors(std::vector<DisplayInfo>& displays);
};

} // namespace kiv
