#include "ChildLauncher.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// The child of a shared-memory start runs on a stack that AddressSanitizer
// does not know as a thread's: it must not be asked to unpoison "the
// thread's stack" there when the child calls what does not return.
#define KIV_CHILD_ENTRY __attribute__((no_sanitize_address))
#else
#define KIV_CHILD_ENTRY
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" void __sanitizer_syscall_pre_impl_fork();
extern "C" void __sanitizer_syscall_post_impl_fork(long res);
#endif

namespace kiv {

namespace {

struct ChildStart
{
    ChildMain main;
    void* context;
    pid_t parent;
    bool bound;
    bool shareMemory;
};

[[noreturn]] KIV_CHILD_ENTRY void enterChild(const ChildStart& start)
{
    if (start.bound && !bindChildToParent(start.parent))
        childExit(127);
    resetChildSignals();
    start.main(start.context);
    childExit(127);
}

#if !defined(__SANITIZE_THREAD__)
KIV_CHILD_ENTRY int cloneEntry(void* start)
{
    enterChild(*static_cast<const ChildStart*>(start));
}
#endif

/// Starts a child that runs start.main. A fork copies the page tables of this
/// large, many-threaded process and leaves every page copy-on-write, so each
/// later write of every thread faults once more; with children started every
/// second or so that stalls the whole server. A child that execs at once
/// (shareMemory) therefore shares this process's memory, on a stack of its
/// own, and the caller waits until it has exec'd or ended, as posix_spawn
/// does. Signals are blocked around the start so that no handler of this
/// process runs in the child. Under ThreadSanitizer, which cannot follow a
/// child in shared memory, a fork it is told of is made instead.
pid_t startChild(const ChildStart& start)
{
#if defined(__SANITIZE_THREAD__)
    const bool share = false;
#else
    const bool share = start.shareMemory;
#endif
    if (!share)
    {
        const pid_t pid = forkWithoutHandlers();
        if (pid == 0)
            enterChild(start);
        return pid;
    }
#if !defined(__SANITIZE_THREAD__)
    constexpr std::size_t kStackSize = 256 * 1024;
    void* const stack =
        ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(&cloneEntry, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              const_cast<ChildStart*>(&start));
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The child's frames never returned; their poisoned guards would be
    // found by whatever is mapped here next.
    __asan_unpoison_memory_region(stack, kStackSize);
#endif
    ::munmap(stack, kStackSize);
    errno = error;
    return pid;
#else
    return -1;
#endif
}

/// The thread that makes every fork. A process made by a plain fork of this
/// one does not have that thread, so the launcher belongs to one pid and a
/// new one is made for another.
class Launcher
{
public:
    explicit Launcher(pid_t owner) : m_owner(owner)
    {
        // The thread takes no signal: those are waited for elsewhere.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        m_thread = std::thread(&Launcher::run, this);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        m_thread.detach();
    }

    pid_t owner() const { return m_owner; }

    pid_t fork(ChildMain childMain, void* context, bool shareMemory)
    {
        std::lock_guard<std::mutex> caller(m_callerMutex);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_main = childMain;
        m_context = context;
        m_shareMemory = shareMemory;
        m_done = false;
        m_pending = true;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_done; });
        errno = m_error;
        return m_pid;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [this] { return m_pending; });
            m_pending = false;
            const ChildMain childMain = m_main;
            void* const context = m_context;
            const bool shareMemory = m_shareMemory;
            lock.unlock();
            const pid_t pid = startChild(ChildStart{childMain, context, ::getpid(), true, shareMemory});
            const int error = pid < 0 ? errno : 0;
            lock.lock();
            m_pid = pid;
            m_error = error;
            m_done = true;
            m_wake.notify_all();
        }
    }

    const pid_t m_owner;
    std::mutex m_callerMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_done = false;
    ChildMain m_main = nullptr;
    void* m_context = nullptr;
    bool m_shareMemory = false;
    pid_t m_pid = -1;
    int m_error = 0;
    std::thread m_thread;
};

std::atomic<Launcher*> s_launcher{nullptr};
std::mutex s_launcherMutex;

Launcher& launcher()
{
    const pid_t self = ::getpid();
    Launcher* current = s_launcher.load(std::memory_order_acquire);
    if (current != nullptr && current->owner() == self)
        return *current;
    std::lock_guard<std::mutex> lock(s_launcherMutex);
    current = s_launcher.load(std::memory_order_acquire);
    if (current == nullptr || current->owner() != self)
    {
        // A launcher inherited through a fork has no thread here; it is left
        // behind, never freed, since its state may be anything.
        current = new Launcher(self);
        s_launcher.store(current, std::memory_order_release);
    }
    return *current;
}

} // namespace

pid_t forkWithoutHandlers()
{
#if defined(__SANITIZE_THREAD__)
    // The hooks a raw fork system call is announced with: around it
    // ThreadSanitizer does what its own fork does, apart from the handlers.
    // Unannounced, the child would go on as a thread of this process, and
    // its first steps before exec would be checked against threads that it
    // does not have.
    __sanitizer_syscall_pre_impl_fork();
    const pid_t pid = ::_Fork();
    const int error = errno;
    __sanitizer_syscall_post_impl_fork(pid);
    errno = error;
    return pid;
#else
    return ::_Fork();
#endif
}

pid_t forkBoundChild(ChildMain childMain, void* context)
{
    return launcher().fork(childMain, context, false);
}

pid_t spawnBoundChild(ChildMain childMain, void* context)
{
    return launcher().fork(childMain, context, true);
}

pid_t forkUntiedChild(ChildMain childMain, void* context)
{
    return startChild(ChildStart{childMain, context, ::getpid(), false, false});
}

pid_t spawnUntiedChild(ChildMain childMain, void* context)
{
    return startChild(ChildStart{childMain, context, ::getpid(), false, true});
}

// The child's own calls go to the kernel directly, not through the C
// library's wrappers: a sanitizer (ThreadSanitizer) intercepts those and may
// take its own locks there, which another thread of the parent can have held
// at the moment of the fork; the child would then wait for ever before its
// exec, and its parent with it.
namespace {

// SIG_DFL and SIG_IGN need no flags and no restorer.
void setKernelAction(int sig, void (*handler)(int))
{
    // The kernel's own layout of sigaction.
    struct KernelSigaction
    {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } action{handler, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(uint64_t));
}

} // namespace

void resetChildSignals()
{
    for (int sig = 1; sig < NSIG; ++sig)
    {
        // Handled signals go back to their default at the exec anyway;
        // ignored ones would stay ignored. SIGKILL and SIGSTOP (and numbers
        // without a disposition) are refused by the kernel.
        if (sig != SIGKILL && sig != SIGSTOP)
            setKernelAction(sig, SIG_DFL);
    }
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
}

void ignoreSignalInChild(int sig)
{
    setKernelAction(sig, SIG_IGN);
}

void childExit(int code)
{
    for (;;)
        ::syscall(SYS_exit_group, code);
}

bool bindChildToParent(pid_t parent)
{
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        return false;
    // The parent may have ended before the request was made.
    return ::getppid() == parent;
}

} // namespace kiv
