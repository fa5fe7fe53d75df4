#pragma once
// The keyboard layout the desktop uses right now, as an input-source record
// (an identifier whose last dot-separated piece names the layout, and a
// human-readable name), and the characters its keys type.

#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

/// The current input source.
struct KeyboardInputSource
{
    std::string identifier;    ///< e.g. "org.x.xkb.us"; the layout's short name is the last piece
    std::string localizedName; ///< e.g. "English (US)"
};

/// What a key translation is for: the character a key shows, or what a key
/// press types (the one that completes a dead key).
enum class KeyAction
{
    Down = 0,
    Display = 3,
};

/// Modifier bits of a translation, in the Mac's classic layout.
namespace KeyModifiers {
constexpr unsigned Shift = 2;
constexpr unsigned AlphaLock = 4;
constexpr unsigned Option = 8;
} // namespace KeyModifiers

/// Source of the current keyboard layout and translator over a snapshot of
/// its keymap. read() keeps no state; loadKeymap() replaces the snapshot that
/// translate() reads, under the instance's own lock, so any thread may call.
class KeyboardLayout
{
public:
    virtual ~KeyboardLayout();

    /// Fills source (cleared first); false when no layout can be read (no
    /// display, no keyboard extension), source then stays empty.
    virtual bool read(KeyboardInputSource& source) const = 0;

    /// Takes a snapshot of the current keymap and of the locale's compose
    /// table; false when none can be read (translate then types nothing).
    virtual bool loadKeymap() = 0;

    /// What the key at a macOS virtual key code types with the modifiers.
    /// With deadKeyState 0, a dead key sets deadKeyState and gives its accent;
    /// with a deadKeyState left by a dead key, a Down translation gives the
    /// composed character (or the accent followed by the key's character
    /// when they do not compose) and clears the state. out is emptied first;
    /// it stays empty for a key that types no character. False when the key
    /// code is outside the keymap or no keymap is loaded.
    virtual bool translate(uint16_t macKeyCode, KeyAction action, unsigned modifiers, uint32_t& deadKeyState,
                           std::u16string& out) const = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<KeyboardLayout> create();
};

} // namespace kiv
