#pragma once
// Reading the position of the OS pointer.

namespace kiv {

/// Static pointer queries; any thread. This build has no pointer backend
/// yet: the position cannot be read and stays at 0, 0.
class LocalCursor
{
public:
    /// Writes the pointer position; false when it cannot be read.
    static bool getCurrentCursorPosition(int& x, int& y);
};

} // namespace kiv
