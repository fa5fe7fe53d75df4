#pragma once
// Synthetic pointer and key input on an X display through the XTest extension.

#include "EventPoster.h"

#include <X11/Xlib.h>

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kiv {

/// Posts XTest events on its own connection to $DISPLAY. Buttons go out as
/// X buttons 1/2/3, wheel pixels as clicks of buttons 4/5 (6/7 sideways) with
/// the remainder carried, keys by position from macOS virtual key codes.
/// NumLock is switched on when the poster opens, so that keypad keys type
/// digits as on a Mac. A key the poster holds down does not auto-repeat on the
/// display (it repeats only as the client repeats it: a key-down of a key
/// already down goes out as a release and a press); its own auto-repeat
/// setting comes back when it is released. Every call runs under one mutex,
/// so any thread may post.
class X11EventPoster : public EventPoster
{
public:
    /// Wheel pixels per X wheel click; a common client notch (100) is one.
    static constexpr int kPixelsPerWheelStep = 33;
    /// Clicks one wheel event posts at most: a client's huge delta would
    /// otherwise post millions and hold the X connection for minutes.
    static constexpr int kMaxWheelStepsPerEvent = 50;

    X11EventPoster();
    ~X11EventPoster() override;
    X11EventPoster(const X11EventPoster&) = delete;
    X11EventPoster& operator=(const X11EventPoster&) = delete;

    bool ok() const override { return m_display != nullptr; }
    bool movePointer(int x, int y, const PointerButton* dragged) override;
    bool postButton(int x, int y, PointerButton button, bool down, int clickState) override;
    bool postScroll(int pixelsY, int pixelsX) override;
    bool postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags) override;
    bool pointerPosition(int& x, int& y) override;
    /// The core keyboard's XKB state: held are its base and latched
    /// modifiers, on its locked and latched ones; Alt, the third level,
    /// Super, NumLock and ScrollLock are the modifiers their keysyms map to.
    bool readModifiers(KeyboardModifierReport& report) override;
    void releaseHeldKeys() override;

    /// The X keycode at the position of a macOS virtual key code on a PC
    /// keyboard; 0 for a code without one.
    static unsigned xKeycodeByPosition(uint16_t macKeyCode);
    /// X wheel clicks for an accumulated pixel count: the clicks (signed) and
    /// the pixels left over, which keep the sign of the input.
    static int wheelSteps(int& pixels);

private:
    /// The modifier keys of one event flag.
    struct ModifierGroup
    {
        uint64_t flag;
        std::vector<unsigned> keys;
    };
    std::array<ModifierGroup, 4> modifierGroups() const;
    bool isModifier(unsigned keycode) const;
    unsigned keycodeFor(uint16_t macKeyCode) const;
    void fakeKey(unsigned keycode, bool down);
    /// Presses a key that stays down, with the display's auto-repeat off for
    /// it; a key already down is pressed again as an auto-repeat (release and
    /// press), a modifier or Caps Lock already down not at all.
    void holdKey(unsigned keycode);
    /// Releases a key and gives it back its auto-repeat setting.
    void releaseKey(unsigned keycode);

    Display* m_display = nullptr;
    std::mutex m_mutex;
    int m_remainderY = 0;
    int m_remainderX = 0;
    unsigned m_level3Keycode = 0;
    unsigned m_altKeycode = 0;
    /// The X modifier masks of Alt_L, ISO_Level3_Shift, Super_L, Num_Lock and
    /// Scroll_Lock (0: none).
    unsigned m_altMask = 0;
    unsigned m_level3Mask = 0;
    unsigned m_superMask = 0;
    unsigned m_numLockMask = 0;
    unsigned m_scrollLockMask = 0;
    /// Modifier keycodes this poster holds down.
    std::set<unsigned> m_heldModifiers;
    /// Every keycode this poster holds down, with whether the display
    /// auto-repeated it before.
    std::map<unsigned, bool> m_heldKeys;
    /// The "3" key went down as Print (Command-Shift-3), so its release does too.
    bool m_printDown = false;
};

} // namespace kiv
