/*
 * Reports a fatal fault on standard error and then lets the process die of the same signal.
 * current() reads the actions in place, and reinstate() later puts them back, except that a signal
 * with the default action gets reportFault. That handler builds its message in a SignalSafeLine on
 * its own stack, writes it, adds a backtrace and raises the signal again under the default action.
 * The handler runs on the alternate stack that useAlternateStack() gives a thread, so each thread
 * that needs a report of its stack overflow must call it first.
 */
#include "KivFatalSignals.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <execinfo.h>
#include <sys/mman.h>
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
        // Text beyond the 256 bytes is dropped, so a long line is cut and never overruns the
        // buffer.
        while (*s != '\0' && m_length < sizeof m_buffer)
            m_buffer[m_length++] = *s++;
    }

    // Digits come out lowest first and are then copied backwards: 31 in base 16 stores 'f', '1'
    // and is written as 0x1f. The 24 places hold a 64-bit value in base 10 (20 digits) or 16, but
    // not in a very small base such as 2.
    void number(unsigned long long value, unsigned base)
    {
        char digits[24];
        std::size_t count = 0;
        // The loop body runs at least once, so zero is written as "0".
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
        // A write may take only part of the line or be interrupted, so the loop goes on from what
        // was written. Other errors end it, as there is nowhere left to report them.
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
    // PR_GET_NAME fills at most 16 bytes with the terminator; the zeroed array keeps the name
    // terminated even if the call fails.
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

/// One thread's alternate signal stack, below a guard page; given back when
/// the thread ends.
class AlternateStack
{
public:
    AlternateStack() = default;
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;

    ~AlternateStack()
    {
        if (m_mapping == nullptr)
            return;
        // The stack is switched off before its memory is unmapped; otherwise the kernel would keep
        // pointing a late signal at memory that is gone.
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_mapping, m_length);
    }

    void install()
    {
        stack_t present = {};
        // SS_DISABLE in the answer means the thread has no alternate stack. A stack that is
        // already there, ours or another's, is left alone, so a second call changes nothing.
        if (m_mapping != nullptr || ::sigaltstack(nullptr, &present) != 0 || (present.ss_flags & SS_DISABLE) == 0)
            return;
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Room for the report's backtrace on top of what the system asks for.
        std::size_t size = 64 * 1024;
#ifdef _SC_SIGSTKSZ
        const long minimum = ::sysconf(_SC_SIGSTKSZ);
        if (minimum > 0)
            size += static_cast<std::size_t>(minimum);
#else
        size += SIGSTKSZ;
#endif
        // Rounds up to whole pages: with 4096-byte pages, 67584 bytes become 17 pages, 69632
        // bytes. The mapping gets one page more for the guard.
        size = (size + page - 1) / page * page;
        void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return;
        ::mprotect(mapping, page, PROT_NONE);
        stack_t stack = {};
        // The guard is the lowest page because stacks grow downwards here: a handler that runs too
        // deep hits it instead of overwriting other memory.
        stack.ss_sp = static_cast<char*>(mapping) + page;
        stack.ss_size = size;
        if (::sigaltstack(&stack, nullptr) != 0)
        {
            ::munmap(mapping, size + page);
            return;
        }
        // Recorded only once the stack is in use, so the destructor acts on nothing that failed
        // half way.
        m_mapping = mapping;
        m_length = size + page;
    }

private:
    void* m_mapping = nullptr;
    std::size_t m_length = 0;
};

} // namespace

// Before C++17 a static constexpr member needs this definition outside the class as soon as it is
// used as an object, as the calls to size() do.
constexpr std::array<int, 5> FatalSignalActions::kSignals;

void FatalSignalActions::useAlternateStack()
{
    // One object per thread: its destructor runs at the end of that thread and releases the stack
    // there.
    thread_local AlternateStack stack;
    stack.install();
}

FatalSignalActions FatalSignalActions::current()
{
    FatalSignalActions actions;
    // A null new action makes sigaction only read, so taking the snapshot changes nothing.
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
    // The stack is in place before the handlers that ask for it are installed.
    useAlternateStack();
    for (std::size_t i = 0; i < kSignals.size(); ++i)
    {
        const struct sigaction& saved = m_actions[i];
        // SA_SIGINFO is tested first because sa_handler and sa_sigaction may share storage;
        // without the flag sa_handler is the valid one. An ignored signal is not SIG_DFL either,
        // so it stays ignored.
        if ((saved.sa_flags & SA_SIGINFO) != 0 || saved.sa_handler != SIG_DFL)
        {
            ::sigaction(kSignals[i], &saved, nullptr);
            continue;
        }
        struct sigaction report = {};
        report.sa_sigaction = &reportFault;
        // SA_ONSTACK moves the handler to the alternate stack; after a stack overflow there would
        // be no room to run it on the normal one.
        report.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&report.sa_mask);
        ::sigaction(kSignals[i], &report, nullptr);
    }
}

} // namespace kiv
