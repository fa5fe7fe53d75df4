/*
 * Builds the outside encoder's command line and runs it for a one-frame capture test.
 */
#include "StreamVideoSourceH264.h"

#include "CaptureDeviceLookup.h"
#include "KivConversions.h"
#include "KivExecuteCmd.h"
#include "KivLogger.h"
#include "KivOSCmd.h"

namespace kiv {

void StreamVideoSourceH264::configureInstance()
{
}

void StreamVideoSourceH264::configureEncoderParameter()
{
}

std::string StreamVideoSourceH264::encoderPath()
{
    // No separator is added, so gAppPath has to end with one.
    return gAppPath + "ffmpeg";
}

bool StreamVideoSourceH264::testStreamEncoder(bool /*verbose*/)
{
    const std::string program = encoderPath();
    // The device index is looked up with the same encoder program and replaces the [AVINDEX] mark;
    // ":none" leaves audio out of the capture.
    const std::string input = updateParameter(
        " -v 0 -f avfoundation -r 10 -i [AVINDEX]:none", "[AVINDEX]",
        std::to_string(CaptureDeviceLookup::getAvFoundationDeviceFFmpeg(program, 0)));
    const std::string args =
        input + " -vcodec libx264   -maxrate 1M -pix_fmt yuv420p -f h264 -an " + " -frames 1 - ";
    // Logged before the run, so the exact command can be repeated by hand.
    KIV_DEBUG("Testing capture: " + program + args);
    bool hasOutput = true;
    bool started = false;
    if (encoderSupported("Video Encoder Support", program, args, hasOutput, started))
        return true;
    KIV_DEBUG("Can't capture frame at the moment");
    return false;
}

} // namespace kiv
