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

    /// The process's input poster on the console display, opened on first
    /// use and kept for the life of the process.
    static EventPoster& osPoster();
};

} // namespace kiv
