// "caffeinate": the bundle's keep-awake program. As the macOS tool does
// without a command, it runs until it is killed; meanwhile the X display's
// screen saver and power saving stay suspended (the X server lifts the
// suspension by itself when this program's connection closes, however it
// ends). Each start records "<pid> <args>" in caffeinate.log of
// TESSEL_STANDIN_DIR when that is set, once the suspension is in force.
// Without a display it only waits.

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void recordStart(int argc, char** argv)
{
    const char* folder = std::getenv("TESSEL_STANDIN_DIR");
    struct stat st;
    if (folder == nullptr || *folder == '\0' || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::string line = std::to_string(getpid());
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    line += "\n";
    FILE* log = std::fopen((std::string(folder) + "/caffeinate.log").c_str(), "a");
    if (log == nullptr)
        return;
    std::fputs(line.c_str(), log);
    std::fclose(log);
}

// The display may go away first: that must not end the program, which its
// parent ends.
int keepWaiting(Display*)
{
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    XSetIOErrorHandler(keepWaiting);
    Display* display = XOpenDisplay(nullptr);
    int eventBase = 0;
    int errorBase = 0;
    if (display != nullptr && XScreenSaverQueryExtension(display, &eventBase, &errorBase))
    {
        XScreenSaverSuspend(display, True);
        XSync(display, False);
    }
    else if (display == nullptr)
        std::fprintf(stderr, "caffeinate: no X display, nothing kept awake\n");
    // Recorded once the suspension is in force (XSync returned).
    recordStart(argc, argv);
    for (;;)
        pause();
}
