#pragma once
// Synthetic input for the console session: pointer moves, button presses,
// wheel steps and key events, as the OS posts them at its input stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kiv {

/// The pointer buttons a remote client can press.
enum class PointerButton
{
    Left,
    Middle,
    Right,
};

/// Event-flag bits of a key-down, in the Quartz event-flag layout.
namespace KeyFlags {
constexpr uint64_t AlphaShift = 0x10000;
constexpr uint64_t Shift = 0x20000;
constexpr uint64_t Control = 0x40000;
constexpr uint64_t Option = 0x80000;
constexpr uint64_t Command = 0x100000;
constexpr uint64_t SecondaryFn = 0x800000;
} // namespace KeyFlags

/// The desktop keyboard's modifiers as the OS reports them: the modifier keys
/// held down (by anyone, a poster included) and the locks that are on. A
/// latched modifier (sticky keys) counts as held for the next key, a latched
/// lock as on.
struct KeyboardModifierReport
{
    bool shift = false;
    bool control = false;
    bool alt = false;   ///< the left Option key's modifier (Alt)
    bool altGr = false; ///< the right Option key's (the layout's third level)
    bool command = false;
    bool capsLock = false;
    bool numLock = false;
    bool scrollLock = false;
};

/// Posts input events into the session of the display named by $DISPLAY.
/// Implementations serialise their own calls, so any thread may post; the
/// order of events is the callers'.
class EventPoster
{
public:
    virtual ~EventPoster();

    /// False when no input stream could be opened; every post then fails.
    virtual bool ok() const = 0;

    /// Moves the pointer to (x, y) in global display coordinates. dragged:
    /// the button held during the move, or none for a plain move.
    virtual bool movePointer(int x, int y, const PointerButton* dragged) = 0;
    /// Presses or releases a button at (x, y); clickState is the OS click
    /// count (1 single, 2 double, ...). Negative coordinates mean "where the
    /// pointer is".
    virtual bool postButton(int x, int y, PointerButton button, bool down, int clickState) = 0;
    /// Scrolls by a number of pixels (positive: up / left as the OS counts);
    /// a backend with coarser steps carries the remainder to the next call.
    virtual bool postScroll(int pixelsY, int pixelsX) = 0;
    /// Presses (down) or releases a key given by its macOS virtual key code;
    /// flags: the modifier state the key-down shall carry (KeyFlags bits), or
    /// none: the event keeps the modifier state the system gives it.
    virtual bool postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags) = 0;

    /// The current pointer position; false when it cannot be read.
    virtual bool pointerPosition(int& x, int& y) = 0;

    /// What the desktop's keyboard holds right now, read on this poster's own
    /// input stream, so that every event posted before is in it. False when
    /// the OS gives no such report (the default); report is then all off.
    virtual bool readModifiers(KeyboardModifierReport& report);

    /// Releases every key this poster still holds down and gives back what it
    /// changed on the desktop while holding them; for the end of the process.
    virtual void releaseHeldKeys() {}

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<EventPoster> create();

    /// The process's one poster, made by create() on first use and never
    /// destroyed. Keys and pointer events both go through it, so the OS sees
    /// them in the order they were posted (two connections would let the
    /// input stream interleave them as it likes). Any thread.
    static EventPoster& shared();
    /// releaseHeldKeys of the shared poster, when one was made. Any thread.
    static void releaseShared();

    /// Sets what runs just before a client's pointer button goes down, on the
    /// thread that posts the press (the keyboard puts down a modifier whose
    /// press it put off, so that the click carries it); an empty one: nothing.
    /// Any thread.
    static void setBeforeButtonDown(std::function<void()> hook);
    /// Runs that hook, if one is set. Any thread; the hook runs outside the
    /// lock that guards it.
    static void beforeButtonDown();
};

} // namespace kiv
