#include "DownloadHub.h"

namespace kiv {

DownloadHub::~DownloadHub() = default;

} // namespace kiv
