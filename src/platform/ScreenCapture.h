#pragma once
// Pictures of the desktop for the native video source: one rectangle of the
// screen, scaled to the stream size, as four bytes per pixel R, G, B, A.

#include <chrono>
#include <memory>
#include <string>

namespace kiv {

/// A rectangle of the desktop, in pixels of the whole screen.
struct ScreenRect
{
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
};

/// One capture source. An instance is used by one thread at a time (it
/// holds its own connection to the window system); create one per capture
/// thread.
class ScreenCapture
{
public:
    virtual ~ScreenCapture();

    /// Takes a picture of area and writes it scaled to outWidth x outHeight
    /// into out: rows of 4 x outWidth bytes, top row first, bytes R, G, B, A
    /// (A 255). False, with out unspecified, when no picture could be taken.
    virtual bool capture(const ScreenRect& area, unsigned char* out, unsigned int outWidth, unsigned int outHeight) = 0;
    /// The backend and what it captures, for the log ("X11 on :0").
    virtual std::string description() const = 0;
    /// How many of the captures so far found the screen unchanged and were
    /// served from the last picture without asking the window system.
    virtual unsigned long unchangedCaptures() const { return 0; }
    /// Waits until the screen changes or until passes, whichever comes
    /// first; true when it changed. A backend that cannot tell waits until
    /// then and says false.
    virtual bool waitForChange(std::chrono::steady_clock::time_point until);

    /// The backend of this build for the current desktop, or null when none
    /// is available; the choice is logged once per process.
    static std::unique_ptr<ScreenCapture> create();
};

} // namespace kiv
