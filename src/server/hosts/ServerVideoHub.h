#pragma once
// The hub's side of what the video sources ask of it.

#include "VideoHub.h"

namespace kiv {

/// Answers the video sources from the server hub's state and posts their
/// reports to the hub's queue; registered once at start-up, lives as long as
/// the process. Any thread.
class ServerVideoHub : public VideoHub
{
public:
    bool isCapturingCursor() override;
    bool accessLimited(bool limitedOnly) override;
    bool enableAccessLimitation(bool fromTimer) override;
    bool disableAccessLimitation(bool fromTimer) override;
    void postVideoSourceEvent(KivEvent::KivEventType type, const std::string& sourceId, int display) override;

    /// Registers the one instance with the video sources.
    static void install();
};

} // namespace kiv
