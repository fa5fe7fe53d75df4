#pragma once
// Injection of the remote clients' mouse events into the console session:
// moves and drags, presses and releases with the OS click count, wheel steps.

#include "EventHandler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kiv {

class EventPoster;
class KivMessage;
class MacOSDisplayEntry;

/// Turns client mouse messages into posted pointer events. process() runs on
/// the server event thread only; the pointer state is process-wide (static,
/// atomic) and never reset. The last injected position lives with the owner,
/// which hands it in as two atomics.
class MouseEventHandler : public EventHandler
{
public:
    /// Microseconds on a monotonic scale; the click count compares them.
    using Clock = std::function<int64_t()>;

    /// The record of the last client mouse event.
    struct MouseEvent
    {
        explicit MouseEvent(MouseEventHandler& owner) : handler(owner) {}

        int32_t type = 6;
        int32_t pageX = 0;
        int32_t pageY = 0;
        int32_t deltaY = 0;
        int32_t button = 0;
        MouseEventHandler& handler;

        void execMouseDown();
        void execMouseUp();
        void execMouseMove(MacOSDisplayEntry* display);
        void execWheel();
        void execClick() {}
        void execDblClick() {}
    };

    /// poster: where events go; cursorX/cursorY: the last injected position
    /// (read for presses and releases, written after every move); clock: the
    /// time source of the click count (the steady clock when empty).
    MouseEventHandler(EventPoster& poster, std::atomic<int>& cursorX, std::atomic<int>& cursorY, Clock clock = Clock());
    ~MouseEventHandler() override;
    MouseEventHandler(const MouseEventHandler&) = delete;
    MouseEventHandler& operator=(const MouseEventHandler&) = delete;

    /// Reads a client mouse message, maps its position onto the display
    /// (offset + truncated position × scale) and handles it. Malformed,
    /// non-finite or out-of-range values log a warning and post nothing.
    void process(KivMessage& message, double scaleX, double scaleY, MacOSDisplayEntry* display);
    /// Records the event and performs the OS action of its kind.
    void process(std::string kind, int button, int x, int y, int deltaY, MacOSDisplayEntry* display);
    /// Writes the recorded event to the debug log.
    void print();

    /// The record of the last event (tests and diagnostics).
    const MouseEvent& lastEvent() const { return m_event; }

    /// Moves the OS pointer 3 points on each axis (towards larger values when
    /// the coordinate is below 4, else towards smaller ones) with the process
    /// poster and returns the target in x and y.
    static void doMouseMicroMove(int& x, int& y);
    /// The same on the given poster.
    static void doMouseMicroMove(EventPoster& poster, int& x, int& y);
    /// The target of a micro move from the given position.
    static void microMoveTarget(int fromX, int fromY, int& toX, int& toY);

    static std::atomic<bool> m_leftMouseDown;
    static std::atomic<bool> m_centerMouseDown;
    static std::atomic<bool> m_rightMouseDown;
    static std::atomic<int32_t> m_clickCount;
    static std::atomic<int32_t> m_lastButtonDown;
    /// Microseconds of the clock in use; the load time at start.
    static std::atomic<int64_t> m_lastMouseDownTime;

    /// The longest gap between presses of one button that still counts as a
    /// further click, in microseconds (inclusive).
    static constexpr int64_t kMultiClickMicros = 500000;

private:
    int64_t now() const;

    EventPoster& m_poster;
    std::atomic<int>& m_cursorX;
    std::atomic<int>& m_cursorY;
    Clock m_clock;
    MouseEvent m_event;
};

} // namespace kiv
