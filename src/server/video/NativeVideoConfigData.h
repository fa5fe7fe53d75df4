#pragma once
// The screen capture thread's configuration record: the output record plus
// the display and the server size.

#include "NativeVideoOutStreamInfo.h"

namespace kiv {

class MacOSDisplayEntry;

/// Configuration record of the screen capture thread; same lock rule as
/// its base.
class NativeVideoConfigData : public NativeVideoOutStreamInfo
{
public:
    NativeVideoConfigData(VideoQualitySpec* spec, MacOSDisplayEntry* display);

    bool configure(VideoQualitySpec* spec) override;

    MacOSDisplayEntry* m_displayEntry;
    unsigned long m_serverWidth = 0;
    unsigned long m_serverHeight = 0;

protected:
    ~NativeVideoConfigData() = default;
};

} // namespace kiv
