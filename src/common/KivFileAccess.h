#pragma once
// Checked file access: the server runs as root and opens paths that come from
// its settings, its users and its own folders. These functions test a path or
// open it only when it is what the caller expects, never through a symbolic
// link unless allowed, and report refusals through their result and a log line.

#include <cstdio>
#include <string>

namespace kiv {

/// The question asked of a path; any other value behaves like EXISTS.
enum FileCheckMode
{
    EXISTS = 0,
    IS_NOT_EMPTY = 1,
    IS_EXECUTABLE = 2,
    IS_DIRECTORY = 3,
    IS_READABLE = 4,
    IS_WRITABLE = 5,
    IS_GROUP_WRITABLE = 6,
    IS_SETUID_ROOT = 7
};

/// How kivOpenFd and kivOpenFile open a path.
enum FileOpenMode
{
    OPEN_READ = 0,
    OPEN_WRITE = 1,
    OPEN_APPEND = 2
};

/// 0 when the file passes the check, else one bit naming the failed check:
/// 0x001 cannot be examined, 0x002 not a regular file, 0x004 empty,
/// 0x008 not owner-executable, 0x010 not owner-readable, 0x020 not writable,
/// 0x040 not set-user-id root, 0x080 not a directory, 0x800 empty path or
/// unexpected error. Permission checks read the owner's (or group's) mode bits.
unsigned int checkFileAttributes(std::string path, FileCheckMode mode);

/// The same bits for a directory; IS_NOT_EMPTY is not supported (0x080).
unsigned int checkDirAttributes(std::string path, FileCheckMode mode);

/// Opens path and returns the descriptor, or -1. Sets modeText to the C stream
/// mode ("rb", "w", ...; unchanged for a mode outside 0..2). With pipe the path
/// must be a FIFO; without it a FIFO, device, directory or socket is refused,
/// and the open cannot block on a FIFO. A symbolic link as the last component
/// is refused unless allowSymlink. No descriptor stays open on a refusal.
int kivOpenFd(std::string path, FileOpenMode mode, std::string& modeText, bool binary, bool pipe, bool allowSymlink);

/// kivOpenFd wrapped in a C stream, or null; the caller closes it with fclose.
/// A FIFO opened with OPEN_WRITE is unbuffered, so every write reaches the reader.
FILE* kivOpenFile(std::string path, FileOpenMode mode, bool binary, bool pipe, bool allowSymlink);

/// Writes size bytes to dir + "/" + name with directory and overwrite checks.
/// Result: 0 written, 0x020 the file exists and is not writable, 0x100 the
/// directory is not writable, 0x400 no such directory, 0x800 no buffer or size
/// 0, 0x1000 cannot open or short write; message says why (or is a notice).
unsigned int kivSaveFile(std::string dir, std::string name, unsigned char* data, unsigned int size,
                         std::string& message);

} // namespace kiv
