/*
 * Supplies the default wait for backends without change detection: sleep, then report none.
 */
#include "ScreenCapture.h"

#include <thread>

namespace kiv {

ScreenCapture::~ScreenCapture() = default;

bool ScreenCapture::waitForChange(std::chrono::steady_clock::time_point until)
{
    std::this_thread::sleep_until(until);
    return false;
}

} // namespace kiv
