#pragma once
// The audio capture child of the user-space server: started for
// START_AUDIO_CAPTURE with its standard output on the data pipe, stopped
// with SIGKILL.

#include <sys/types.h>

extern "C" {

/// Starts one capture child for a command text (program, section sign,
/// arguments). Returns its pid, or 0 or below when none started (errno tells
/// why).
pid_t startAudioScraper(const char* command);
/// Kills the child *pid with SIGKILL, reaps it and sets *pid to 0; nothing
/// for 0.
void stopAudioScraper(pid_t* pid);

} // extern "C"
