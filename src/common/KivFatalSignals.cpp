#include "KivFatalSignals.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

namespace {

/// A line put together without allocating: the heap may be what broke.
class SignalSafeLine
{
public:
    void text(const char* s)
    {
        while (*s != '\0' && m_length < sizeof m_buffer)
            m_buffer[m_length++] = *s++;
    }

    void number(unsigned long long value, unsigned base)
    {
        char digits[24];
        std::size_t count = 0;
        do
        {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        if (base == 16)
            text("0x");
        while (count > 0 && m_length < sizeof m_buffer)
            m_buffer[m_length++] = digits[--count];
    }

    void writeTo(int fd) const
    {
        std::size_t done = 0;
        while (done < m_length)
        {
            const ssize_t count = ::write(fd, m_buffer + done, m_length - done);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            done += static_cast<std::size_t>(count);
        }
    }

private:
    char m_buffer[256];
    std::size_t m_length = 0;
};

const char* signalText(int sig)
{
    switch (sig)
    {
    case SIGSEGV:
        return "SIGSEGV (bad memory access)";
    case SIGBUS:
        return "SIGBUS (bad memory access)";
    case SIGILL:
        return "SIGILL (illegal instruction)";
    case SIGFPE:
        return "SIGFPE (arithmetic fault)";
    case SIGSYS:
        return "SIGSYS (bad system call)";
    default:
        return "(unexpected signal)";
    }
}

void reportFault(int sig, siginfo_t* info, void*)
{
    char thread[17] = {};
    ::prctl(PR_GET_NAME, thread);
    SignalSafeLine line;
    line.text("Fatal signal ");
    line.text(signalText(sig));
    if (info->si_code <= 0)
    {
        // Sent (kill, raise), not a fault: there is no address to tell.
        line.text(" sent by process ");
        line.number(static_cast<unsigned long long>(info->si_pid), 10);
    }
    else
    {
        line.text(" at address ");
        line.number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    line.text(" on thread ");
    line.number(static_cast<unsigned long long>(::syscall(SYS_gettid)), 10);
    line.text(" (");
    line.text(thread);
    line.text("), backtrace:\n");
    line.writeTo(STDERR_FILENO);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);

    // The default action ends the process once this handler returns (the
    // signal is blocked until then): a fault would only repeat.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(sig, &byDefault, nullptr);
    ::raise(sig);
}

} // namespace

constexpr std::array<int, 5> FatalSignalActions::kSignals;

FatalSignalActions FatalSignalActions::current()
{
    FatalSignalActions actions;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], nullptr, &actions.m_actions[i]);
    return actions;
}

void FatalSignalActions::reinstate() const
{
    // The first backtrace loads the unwinder, which allocates: not in a
    // fault handler.
    void* warm[1];
    ::backtrace(warm, 1);
    for (std::size_t i = 0; i < kSignals.size(); ++i)
    {
        const struct sigaction& saved = m_actions[i];
        if ((saved.sa_flags & SA_SIGINFO) != 0 || saved.sa_handler != SIG_DFL)
        {
            ::sigaction(kSignals[i], &saved, nullptr);
            continue;
        }
        struct sigaction report = {};
        report.sa_sigaction = &reportFault;
        report.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&report.sa_mask);
        ::sigaction(kSignals[i], &report, nullptr);
    }
}

} // namespace kiv
