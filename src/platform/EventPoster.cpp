/*
 * Holds one process-wide hook, replaced and copied under a mutex, and the default modifier report,
 * which is all off.
 */
#include "EventPoster.h"

#include <mutex>
#include <utility>

namespace kiv {

namespace {
std::mutex s_hookMutex;
std::function<void()> s_beforeButtonDown;
} // namespace

EventPoster::~EventPoster() = default;

bool EventPoster::readModifiers(KeyboardModifierReport& report)
{
    report = KeyboardModifierReport();
    return false;
}

void EventPoster::setBeforeButtonDown(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(s_hookMutex);
    s_beforeButtonDown = std::move(hook);
}

void EventPoster::beforeButtonDown()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(s_hookMutex);
        // Calling a copy after unlocking lets the hook call setBeforeButtonDown itself without
        // deadlocking.
        hook = s_beforeButtonDown;
    }
    if (hook)
        hook();
}

} // namespace kiv
