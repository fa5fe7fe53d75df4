#pragma once
// The user-space server: the service library's mode that runs in the console
// user's session, creates that user's named pipes, waits for the server to
// connect and answers its commands (clipboard, files under HOME,
// notifications, audio capture) one at a time.

#include <cstddef>
#include <cstdint>

extern "C" {

/// The whole mode. True when it ended because of SIGTERM, false on a
/// failure that ends it.
bool runUserSpaceServer();
/// Creates the console user's command, data and response pipes.
bool kivMakeFifos();
/// Creates the FIFO path with mode 0700, or reuses one that this user owns
/// and nobody else can open; replaces a stale file of this user's.
bool kivMakeNamedPipe(const char* path);

/// Reads an int32 length and that many bytes; returns them in a new buffer
/// (free it) with a NUL behind, or null on failure. length gets the count.
char* readCmdParameter(int fd, int32_t* length);
bool readCmdParameterSizeT(int fd, uint64_t* value);
bool readCmdParameterInteger(int fd, int32_t* value);
/// Writes the int32 length, then the bytes.
bool sendBuffer(int fd, const char* bytes, int32_t length);
/// Writes the uint64 length, then the bytes.
bool sendBufferWithSizeT(int fd, const char* bytes, uint64_t length);
bool sendBufferSizeT(int fd, uint64_t value);
bool sendBufferInt(int fd, int32_t value);
/// Every occurrence of pattern in text replaced (a null replacement counts
/// as empty); a new text (free it), or null when text or pattern is missing
/// or empty, or memory runs out.
char* strReplace(const char* text, const char* pattern, const char* replacement);

} // extern "C"
