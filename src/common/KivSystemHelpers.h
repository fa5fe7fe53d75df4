#pragma once
// The clock, sleep, random-token and bounded-copy primitives, and two
// file-system conveniences.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

/// Milliseconds of the monotonic clock, the full 64-bit count.
uint64_t getTickCount();
/// Sleeps that long, resuming after signals; a negative duration returns at once.
void sleepMS(int milliseconds);
/// The calling thread's identifier.
pthread_t at_thdid();
/// "/tmp/" + prefix + "-" + a fresh nonce + "." + the process id; creates nothing.
std::string kivTempName(const std::string& prefix);
/// chdir; true on success.
bool ChangeCurrentDirectory(const std::string& path);

/// Fills buffer with cryptographically random bytes; raises
/// Poco::SystemException when the system cannot supply them.
void kivRandomBytes(unsigned char* buffer, std::size_t length);

} // namespace kiv

/// 32 random bytes in standard Base64: 44 characters ending in "=".
std::string createBase64Nonce();
/// The same randomness in the URL-safe alphabet without padding: 43 characters.
std::string createKivNonce();
/// Copies count bytes when they fit, else copies nothing, logs and returns null.
void* memcpy_s(void* destination, std::size_t destinationSize, const void* source, std::size_t count);
