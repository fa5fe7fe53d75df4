/*
 * Holds the names of the video source kinds and maps a kind to its name.
 */
#include "VideoSourceTypes.h"

namespace kiv {

const std::string VideoSourceTypes::AutoDetectString = "auto";
const std::string VideoSourceTypes::StreamVideoSourceString = "stream";
const std::string VideoSourceTypes::OSXQuartzVideoSourceString = "quartz";

} // namespace kiv

namespace kiv {

std::string VideoSourceTypes::toString(VSType type)
{
    switch (type)
    {
    case AutoDetect:
        return AutoDetectString;
    case StreamVideoSource:
        return StreamVideoSourceString;
    case OSXQuartzVideoSource:
        return OSXQuartzVideoSourceString;
    }
    // With no default label above, a compiler can warn about an enumerator that has no case.
    return "Undefined";
}

} // namespace kiv
