#pragma once
// One display as the server streams it: index, label, rectangle and output
// stream size. Interim declaration until the display registry lands.

#include "KivVideoStreamSpec.h"

#include <string>

namespace kiv {

class MacOSDisplayAdapterEntry;

/// A display entry; the registry writes it under the display lock, other
/// threads read its fields.
class DisplayEntry
{
public:
    DisplayEntry() = default;
    virtual ~DisplayEntry() = default;

    virtual int width() { return 0; }
    virtual int height() { return 0; }
    virtual int xoffset() { return 0; }
    virtual int yoffset() { return 0; }

    void setDisplayIdx(int index);
    /// The output stream size from the screen size and the maximum stream size.
    void adjustStreamParameter(bool quiet);
    bool isH264ScaledOutput();
    bool supportsEncoding(KivVideoStreamSpec spec) { return spec.bits == 8; }

    int m_displayIdx = -1;
    int m_pendingDisplayIdx = -1;
    std::string m_label = "Display ?";
    MacOSDisplayAdapterEntry* m_adapter = nullptr;
    int m_state = 1;
    int m_userCount = 0;
    int m_streamWidth = 0;
    int m_streamHeight = 0;
};

} // namespace kiv
