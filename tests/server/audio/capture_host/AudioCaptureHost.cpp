// A stand-in user-space server for the capture child tests: starts one
// capture child ("/bin/sleep 600") for a console user from a thread that
// ends right after, writes the child's pid into a file, then waits to be
// killed. Arguments: the console user, the pid file.

#include "UserSpacePipe.h"
#include "kivAudioScraper.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string user = argv[1];
    const std::string pidFile = argv[2];
    // A reader on the data pipe: the child's open succeeds at once.
    const int reader =
        ::open(kiv::userSpacePipePath(kiv::UserSpacePipe::Data, user).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return 3;
    pid_t child = 0;
    std::thread([&] { child = startAudioScraper("/bin/sleep\xC2\xA7"
                                                "600",
                                                user.c_str()); })
        .join();
    if (child <= 0)
        return 4;
    const std::string partial = pidFile + ".part";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (file == nullptr)
        return 5;
    std::fprintf(file, "%d\n", static_cast<int>(child));
    std::fclose(file);
    if (std::rename(partial.c_str(), pidFile.c_str()) != 0)
        return 6;
    for (;;)
        ::pause();
}
