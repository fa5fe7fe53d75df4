#pragma once
// Forks the children that belong to this process: each starts with a clean
// signal state and is killed by the kernel when this process ends, however
// it ends.

#include <sys/types.h>

namespace kiv {

/// What a bound child runs after the fork: async-signal-safe calls only; it
/// must exec or _exit and never return.
using ChildMain = void (*)(void* context);

/// Forks a child that runs childMain(context) with an empty signal mask and
/// every signal at its default action, and that gets SIGKILL when this process
/// ends. The kernel's parent-death signal follows the thread that forked, not
/// the process, so the fork is made on a thread of its own that lives as long
/// as the process; the caller waits for it. Returns the child's pid, or -1
/// with errno set. Any thread.
pid_t forkBoundChild(ChildMain childMain, void* context);

/// As forkBoundChild, for a childMain that execs at once (no wait, no step
/// that can block): the child shares this process's memory until its exec
/// instead of getting a copy of it, which in a large process spares every
/// thread the copy-on-write faults a fork leaves behind. childMain may then
/// write nothing but its own stack.
pid_t spawnBoundChild(ChildMain childMain, void* context);

/// As forkBoundChild, for a program meant to outlive this process (one that
/// hands work on to others, as a notifier does): the same clean signal state,
/// no tie to this process, forked on the calling thread.
pid_t forkUntiedChild(ChildMain childMain, void* context);

/// As forkUntiedChild, with the memory shared until the exec as spawnBoundChild.
pid_t spawnUntiedChild(ChildMain childMain, void* context);

/// _Fork (a fork that runs no fork handlers: a library's handler may
/// allocate, which can hang for ever in the child when another thread held
/// an allocator lock at the moment of the fork). Under ThreadSanitizer the
/// fork is announced to it, so that the child is checked as the single
/// thread it is rather than as a thread of this process. Returns as fork.
pid_t forkWithoutHandlers();

/// In a forked child: every signal back to its default action, then an empty
/// signal mask. Async-signal-safe.
void resetChildSignals();

/// In a forked child: the signal is ignored from now on (and after an exec),
/// set straight through the kernel.
void ignoreSignalInChild(int sig);

/// In a forked child: ends it with the code, straight through the kernel
/// (like the child's other calls here: see resetChildSignals).
[[noreturn]] void childExit(int code);

/// In a forked child: asks for SIGKILL when the parent process ends. A change
/// of user or group clears the request, so a child that changes them asks
/// again afterwards. False when the parent (`parent`, this child's parent pid
/// taken before the fork) has ended already. Async-signal-safe.
bool bindChildToParent(pid_t parent);

} // namespace kiv
