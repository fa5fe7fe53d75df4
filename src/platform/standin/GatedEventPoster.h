#pragma once
// Input events that reach the session only while the user allows this
// application to post them.

#include "EventPoster.h"
#include "PrivacyAccess.h"

#include <memory>

namespace kiv {

/// Wraps a real event poster and drops every posted event (answering false)
/// while the privacy approvals refuse input; reading the pointer position and
/// the keyboard's modifiers is always allowed. Thread rule: that of the wrapped poster.
class GatedEventPoster : public EventPoster
{
public:
    GatedEventPoster(std::unique_ptr<EventPoster> inner, std::unique_ptr<PrivacyAccess> access);

    bool ok() const override;
    bool movePointer(int x, int y, const PointerButton* dragged) override;
    bool postButton(int x, int y, PointerButton button, bool down, int clickState) override;
    bool postScroll(int pixelsY, int pixelsX) override;
    bool postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags) override;
    bool pointerPosition(int& x, int& y) override;
    bool readModifiers(KeyboardModifierReport& report) override;

    /// The build's event poster behind the build's privacy approvals.
    static std::unique_ptr<EventPoster> createGated();

private:
    std::unique_ptr<EventPoster> m_inner;
    std::unique_ptr<PrivacyAccess> m_access;
};

} // namespace kiv
