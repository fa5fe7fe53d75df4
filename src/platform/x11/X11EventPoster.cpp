#include "X11EventPoster.h"
#include "X11Open.h"

#include "X11Pointer.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace kiv {

namespace {

// X keycodes of the evdev positions (evdev code + 8) the server uses.
constexpr unsigned kShiftL = 50;
constexpr unsigned kShiftR = 62;
constexpr unsigned kControlL = 37;
constexpr unsigned kControlR = 105;
constexpr unsigned kSuperL = 133;
constexpr unsigned kSuperR = 134;
constexpr unsigned kCapsLock = 66;
constexpr unsigned kPrint = 107;

constexpr uint16_t kMacKey3 = 0x14;
constexpr uint16_t kMacOptionL = 0x3A;
constexpr uint16_t kMacOptionR = 0x3D;

// macOS virtual key code -> X keycode of the key at the same place on a PC
// keyboard (0: no such key). Option is resolved at run time, see keycodeFor.
constexpr std::pair<uint16_t, uint8_t> kPositions[] = {
    {0x00, 38},      {0x01, 39},      {0x02, 40},        {0x03, 41},        {0x04, 43},      {0x05, 42},
    {0x06, 52},      {0x07, 53},      {0x08, 54},        {0x09, 55},        {0x0A, 94},      {0x0B, 56},
    {0x0C, 24},      {0x0D, 25},      {0x0E, 26},        {0x0F, 27},        {0x10, 29},      {0x11, 28},
    {0x12, 10},      {0x13, 11},      {0x14, 12},        {0x15, 13},        {0x16, 15},      {0x17, 14},
    {0x18, 21},      {0x19, 18},      {0x1A, 16},        {0x1B, 20},        {0x1C, 17},      {0x1D, 19},
    {0x1E, 35},      {0x1F, 32},      {0x20, 30},        {0x21, 34},        {0x22, 31},      {0x23, 33},
    {0x24, 36},      {0x25, 46},      {0x26, 44},        {0x27, 48},        {0x28, 45},      {0x29, 47},
    {0x2A, 51},      {0x2B, 59},      {0x2C, 61},        {0x2D, 57},        {0x2E, 58},      {0x2F, 60},
    {0x30, 23},      {0x31, 65},      {0x32, 49},        {0x33, 22},        {0x35, 9},       {0x36, kSuperR},
    {0x37, kSuperL}, {0x38, kShiftL}, {0x39, kCapsLock}, {0x3B, kControlL}, {0x3C, kShiftR}, {0x3E, kControlR},
    {0x40, 195},     {0x41, 91},      {0x43, 63},        {0x45, 86},        {0x47, 77},      {0x48, 123},
    {0x49, 122},     {0x4A, 121},     {0x4B, 106},       {0x4C, 104},       {0x4E, 82},      {0x4F, 196},
    {0x50, 197},     {0x51, 125},     {0x52, 90},        {0x53, 87},        {0x54, 88},      {0x55, 89},
    {0x56, 83},      {0x57, 84},      {0x58, 85},        {0x59, 79},        {0x5A, 198},     {0x5B, 80},
    {0x5C, 81},      {0x5D, 132},     {0x5E, 97},        {0x5F, 103},       {0x60, 71},      {0x61, 72},
    {0x62, 73},      {0x63, 69},      {0x64, 74},        {0x65, 75},        {0x66, 131},     {0x67, 95},
    {0x68, 130},     {0x69, 191},     {0x6A, 194},       {0x6B, 192},       {0x6D, 76},      {0x6F, 96},
    {0x71, 193},     {0x72, 118},     {0x73, 110},       {0x74, 112},       {0x75, 119},     {0x76, 70},
    {0x77, 115},     {0x78, 68},      {0x79, 117},       {0x7A, 67},        {0x7B, 113},     {0x7C, 114},
    {0x7D, 116},     {0x7E, 111},
};

unsigned xButton(PointerButton button)
{
    switch (button)
    {
    case PointerButton::Left:
        return 1;
    case PointerButton::Middle:
        return 2;
    case PointerButton::Right:
        return 3;
    }
    return 1;
}

} // namespace

X11EventPoster::X11EventPoster()
{
    Display* display = openX11Display();
    if (display == nullptr)
        return;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor))
    {
        closeX11Display(display);
        return;
    }
    // Synthetic events must not be lost to a grab of another client.
    XTestGrabControl(display, True);
    m_level3Keycode = XKeysymToKeycode(display, XK_ISO_Level3_Shift);
    m_altKeycode = XKeysymToKeycode(display, XK_Alt_L);
    m_altMask = XkbKeysymToModifiers(display, XK_Alt_L);
    m_level3Mask = XkbKeysymToModifiers(display, XK_ISO_Level3_Shift);
    m_superMask = XkbKeysymToModifiers(display, XK_Super_L);
    m_numLockMask = XkbKeysymToModifiers(display, XK_Num_Lock);
    m_scrollLockMask = XkbKeysymToModifiers(display, XK_Scroll_Lock);
    if (m_numLockMask != 0)
        XkbLockModifiers(display, XkbUseCoreKbd, m_numLockMask, m_numLockMask);
    XFlush(display);
    m_display = display;
}

X11EventPoster::~X11EventPoster()
{
    if (m_display == nullptr)
        return;
    // Leave no key down, and no key without its auto-repeat, behind us.
    releaseHeldKeys();
    closeX11Display(m_display);
}

void X11EventPoster::releaseHeldKeys()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr)
        return;
    while (!m_heldKeys.empty())
        releaseKey(m_heldKeys.begin()->first);
    for (unsigned keycode : m_heldModifiers)
        fakeKey(keycode, false);
    m_heldModifiers.clear();
    XFlush(m_display);
}

unsigned X11EventPoster::xKeycodeByPosition(uint16_t macKeyCode)
{
    for (const auto& entry : kPositions)
        if (entry.first == macKeyCode)
            return entry.second;
    return 0;
}

int X11EventPoster::wheelSteps(int& pixels)
{
    int steps = pixels / kPixelsPerWheelStep;
    pixels -= steps * kPixelsPerWheelStep;
    return steps;
}

unsigned X11EventPoster::keycodeFor(uint16_t macKeyCode) const
{
    // The left Option key is Alt, as on a PC keyboard (menus, shortcuts); the
    // right one chooses the layout's third level (AltGr).
    if (macKeyCode == kMacOptionL)
        return m_altKeycode != 0 ? m_altKeycode : m_level3Keycode;
    if (macKeyCode == kMacOptionR)
        return m_level3Keycode;
    return xKeycodeByPosition(macKeyCode);
}

std::array<X11EventPoster::ModifierGroup, 4> X11EventPoster::modifierGroups() const
{
    return {{
        {KeyFlags::Shift, {kShiftL, kShiftR}},
        {KeyFlags::Control, {kControlL, kControlR}},
        {KeyFlags::Option, {m_level3Keycode, m_altKeycode}},
        {KeyFlags::Command, {kSuperL, kSuperR}},
    }};
}

bool X11EventPoster::isModifier(unsigned keycode) const
{
    for (const auto& group : modifierGroups())
        for (unsigned key : group.keys)
            if (key != 0 && key == keycode)
                return true;
    return false;
}

void X11EventPoster::fakeKey(unsigned keycode, bool down)
{
    XTestFakeKeyEvent(m_display, keycode, down ? True : False, CurrentTime);
}

void X11EventPoster::holdKey(unsigned keycode)
{
    // The X server repeats a held key by itself once its delay has passed; a
    // key-up that comes late (a busy link, a busy server) would then type the
    // key again and again, with whatever modifiers hold by then. Keys posted
    // here repeat only as the client repeats them: auto-repeat goes off for
    // this one key while it is down.
    if (m_heldKeys.count(keycode) != 0)
    {
        // The client's own repeat of a key already down. X drops a press of a
        // key that is down, so it goes out as X's auto-repeat would send it:
        // a release and a press, with the setting saved at the first press.
        // Modifiers and locks do not repeat (a second Caps Lock press would
        // toggle the lock).
        if (!isModifier(keycode) && keycode != kCapsLock)
        {
            fakeKey(keycode, false);
            fakeKey(keycode, true);
        }
        return;
    }
    XKeyboardState state{};
    XGetKeyboardControl(m_display, &state);
    const bool repeats = keycode < 256 && (state.auto_repeats[keycode / 8] & (1u << (keycode % 8))) != 0;
    m_heldKeys[keycode] = repeats;
    if (repeats)
    {
        XKeyboardControl control{};
        control.key = static_cast<int>(keycode);
        control.auto_repeat_mode = AutoRepeatModeOff;
        XChangeKeyboardControl(m_display, KBKey | KBAutoRepeatMode, &control);
    }
    fakeKey(keycode, true);
}

void X11EventPoster::releaseKey(unsigned keycode)
{
    fakeKey(keycode, false);
    auto held = m_heldKeys.find(keycode);
    if (held == m_heldKeys.end())
        return;
    if (held->second)
    {
        XKeyboardControl control{};
        control.key = static_cast<int>(keycode);
        control.auto_repeat_mode = AutoRepeatModeOn;
        XChangeKeyboardControl(m_display, KBKey | KBAutoRepeatMode, &control);
    }
    m_heldKeys.erase(held);
}

bool X11EventPoster::movePointer(int x, int y, const PointerButton* /*dragged*/)
{
    // X turns a move with a button held into a drag by itself.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr)
        return false;
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XFlush(m_display);
    return true;
}

bool X11EventPoster::postButton(int x, int y, PointerButton button, bool down, int /*clickState*/)
{
    // X clients count multiple clicks themselves from the press times.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr)
        return false;
    if (x >= 0 && y >= 0)
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(m_display, xButton(button), down ? True : False, CurrentTime);
    XFlush(m_display);
    return true;
}

bool X11EventPoster::postScroll(int pixelsY, int pixelsX)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr)
        return false;
    const int limit = kMaxWheelStepsPerEvent * kPixelsPerWheelStep;
    m_remainderY = std::clamp(m_remainderY + std::clamp(pixelsY, -limit, limit), -limit, limit);
    m_remainderX = std::clamp(m_remainderX + std::clamp(pixelsX, -limit, limit), -limit, limit);
    const int stepsY = wheelSteps(m_remainderY);
    const int stepsX = wheelSteps(m_remainderX);
    // Positive pixels scroll up (button 4) or left (button 6).
    const unsigned buttonY = stepsY > 0 ? 4 : 5;
    const unsigned buttonX = stepsX > 0 ? 6 : 7;
    for (int i = 0; i < (stepsY < 0 ? -stepsY : stepsY); ++i)
    {
        XTestFakeButtonEvent(m_display, buttonY, True, CurrentTime);
        XTestFakeButtonEvent(m_display, buttonY, False, CurrentTime);
    }
    for (int i = 0; i < (stepsX < 0 ? -stepsX : stepsX); ++i)
    {
        XTestFakeButtonEvent(m_display, buttonX, True, CurrentTime);
        XTestFakeButtonEvent(m_display, buttonX, False, CurrentTime);
    }
    XFlush(m_display);
    return true;
}

bool X11EventPoster::postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> givenFlags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr)
        return false;

    const std::array<ModifierGroup, 4> groups = modifierGroups();

    unsigned keycode = keycodeFor(macKeyCode);
    if (!down)
    {
        if (macKeyCode == kMacKey3 && m_printDown)
        {
            keycode = kPrint;
            m_printDown = false;
        }
        if (keycode == 0)
            return false;
        releaseKey(keycode);
        m_heldModifiers.erase(keycode);
        XFlush(m_display);
        return true;
    }

    uint64_t flags = givenFlags.value_or(0);
    if (macKeyCode == kMacKey3 && (flags & KeyFlags::Command) != 0 && (flags & KeyFlags::Shift) != 0)
    {
        // The screenshot shortcut of the Mac is the Print key here, pressed alone.
        keycode = kPrint;
        flags = 0;
        m_printDown = true;
    }
    if (keycode == 0)
        return false;
    if (isModifier(keycode) || keycode == kCapsLock || !givenFlags)
    {
        holdKey(keycode);
        if (isModifier(keycode))
            m_heldModifiers.insert(keycode);
        XFlush(m_display);
        return true;
    }

    // Bring the held modifiers in line with the flags for this one key-down,
    // then put them back as they were.
    std::vector<unsigned> pressed;
    std::vector<unsigned> released;
    for (const auto& group : groups)
    {
        if (group.keys.front() == 0)
            continue;
        std::vector<unsigned> held;
        for (unsigned key : group.keys)
            if (m_heldModifiers.count(key) != 0)
                held.push_back(key);
        const bool wanted = (flags & group.flag) != 0;
        if (wanted && held.empty())
            pressed.push_back(group.keys.front());
        else if (!wanted)
            released.insert(released.end(), held.begin(), held.end());
    }
    for (unsigned key : released)
        fakeKey(key, false);
    for (unsigned key : pressed)
        fakeKey(key, true);
    holdKey(keycode);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        fakeKey(*it, false);
    for (unsigned key : released)
        fakeKey(key, true);
    XFlush(m_display);
    return true;
}

bool X11EventPoster::pointerPosition(int& x, int& y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return queryRootPointer(m_display, x, y);
}

bool X11EventPoster::readModifiers(KeyboardModifierReport& report)
{
    report = KeyboardModifierReport();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_display == nullptr || x11ConnectionLost(m_display))
        return false;
    // A round trip on the connection the keys go out on: the X server has
    // handled every key posted here before it answers.
    XkbStateRec state{};
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success)
        return false;
    const unsigned held = static_cast<unsigned>(state.base_mods | state.latched_mods);
    const unsigned on = static_cast<unsigned>(state.locked_mods | state.latched_mods);
    auto any = [](unsigned mods, unsigned mask) { return mask != 0 && (mods & mask) != 0; };
    report.shift = any(held, ShiftMask);
    report.control = any(held, ControlMask);
    report.alt = any(held, m_altMask);
    report.altGr = any(held, m_level3Mask);
    report.command = any(held, m_superMask);
    report.capsLock = any(on, LockMask);
    report.numLock = any(on, m_numLockMask);
    report.scrollLock = any(on, m_scrollLockMask);
    return true;
}

std::unique_ptr<EventPoster> EventPoster::create()
{
    return std::make_unique<X11EventPoster>();
}

namespace {
std::atomic<EventPoster*> s_sharedPoster{nullptr};
} // namespace

EventPoster& EventPoster::shared()
{
    // Never destroyed: threads may still post while the process exits.
    static EventPoster* const poster = [] {
        EventPoster* made = create().release();
        s_sharedPoster.store(made);
        return made;
    }();
    return *poster;
}

void EventPoster::releaseShared()
{
    if (EventPoster* poster = s_sharedPoster.load())
        poster->releaseHeldKeys();
}

} // namespace kiv
