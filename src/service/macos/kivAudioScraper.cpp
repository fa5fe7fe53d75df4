#include "kivAudioScraper.h"

#include "kivGlobals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

extern "C" {

pid_t startAudioScraper(const char* command)
{
    // Audio capture (device choice, the child on the data pipe) is not part
    // of this build yet: the start fails, and the command loop reports it.
    logMsg(KIV_LOG_ERROR, "Audio capture: no capture child in this build, can't run '%s'\n",
           command != nullptr ? command : "");
    errno = ENOSYS;
    return -1;
}

void stopAudioScraper(pid_t* pid)
{
    if (pid == nullptr || *pid == 0)
        return;
    logMsg(KIV_LOG_DEBUG, "Audio capture: Stopping process with pid %d\n", static_cast<int>(*pid));
    ::kill(*pid, SIGKILL);
    for (;;)
    {
        if (::waitpid(*pid, nullptr, 0) >= 0)
            break;
        if (errno == EINTR)
            continue;
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Failed to wait for process '%d', error '%s' (%d)\n", static_cast<int>(*pid),
               std::strerror(err), err);
        break;
    }
    *pid = 0;
}

} // extern "C"
