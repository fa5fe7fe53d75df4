#pragma once
// The signals that end the process on a fault (bad memory access, illegal
// instruction, bad system call, arithmetic fault) leave their reason on
// standard error.

#include <array>
#include <csignal>

namespace kiv {

/// The actions of the fault signals at one moment. POCO's application object
/// replaces them, when it is made, with handlers that abort without a word
/// (and that also silence a sanitizer's report); the server takes these
/// actions before and reinstates them after. Any thread, but meant for the
/// start of the process, before other threads run.
class FatalSignalActions
{
public:
    /// The actions in place now.
    static FatalSignalActions current();

    /// Puts the saved actions back. A signal that had its default action gets
    /// a handler that writes the signal, the fault address, the thread id and
    /// a backtrace to standard error, then ends the process as the default
    /// action does (with a core dump where those are enabled). A handler that
    /// was in place (a sanitizer's) is kept, so that it reports. The calling
    /// thread gets an alternate signal stack (useAlternateStack).
    void reinstate() const;

    /// Gives the calling thread a signal stack of its own, unless it has one
    /// already (a sanitizer gives each thread its own): a fault from a stack
    /// overflow can then still run its handler and be reported. The stack
    /// is freed when the thread ends. The server's threads call it as they
    /// start.
    static void useAlternateStack();

    /// The signals concerned.
    static constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS};

private:
    std::array<struct sigaction, kSignals.size()> m_actions{};
};

} // namespace kiv
