/*
 * Keeps a process-wide record that a display connection broke, and converts display UUIDs to and
 * from text. A loss report sets a flag that nothing here clears, then calls the installed listener
 * on the reporting thread. Both are atomics, so no lock is held during that call. The UUID
 * functions share no state.
 */
#include "DisplayList.h"

#include <atomic>
#include <cctype>
#include <cstdio>

namespace kiv {

namespace {

std::atomic<DisplayList::ConnectionLostListener> s_connectionLostListener{nullptr};
std::atomic<bool> s_connectionLost{false};

} // namespace

DisplayList::~DisplayList() = default;

void DisplayList::setConnectionLostListener(ConnectionLostListener listener)
{
    s_connectionLostListener.store(listener);
}

void DisplayList::reportConnectionLost(const std::string& what)
{
    // Set before the listener runs, so a listener that asks connectionLost() already gets true.
    s_connectionLost.store(true);
    // One load serves both the test and the call, so a concurrent change to null cannot slip
    // between them.
    const ConnectionLostListener listener = s_connectionLostListener.load();
    if (listener != nullptr)
        listener(what);
}

bool DisplayList::connectionLost()
{
    return s_connectionLost.load();
}

void DisplayList::captureDevices(std::vector<std::string>& video, std::vector<std::string>& muxed)
{
    video.clear();
    muxed.clear();
}

std::string DisplayUuid::toString() const
{
    static const char* const kDigits = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // Bytes 4, 6, 8 and 10 start new groups, which puts the dashes at text positions 8, 13, 18
        // and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

bool DisplayUuid::fromString(const std::string& text, DisplayUuid& uuid)
{
    if (text.size() != 36)
        return false;
    DisplayUuid parsed;
    size_t byte = 0;
    // Each pass takes one dash or two digits. Every group has an even length, so a pair never
    // straddles a dash, and 36 characters fill exactly 16 bytes.
    for (size_t i = 0; i < text.size();)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        int value = 0;
        for (int half = 0; half < 2; ++half, ++i)
        {
            const int c = std::tolower(static_cast<unsigned char>(text[i]));
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        parsed.bytes[byte++] = static_cast<uint8_t>(value);
    }
    // Assigned only here, so a failed parse leaves the caller's uuid untouched.
    uuid = parsed;
    return true;
}

DisplayUuid DisplayUuid::fromName(const std::string& name)
{
    // Two FNV-1a runs with different offsets fill the 16 bytes; the version
    // and variant bits then mark it as a name-based UUID.
    auto fnv = [&name](uint64_t hash) {
        for (unsigned char c : name)
        {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
        return hash;
    };
    const uint64_t high = fnv(14695981039346656037ULL);
    const uint64_t low = fnv(high ^ 0x9E3779B97F4A7C15ULL);
    DisplayUuid uuid;
    for (int i = 0; i < 8; ++i)
    {
        // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
        uuid.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
        uuid.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    // Keeps the low four bits: 0xA7 becomes 0x57.
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x50);
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

} // namespace kiv
