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
/// now and the reserve are taken off (at least 16). Reason says why the cap
/// is lower than configured, and is empty otherwise.
std::size_t connectionCap(std::size_t configured, std::string& reason);

/// Descriptors the process holds open now.
std::size_t openDescriptorCount();

} // namespace kiv
