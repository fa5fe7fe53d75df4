#include "VideoSourceTypes.h"

namespace kiv {

const std::string VideoSourceTypes::AutoDetectString = "auto";
const std::string VideoSourceTypes::StreamVideoSourceString = "stream";
const std::string VideoSourceTypes::OSXQuartzVideoSourceString = "quartz";

std::string VideoSourceTypes::toString(VSType type)
{
    switch (static_cast<int>(type)) {
    case AutoDetect:
        return AutoDetectString;
    case Stream:
        return StreamVideoSourceString;
    case Quartz:
        return OSXQuartzVideoSourceString;
    default:
        return "Undefined";
    }
}

} // namespace kiv
