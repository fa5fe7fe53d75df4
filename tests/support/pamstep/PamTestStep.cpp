// A PAM auth step for tests, in place of pam_exec: it holds each check for
// a while ("hold=SECONDS") and writes down the user PAM is asked about
// ("record=PATH"), without starting a program. A fork from a busy, many-
// threaded test process can leave the child hung in the address
// sanitizer's allocator, and the check waiting on it for good.

#include <security/pam_modules.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void hold(const char* seconds)
{
    char* end = nullptr;
    const double value = std::strtod(seconds, &end);
    if (end == seconds || *end != '\0' || !(value > 0) || value > 60)
        return;
    timespec left{static_cast<time_t>(value), static_cast<long>((value - static_cast<time_t>(value)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

void record(pam_handle_t* handle, const char* path)
{
    const void* item = nullptr;
    if (pam_get_item(handle, PAM_USER, &item) != PAM_SUCCESS || item == nullptr)
        return;
    // One write of a whole line, so that checks at once never mix theirs.
    const std::string line = std::string(static_cast<const char*>(item)) + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* handle, int, int argc, const char** argv)
{
    for (int i = 0; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "record=", 7) == 0)
            record(handle, argv[i] + 7);
        else if (std::strncmp(argv[i], "hold=", 5) == 0)
            hold(argv[i] + 5);
    }
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

} // extern "C"
