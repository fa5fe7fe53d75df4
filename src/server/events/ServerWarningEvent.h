#pragma once
// A warning to set or clear, posted to the hub.

#include "WarningEvent.h"

namespace kiv {

/// Type SVR_Warning.
class ServerWarningEvent : public WarningEvent
{
public:
    ServerWarningEvent(int code, bool set) : WarningEvent(KivEvent::SVR_Warning, code, set) {}
};

} // namespace kiv
