#pragma once
// Starting outside programs: the one fork-and-exec path every start goes
// through, the argument-string layer above it, and the functions that collect
// a program's output.

#include <string>
#include <vector>

namespace kiv {

/// Starts argv[0] (a full path) with its arguments after checking that it
/// exists and lies in an allowed folder. The child's output goes to *outFd when
/// given (readFd then receives *outFd), else to a new pipe whose read end is
/// returned in readFd; *inFd, when given, becomes its input. mergeStderr sends
/// its standard error to the same place, else standard error is closed. Every
/// other descriptor is closed in the child. uid > 0 switches the child to that
/// user (groups, gid, uid). A child that cannot switch user or execute ends with
/// status 127 and the cause is logged here. With noFork the calling process
/// itself becomes the program (for a single-threaded process only); pid is then
/// 0. The eighth argument has no effect. True when the child was started.
bool executeCmdArgvInOut(std::string label, const char** argv, int& pid, int* inFd, int* outFd, int& readFd,
                         bool mergeStderr, bool unused, bool noFork, int uid);

/// executeCmdArgvInOut with a new output pipe, without input, fork or user change.
bool executeCmdArgv(std::string label, const char** argv, int& pid, int& readFd, bool mergeStderr);

/// Starts the program (a full path) with the arguments, with the server's
/// standard descriptors and every other descriptor closed, and no signal
/// blocked or ignored; no folder check (configured scripts and the bundle's
/// tools). With endsWithServer the child is killed when the server process
/// ends; without, it may outlive it (a notifier handing its text on). The
/// caller reaps it. Its pid, or -1 (errno set) when no child was made; a
/// program that cannot be executed ends with status 127.
int launchProgram(const std::string& program, const std::vector<std::string>& args, bool endsWithServer);

/// One more than the number of space-separated words; 2 without words.
int getArgCount(const char* args);

/// A malloc'ed, null-terminated vector: strdup(program), then the words of a
/// strdup copy of args cut at spaces (empty words skipped). The copy is
/// returned in argsCopy; the caller frees entry 0, the array and argsCopy.
char** setArgs(const char* program, const char* args, char*& argsCopy);

/// Starts program with args split at spaces; the caller then reads readFd,
/// closes it and reaps pid.
bool executeCmdBase(std::string label, std::string program, std::string args, int& pid, int& readFd, bool mergeStderr);

/// Runs program and collects its output into buffer until it ends, the buffer
/// is full or it stays silent for 16 s; then kills and reaps it. received is
/// the byte count (-1 when not started). True when at least one byte came.
bool retrieveCmdOutput(std::string label, std::string program, std::string args, char* buffer, int bufferSize,
                       int& received, bool& started, bool mergeStderr);

/// The program's output (up to its first NUL byte) in output; true when it
/// printed at least one byte.
bool executeCmd(std::string label, std::string program, std::string args, std::string& output, bool mergeStderr);

/// With hasOutput true on entry: true (and hasOutput left true) only when the
/// program printed at least one byte that is not NUL.
bool checkCmdOutput(std::string label, std::string program, std::string args, bool& hasOutput, bool& started,
                    bool mergeStderr);

/// checkCmdOutput without standard error.
bool encoderSupported(std::string label, std::string program, std::string args, bool& hasOutput, bool& started);

/// For tests: how long the collecting functions wait for a silent program
/// (16000 ms unless changed).
void setCmdOutputWaitMS(int milliseconds);

} // namespace kiv
