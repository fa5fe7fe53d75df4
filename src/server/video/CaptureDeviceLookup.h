#pragma once
// Finding the capture-device index of a screen: the outside encoder numbers
// its capture devices cameras first, then muxed devices, then one per
// screen, so a screen's index depends on the other devices present.

#include <string>

extern "C" {
/// The index of the capture device at position, its name written into
/// buffer (at most size bytes with the terminator); -1 past the end of the
/// list (buffer untouched).
__attribute__((visibility("default"))) int getVideoDevice(char* buffer, int size, unsigned position);
/// The capture-device index of a screen; -1 when there is no such screen.
__attribute__((visibility("default"))) int getAVIndexForScreen(unsigned screen);
}

namespace kiv {

/// The stream video source's device lookup: asks the encoder program for its
/// device list, or counts the devices in process. Asking the program means
/// starting it, seconds on a busy machine before the encoder itself can
/// start, so deviceIndexOf remembers each screen's index while the displays
/// stay the same. Any thread: the queries run without a lock held (each
/// starts its own process), the remembered indexes are guarded by their own
/// lock.
class CaptureDeviceLookup
{
public:
    /// The label of the encoder query's log lines.
    static const char* const kQueryName;

    /// Asks the encoder at programPath for its device list and returns the
    /// index of screen n; n itself when no line names it (named false then).
    static int getAvFoundationDeviceFFmpeg(const std::string& programPath, int screen, bool* named = nullptr);
    /// The index of screen n in a device listing; n itself when no line names
    /// it (logged, named false).
    static int parseDeviceIndex(const std::string& listing, int screen, bool* named = nullptr);
    /// getAvFoundationDeviceFFmpeg with up to three attempts, 2 s apart; -1
    /// after three negative results. sourceId prefixes the log lines.
    static int getAvFoundationDevice(const std::string& sourceId, const std::string& programPath, int screen,
                                     bool* named = nullptr);
    /// The index of screen n for the encoder at programPath: the one found
    /// before while the set of online displays (their numbers, system ids and
    /// positions) is the one it was found with, else looked up
    /// (getAvFoundationDevice) and remembered when the listing named the
    /// screen. remembered tells whether the index came from memory.
    static int deviceIndexOf(const std::string& sourceId, const std::string& programPath, int screen,
                             bool& remembered);
    /// Forgets the remembered index of screen n when it is still index: an
    /// encoder started with it delivered nothing (the devices may have been
    /// renumbered without a display change, a camera plugged in, say).
    static void forgetDeviceIndex(const std::string& programPath, int screen, int index);
    /// The in-process count: getAVIndexForScreen, else (logged) n itself.
    static int getAvFoundationDeviceAvFoundation(int screen);
    /// Logs every capture device at information (true) or debug level.
    static void listAVVideoDevices(bool informationLevel);
};

} // namespace kiv
