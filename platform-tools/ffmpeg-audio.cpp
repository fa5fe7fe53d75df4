// "ffmpeg-audio": the bundle's audio capture program. It takes the macOS
// capture arguments the server sends (audio device N of AVFoundation) and
// runs this system's FFmpeg on the Nth PulseAudio source instead. FFmpeg
// replaces this process (exec, no shell), so a signal sent to it reaches
// FFmpeg itself and its standard output stays the data pipe.

#include "AudioCaptureArguments.h"
#include "AudioDevices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> out;
    std::string error;
    if (!kiv::AudioCaptureArguments::rewrite(args, kiv::AudioDevices::create()->captureDeviceNames(), out, error))
    {
        std::fprintf(stderr, "ffmpeg-audio: %s\n", error.c_str());
        return 1;
    }
    out.insert(out.begin(), "ffmpeg");
    std::vector<char*> vector;
    for (std::string& arg : out)
        vector.push_back(&arg[0]);
    vector.push_back(nullptr);
    execv(kiv::AudioCaptureArguments::FFMPEG_PATH, vector.data());
    std::fprintf(stderr, "ffmpeg-audio: can't run %s: %s\n", kiv::AudioCaptureArguments::FFMPEG_PATH,
                 std::strerror(errno));
    return 1;
}
