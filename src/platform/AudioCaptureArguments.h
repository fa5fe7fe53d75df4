#pragma once
// The capture program's arguments as the server builds them for the macOS
// audio input, turned into those of this system's FFmpeg: the input
// "-f avfoundation -i none:N" becomes "-f pulse -i <capture device N>", and
// "none:<name>" of a configured device "-f pulse -i <name>".

#include <string>
#include <vector>

namespace kiv {

/// Pure argument rewriting of the "ffmpeg-audio" program; any thread.
class AudioCaptureArguments
{
public:
    /// The FFmpeg the program runs.
    static const char* const FFMPEG_PATH;

    /// args without the program name; devices in the system's order. On
    /// success out holds the arguments for FFmpeg (without its name).
    /// False, with the reason in error, for a device number without a
    /// device or a device word that is not "none:" and a number or the
    /// name of a listed device.
    static bool rewrite(const std::vector<std::string>& args, const std::vector<std::string>& devices,
                        std::vector<std::string>& out, std::string& error);
};

} // namespace kiv
