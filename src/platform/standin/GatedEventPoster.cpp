/*
 * Puts a permission check in front of a wrapped event poster. Pointer moves, buttons, scrolling
 * and keys ask the privacy access first and are passed on only if it allows input. The question is
 * asked again for each event, so a changed approval takes effect at the next one, while the state
 * queries go straight through.
 */
#include "GatedEventPoster.h"

namespace kiv {

GatedEventPoster::GatedEventPoster(std::unique_ptr<EventPoster> inner, std::unique_ptr<PrivacyAccess> access)
    : m_inner(std::move(inner)), m_access(std::move(access))
{
}

std::unique_ptr<EventPoster> GatedEventPoster::createGated()
{
    return std::make_unique<GatedEventPoster>(EventPoster::create(), PrivacyAccess::create());
}

bool GatedEventPoster::ok() const
{
    return m_inner->ok();
}

bool GatedEventPoster::movePointer(int x, int y, const PointerButton* dragged)
{
    // A refusal short-circuits the &&, so the wrapped poster isn't called; callers can't tell a
    // refusal from a failed post.
    return m_access->inputAllowed() && m_inner->movePointer(x, y, dragged);
}

bool GatedEventPoster::postButton(int x, int y, PointerButton button, bool down, int clickState)
{
    return m_access->inputAllowed() && m_inner->postButton(x, y, button, down, clickState);
}

bool GatedEventPoster::postScroll(int pixelsY, int pixelsX)
{
    return m_access->inputAllowed() && m_inner->postScroll(pixelsY, pixelsX);
}

bool GatedEventPoster::postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags)
{
    return m_access->inputAllowed() && m_inner->postKey(macKeyCode, down, flags);
}

bool GatedEventPoster::pointerPosition(int& x, int& y)
{
    return m_inner->pointerPosition(x, y);
}

bool GatedEventPoster::readModifiers(KeyboardModifierReport& report)
{
    return m_inner->readModifiers(report);
}

} // namespace kiv
