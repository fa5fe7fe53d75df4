#include "AudioCaptureArguments.h"

#include <cctype>

namespace kiv {

const char* const AudioCaptureArguments::FFMPEG_PATH = "/usr/bin/ffmpeg";

bool AudioCaptureArguments::rewrite(const std::vector<std::string>& args, const std::vector<std::string>& devices,
                                    std::vector<std::string>& out, std::string& error)
{
    out.clear();
    // Standard input is not the program's: it reads nothing from it.
    out.push_back("-nostdin");
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const bool input =
            i + 3 < args.size() && args[i] == "-f" && args[i + 1] == "avfoundation" && args[i + 2] == "-i";
        if (!input)
        {
            out.push_back(args[i]);
            continue;
        }
        const std::string& device = args[i + 3];
        static const std::string prefix = "none:";
        std::string number = device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : "";
        bool digits = !number.empty() && number.size() < 6;
        for (char c : number)
            digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
        // A configured device comes by its name ("none:<name>"), as AVFoundation takes it too.
        const bool named = !number.empty() && !digits;
        std::string chosen;
        if (named)
        {
            for (const std::string& name : devices)
                if (name == number)
                    chosen = name;
            if (chosen.empty())
            {
                error = "Not an audio capture device: '" + device + "' (" + std::to_string(devices.size()) + " found)";
                return false;
            }
        }
        else if (!digits)
        {
            error = "Not an audio capture device: '" + device + "'";
            return false;
        }
        else
        {
            const std::size_t index = static_cast<std::size_t>(std::stoul(number));
            if (index >= devices.size())
            {
                error = "No audio capture device " + number + " (" + std::to_string(devices.size()) + " found)";
                return false;
            }
            chosen = devices[index];
        }
        out.push_back("-f");
        out.push_back("pulse");
        // The recording stream asks for the rate and channels the output
        // has: FFmpeg's own default (48 kHz) would make an idle sink switch
        // to it, and the server takes a new output rate for a new device
        // and restarts capture.
        for (std::size_t j = i + 4; j + 1 < args.size(); ++j)
        {
            if (args[j] == "-ar")
            {
                out.push_back("-sample_rate");
                out.push_back(args[j + 1]);
            }
            else if (args[j] == "-ac")
            {
                out.push_back("-channels");
                out.push_back(args[j + 1]);
            }
        }
        out.push_back("-i");
        out.push_back(chosen);
        i += 3;
    }
    return true;
}

} // namespace kiv
