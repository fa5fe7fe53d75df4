#pragma once
// Injection of pointer movements into the console session.

namespace kiv {

/// Moves the OS pointer. This build has no pointer backend yet, so moves do
/// not reach the screen. Any thread.
class MouseEventHandler
{
public:
    MouseEventHandler() = default;
    ~MouseEventHandler() = default;

    /// Moves the pointer 3 pixels on each axis (towards larger values when
    /// the coordinate is below 4, else towards smaller values), logs the move
    /// at debug and returns the target in x and y.
    static void doMouseMicroMove(int& x, int& y);
    /// The target of a micro move from the given position.
    static void microMoveTarget(int fromX, int fromY, int& toX, int& toY);
};

} // namespace kiv
