#pragma once
// Reading the position of the OS pointer.

namespace kiv {

class EventPoster;

/// Static pointer queries; any thread (the poster serialises its calls).
class LocalCursor
{
public:
    /// Writes the pointer position and returns true; false with x and y
    /// unchanged when it cannot be read.
    static bool getCurrentCursorPosition(int& x, int& y);

    /// The process's input poster on the console display (the one the
    /// keyboard posts through too, so clicks and keys keep their order).
    static EventPoster& osPoster();
};

} // namespace kiv
