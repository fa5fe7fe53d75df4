#include "VideoSourceTypes.h"

namespace kiv {

const std::string VideoSourceTypes::AutoDetectString = "auto";
const std::string VideoSourceTypes::StreamVideoSourceString = "stream";
const std::string VideoSourceTypes::OSXQuartzVideoSourceString = "quartz";

} // namespace kiv
