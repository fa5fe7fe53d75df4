#pragma once
// Conversions and text helpers: the exact texts of bit rates, byte counts,
// booleans, codes, pointers and host names that the configuration file, the
// log and the clients see, and the parsers back. Stateless and callable from
// any thread; strToBool logs on bad input.

#include <atomic>
#include <string>

namespace kiv {

/// Process-wide switch set by setUseHPCTimer; nothing else consults it.
extern std::atomic<bool> g_useHPCTimer;

/// 1023 and below as plain digits; otherwise one decimal with "k", "M" or "G"
/// (binary multiples, kiloOnly forces "k"), the tenth never rounded up.
std::string bitrateToString(long long bitRate, bool kiloOnly);
/// Reads "k", "m"/"M" and "g"/"G" suffixed rates (binary multiples) or a plain
/// unsigned number; a plain text that is no number raises
/// std::invalid_argument or std::out_of_range.
long long stringToBitrate(const char* text);
/// " KB", " MB" or " GB" with one decimal (binary multiples).
std::string BYTETOSTD(unsigned long long bytes);
/// Fixed-point text with exactly decimals digits after the point.
std::string DBLTOSTDPrec(double value, int decimals);
/// Seconds to milliseconds, the fraction truncated toward zero.
int secondsToMilliseconds(double seconds);
/// "true" or "false".
std::string BOOLTOSTD(bool value);
/// Strict parse of fourteen texts; writes out and returns true only when the
/// text is one of them.
bool STDTOBOOL(const std::string& text, bool& out);
/// Lenient parse; unknown text gives defaultValue with a warning.
bool strToBool(const std::string& text, bool defaultValue);
/// "0x" and lower-case hexadecimal digits without padding.
std::string HEXTOSTD(unsigned int value);
/// "0x" and lower-case hexadecimal digits, zero-padded to at least width.
std::string ullToString(unsigned long long value, int width);
/// Zero-based positions of the set bits, ascending, joined by ",".
std::string ullToBitPosString(unsigned long long mask);
/// The pointer as a stream writes it ("0x..." in lower case).
std::string ADDRTOSTD(const void* p);
/// Replaces every placeholder, left to right, never rescanning an inserted
/// replacement.
std::string updateParameter(const std::string& text, const std::string& placeholder, const std::string& replacement);
/// Puts double quotes around a text unless it already starts and ends with one.
std::string doubleQuoteString(const std::string& text);
/// Brackets a host text for a URL unless it is empty, already bracketed, or a
/// host name (with an optional port).
std::string normalizeIPv6Address(const std::string& host);
void setUseHPCTimer();
void unsetUseHPCTimer();

} // namespace kiv
