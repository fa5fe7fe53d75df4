#pragma once
// Deadlines of the tests' waits, stretched for slow builds.

#include <chrono>

namespace tessel_test {

/// A deadline times TESSEL_DEADLINE_SCALE (a whole number, 1 when unset).
/// Slow builds such as ThreadSanitizer's set it, so that a wait for a
/// condition keeps its meaning there; waitUntil and the log capture's
/// waitFor apply it themselves.
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

/// TESSEL_DEADLINE_SCALE itself: how many times slower this build runs.
int deadlineScale();

} // namespace tessel_test
