// Test stand-in of the USB server program. Started as
// "<program> -c <configuration> [-r <log>]"; records, beside the
// configuration file:
//   "<configuration>.runs"       "start <pid> <arguments>" and "stop <pid>" lines
//   "<configuration>.seen"       the configuration text it read at its start
//   "<configuration>.ready-<pid>" once it has recorded everything
// A log path gets one line. It runs until SIGTERM (the library's stop, or
// its parent's end).

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t s_stop = 0;

void onTerm(int)
{
    s_stop = 1;
}

void appendLine(const std::string& path, const std::string& line)
{
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

// Written whole under another name first, so a reader never sees half of it.
void writeWhole(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // A test that ends early leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    struct sigaction action
    {
    };
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);

    std::string config;
    std::string log;
    std::string arguments;
    for (int i = 1; i < argc; ++i)
    {
        arguments += std::string(i > 1 ? " " : "") + argv[i];
        const std::string option = argv[i];
        if (option == "-c" && i + 1 < argc)
            config = argv[i + 1];
        else if (option == "-r" && i + 1 < argc)
            log = argv[i + 1];
    }
    if (config.empty())
        return 2;
    const std::string pid = std::to_string(getpid());
    std::ifstream in(config);
    if (!in)
        return 3;
    std::stringstream text;
    text << in.rdbuf();
    writeWhole(config + ".seen", text.str());
    appendLine(config + ".runs", "start " + pid + " " + arguments);
    if (!log.empty())
        appendLine(log, "fake USB server " + pid + " started");
    const std::string ready = config + ".ready-" + pid;
    writeWhole(ready, pid);

    sigset_t waitMask;
    sigemptyset(&waitMask);
    while (!s_stop)
        sigsuspend(&waitMask);
    appendLine(config + ".runs", "stop " + pid);
    unlink(ready.c_str());
    return 0;
}
