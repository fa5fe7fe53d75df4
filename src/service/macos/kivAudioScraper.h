#pragma once
// The user-space server's audio capture child: choice of the loopback audio
// device, the capture program's argument vector, its start with the console
// user's data pipe as standard output, and its stop.

#include <atomic>
#include <sys/types.h>

/// Chosen capture device position; -1 when none was found.
extern int currentAudioDeviceIndex;
/// How long a capture child waits for the server to open the data pipe's
/// read end before it ends without starting the program, in ms.
extern std::atomic<int> kivAudioPipeOpenTimeoutMs;

/// List mode logs the devices (the first one carrying the first driver tag
/// is the default) and answers false; select mode chooses the first device
/// carrying a tag, tags in their order. Needs the server library's exports
/// (g_kivGetAudioDriverTags, g_kivGetAudioDevice). Command-loop thread.
bool setOutputDevices(bool listMode);

/// Starts one capture child for command (program, section sign, arguments)
/// writing to the data pipe of consoleUser. The child's pid; 0 when no
/// child was started (no loopback device, a program that is not an absolute
/// path, no user), -1 when the fork failed. Everything the child needs is
/// prepared before the fork: between fork and exec it makes only
/// async-signal-safe calls. The child is forked on a thread of its own that
/// lives as long as the process and gets SIGKILL when the process ends; it
/// waits at most kivAudioPipeOpenTimeoutMs for the pipe's reader. Any thread.
pid_t startAudioScraper(const char* command, const char* consoleUser);

/// Kills (SIGKILL) and reaps the child; clears *pid. Nothing for pid 0.
void stopAudioScraper(pid_t* pid);

/// program, then the words of args (split at blanks); a word holding the
/// device placeholder becomes "none:" + deviceIndex; NULL-terminated.
/// Release with kivFreeAudioArgs.
char** kivSetAudioArgs(const char* program, const char* args, int deviceIndex);
void kivFreeAudioArgs(char** argv);
/// Number of words of text plus one.
int getArgCount(const char* text);
/// The words joined by single blanks in a new 64 KiB text (free()).
char* kivCreateArgvString(char** argv);
