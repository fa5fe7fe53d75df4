#pragma once
// An EventPoster in front of another (XTest on a test's Xvfb, say) that
// passes every event on and tells an observer when a key call returned: for
// tests and benchmarks that time or count what reaches the real poster.

#include "EventPoster.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tessel_test {

/// Any thread, as the poster behind it allows; the observer runs on the
/// posting thread after each postKey.
class ForwardingEventPoster : public kiv::EventPoster
{
public:
    ForwardingEventPoster(std::shared_ptr<kiv::EventPoster> inner, std::function<void(bool down)> keyPosted)
        : m_inner(std::move(inner)), m_keyPosted(std::move(keyPosted))
    {
    }
    bool ok() const override { return m_inner->ok(); }
    bool movePointer(int x, int y, const kiv::PointerButton* dragged) override
    {
        return m_inner->movePointer(x, y, dragged);
    }
    bool postButton(int x, int y, kiv::PointerButton button, bool down, int clickState) override
    {
        return m_inner->postButton(x, y, button, down, clickState);
    }
    bool postScroll(int pixelsY, int pixelsX) override { return m_inner->postScroll(pixelsY, pixelsX); }
    bool postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags) override
    {
        const bool posted = m_inner->postKey(macKeyCode, down, flags);
        if (m_keyPosted)
            m_keyPosted(down);
        return posted;
    }
    bool pointerPosition(int& x, int& y) override { return m_inner->pointerPosition(x, y); }

private:
    std::shared_ptr<kiv::EventPoster> m_inner;
    std::function<void(bool down)> m_keyPosted;
};

} // namespace tessel_test
