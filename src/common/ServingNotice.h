#pragma once
// How a server run under the service's supervisor tells it that it serves:
// the supervisor hands each server the write end of a pipe, named by an
// environment variable, and the server writes one byte once its listeners
// take connections. The supervisor thereby knows which configuration file a
// start could serve with. Both ends include this header.

namespace kiv {

/// The variable that holds the pipe's write end as a decimal descriptor.
constexpr const char* kServingNoticeVariable = "TESSEL_SERVING_NOTICE_FD";

/// Writes the notice and closes the descriptor; only the first call does
/// anything. Nothing happens without the variable, or when it names no
/// pipe open for writing (a server not run by the supervisor). Any thread.
void tellSupervisorServing();

} // namespace kiv
