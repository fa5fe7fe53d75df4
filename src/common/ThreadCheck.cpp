/*
 * Checks that code bound to one thread runs on it, and counts and logs each violation. Depending
 * on the environment and the build, a violation then aborts the process or returns false to the
 * caller.
 */
#include "ThreadCheck.h"

#include "KivLogger.h"
#include "KivThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

// Present in sanitizer runtimes only: the stack of a violation goes with it.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace kiv {

namespace {

std::atomic<uint64_t> s_threadViolations{0};

} // namespace

bool assertOnThread(KivThread* owner, const char* what)
{
    // Null must be tested first, since the last test uses owner. While the owner's body is not
    // running, calls from other threads are accepted.
    if (owner == nullptr || KivThread::current() == owner || !owner->bodyRunning())
        return true;
    s_threadViolations.fetch_add(1);
    const std::string text = std::string("Thread check: ") + what + " called on thread '" +
                             ThreadCheck::currentThreadName() + "', owned by thread '" + owner->id() + "'";
    KivLogger::error(text);
    const bool abortNow = ThreadCheck::aborts();
    if (abortNow || __sanitizer_print_stack_trace != nullptr)
    {
        // Printed before the stack trace and the abort, so that stderr shows the reason next to
        // them.
        std::fprintf(stderr, "%s\n", text.c_str());
        if (__sanitizer_print_stack_trace != nullptr)
            __sanitizer_print_stack_trace();
    }
    if (abortNow)
        std::abort();
    return false;
}

namespace ThreadCheck {

uint64_t violations()
{
    return s_threadViolations.load();
}

bool aborts()
{
    // Read at each violation, so that a test can run both modes.
    const char* mode = std::getenv("TESSEL_THREAD_CHECK");
    // The variable overrides the build's choice in both directions; other values leave it to the
    // macro.
    if (mode != nullptr && std::strcmp(mode, "abort") == 0)
        return true;
    if (mode != nullptr && std::strcmp(mode, "log") == 0)
        return false;
#ifdef TESSEL_THREAD_CHECK_ABORT
    return true;
#else
    return false;
#endif
}

std::string currentThreadName()
{
    if (KivThread* self = KivThread::current())
        return self->id();
    // Threads not started as a KivThread fall back to their system name.
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0)
        return "?";
    return name;
}

} // namespace ThreadCheck

} // namespace kiv
