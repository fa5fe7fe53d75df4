#pragma once
// The screen-capture video source: the native source with the screen
// scraper (capture and colour-conversion threads) and the libx264 encoder.

#include "NativeVideoSource.h"

namespace kiv {

/// Native source of type 2 ("quartz"); same thread rules as its base.
class OSXQuartzVideoSource : public NativeVideoSource
{
public:
    OSXQuartzVideoSource(VideoQualitySpec& spec, KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display);
    ~OSXQuartzVideoSource() override;

    /// Brings scraper and encoder to the source's quality spec.
    bool applyVQSToVS() override;
};

} // namespace kiv
