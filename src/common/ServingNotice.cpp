#include "ServingNotice.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

void tellSupervisorServing()
{
    static std::atomic<bool> told{false};
    if (told.exchange(true))
        return;
    const char* text = std::getenv(kServingNoticeVariable);
    if (text == nullptr || *text == '\0')
        return;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || number < 0 || number > 65535)
        return;
    const int fd = static_cast<int>(number);
    // An inherited variable may name a descriptor this process uses for
    // something else: only a pipe opened for writing is the supervisor's.
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_WRONLY)
        return;
    // A supervisor that is gone must not end this server with SIGPIPE: the
    // signal is held back for this write and a pending one taken away.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const char notice = 'S';
    ssize_t written;
    do
    {
        written = write(fd, &notice, 1);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE && !sigismember(&previous, SIGPIPE))
    {
        const struct timespec none = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(fd);
}

} // namespace kiv
