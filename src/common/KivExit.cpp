#include "KivExit.h"

#include "KivCompToken.h"
#include "KivLogger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

namespace {

std::atomic<ShutdownHandler> s_shutdownHandler{nullptr};

} // namespace

bool isMainThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void kivExit(int status, bool immediate, const std::string& message)
{
    if (!message.empty())
    {
        const std::string text = "Exiting - " + message + " (" + std::to_string(status) + ")";
        if (compDebugLifted(KIV_COMP_OTHER))
            KivLogger::information(KivCompToken::lookupNames(KIV_COMP_OTHER, false) + ":" + text);
        else if (status != 0)
            KivLogger::warning(text);
        else
            KIV_DEBUG(text);
    }
    // exit() runs static destructors; with other threads still running that
    // is only safe on the main thread. Everywhere else the streams are
    // flushed and the process ends at once.
    if (immediate || !isMainThread())
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(status);
    }
    std::exit(status);
}

void setShutdownHandler(ShutdownHandler handler)
{
    s_shutdownHandler.store(handler);
}

void shutdownServer(int messageId, int finalCode)
{
    const ShutdownHandler handler = s_shutdownHandler.load();
    if (handler != nullptr)
        handler(messageId, finalCode);
    kivExit(finalCode, true, "Server final shutdown");
}

} // namespace kiv
