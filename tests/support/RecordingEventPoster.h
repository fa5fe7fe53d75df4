#pragma once
// An EventPoster that keeps what it is asked to post, for what an X server
// cannot show (event kinds, click states, pixel steps, key flags and order).
// It is used beside the Xvfb tests, never instead of them.

#include "EventPoster.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel_test {

/// One posted event.
struct PostedEvent
{
    enum class Kind
    {
        Move,
        Button,
        Scroll,
        Key,
    };
    Kind kind = Kind::Move;
    int x = 0;
    int y = 0;
    /// Move: the dragged button, if any; Button: the button.
    std::optional<kiv::PointerButton> button;
    bool down = false;
    int clickState = 0;
    int pixelsY = 0;
    int pixelsX = 0;
    uint16_t keyCode = 0;
    /// Key: the flags given, none when the key event was posted without
    /// flags ("not set", apart from 0); none for other kinds.
    std::optional<uint64_t> flags;
};

/// Thread-safe recorder; pointerPosition answers the last move.
class RecordingEventPoster : public kiv::EventPoster
{
public:
    bool ok() const override { return true; }
    bool movePointer(int x, int y, const kiv::PointerButton* dragged) override;
    bool postButton(int x, int y, kiv::PointerButton button, bool down, int clickState) override;
    bool postScroll(int pixelsY, int pixelsX) override;
    bool postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags) override;
    bool pointerPosition(int& x, int& y) override;

    /// Sets where pointerPosition says the pointer is.
    void setPointer(int x, int y);
    std::vector<PostedEvent> events() const;
    /// The key events only, each as "<code> down|up <flags in hex>|not set",
    /// in order: e.g. "56 down 0x20000", "20 up not set".
    std::vector<std::string> keyEvents() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<PostedEvent> m_events;
    int m_x = 0;
    int m_y = 0;
};

} // namespace tessel_test
