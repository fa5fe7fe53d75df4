#pragma once
// Start-up wiring: the one place that puts the hub behind the interfaces the
// lower folders call up through.

namespace kiv {

/// Installs every adapter (web server hub, video hub, display host, download,
/// clipboard and cursor hosts, the client connections' hub), the client count
/// of the bandwidth statistics and the orderly shutdown. The application
/// calls it once at start-up, before the hub or the display registry start;
/// a later call installs the same adapters again.
void wireServer();

} // namespace kiv
