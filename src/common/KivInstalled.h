#pragma once
// The one implementation of an interface that a lower folder calls up
// through: installed by the server's start-up wiring, read from any thread.

#include <atomic>

namespace kiv {

template <class Interface>
class KivInstalled
{
public:
    /// The installed implementation, or nullptr.
    static Interface* get() { return slot().load(std::memory_order_acquire); }
    /// Installs an implementation (not owned; it must outlive every use).
    static void install(Interface* implementation) { slot().store(implementation, std::memory_order_release); }

private:
    static std::atomic<Interface*>& slot()
    {
        static std::atomic<Interface*> s_slot{nullptr};
        return s_slot;
    }
};

} // namespace kiv
