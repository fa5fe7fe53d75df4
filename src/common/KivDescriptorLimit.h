#pragma once
// The process's open-file limit and what it leaves for client connections.

#include <cstddef>
#include <string>

namespace kiv {

/// File descriptors kept free of client connections for the server's own
/// needs: display connections, pipes to its children and the user-space
/// server, log files, certificate and configuration reads.
constexpr std::size_t kDescriptorReserve = 128;

/// Raises the soft open-file limit to the hard one; returns the soft limit in
/// force afterwards (0 when it cannot be read). Text, when not empty, says
/// what was changed or why not, for the log.
std::size_t raiseOpenFileLimit(std::string& text);

/// The most client connections the process can hold at once: the configured
/// number, but never more than the open-file limit leaves once what is open
/// now and the reserve are taken off (a quarter of a limit under 512, and
/// at least an eighth of the limit or 16 connections, whichever is fewer).
/// Reason says why the cap is lower than configured, and is empty otherwise.
std::size_t connectionCap(std::size_t configured, std::string& reason);

/// Descriptors the process holds open now.
std::size_t openDescriptorCount();

/// The connection cap of a running server, following the open-file limit in
/// force: the limit may be lowered (or raised) while the server runs. The
/// limit is read at every admission (one system call); the descriptors are
/// counted again only when it changed or the newest descriptor comes near
/// it. Not thread-safe: one admitting thread.
class ConnectionBudget
{
public:
    /// configured: the most connections wanted, whatever the limit.
    explicit ConnectionBudget(std::size_t configured);

    /// The cap in force for a connection just accepted on descriptor newest
    /// while held others are open. Change, when not empty, says how and why
    /// the cap changed (for the log).
    std::size_t cap(int newest, std::size_t held, std::string& change);

private:
    std::size_t m_configured;
    std::size_t m_cap;
    std::size_t m_soft = 0;
};

} // namespace kiv
