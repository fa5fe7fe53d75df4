#pragma once
// SHA-512-crypt ("$6$" scheme): the shadow passwords of the configuration
// file, the credential checks and the reconnect-cookie hash. Keys come with
// their length; the "$6$" prefix of the setting is optional; rounds are
// clamped to 1000..999999999; the salt is cut at 16 characters.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

/// Crypt into buffer (size bytes); the buffer, or null with errno ERANGE when
/// it is too small.
char* sha512_crypt_r(const char* key, uint64_t keyLength, const char* setting, char* buffer, int size);
/// Into one process-wide buffer; not re-entrant.
char* sha512_crypt(const char* key, uint64_t keyLength, const char* setting);
/// Into a new buffer that the caller releases with free(); null when memory runs out.
char* sha512_crypt_safe(const char* key, uint64_t keyLength, const char* setting);
/// sha512_crypt with the key's full length.
char* std_sha512_crypt(const std::string& key, const std::string& setting);
/// sha512_crypt_safe with the key's full length (NUL bytes included).
char* std_sha512_crypt_safe(const std::string& key, const std::string& setting);

/// std_sha512_crypt_safe as a string; empty when the computation failed.
std::string sha512CryptString(const std::string& key, const std::string& setting);

/// Compares two texts in time that depends only on their lengths.
bool constantTimeEquals(const std::string& a, const std::string& b);

} // namespace kiv
