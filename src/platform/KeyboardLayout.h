#pragma once
// The keyboard layout the desktop uses right now, as an input-source record:
// an identifier whose last dot-separated piece names the layout, and a
// human-readable name.

#include <memory>
#include <string>

namespace kiv {

/// The current input source.
struct KeyboardInputSource
{
    std::string identifier;    ///< e.g. "org.x.xkb.us"; the layout's short name is the last piece
    std::string localizedName; ///< e.g. "English (US)"
};

/// Read-only source of the current keyboard layout. Implementations keep no
/// state between calls, so one instance may be used from any thread.
class KeyboardLayout
{
public:
    virtual ~KeyboardLayout();

    /// Fills source (cleared first); false when no layout can be read (no
    /// display, no keyboard extension), source then stays empty.
    virtual bool read(KeyboardInputSource& source) const = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<KeyboardLayout> create();
};

} // namespace kiv
