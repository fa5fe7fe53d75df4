// Conversions and text helpers. The texts produced here are read back by the
// configuration file, compared by clients and grepped in logs, so their exact
// forms (rounding, padding, blanks) matter more than elegance.

#include "KivConversions.h"

#include "KivLogger.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>

namespace kiv {

std::atomic<bool> g_useHPCTimer{false};

namespace {

constexpr long long kKilo = 1024LL;
constexpr long long kMega = 1024LL * 1024LL;
constexpr long long kGiga = 1024LL * 1024LL * 1024LL;

// The k and m forms pass through a 32-bit signed integer. Amounts beyond it
// saturate instead of relying on an undefined float-to-int conversion.
long long throughInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The g form truncates to 64 bits and then multiplies by 1024; saturate so
// that neither step overflows.
long long gigaFromMega(double megaValue)
{
    constexpr long long kLimit = std::numeric_limits<long long>::max() / 1024;
    if (std::isnan(megaValue))
        return 0;
    if (megaValue >= static_cast<double>(kLimit))
        return kLimit * 1024;
    if (megaValue <= -static_cast<double>(kLimit))
        return -kLimit * 1024;
    return static_cast<long long>(megaValue) * 1024;
}

std::string fixed(double value, int decimals)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A label is one letter or digit, or letters, digits and "-" between a
// letter or digit at each end.
bool isLabel(const std::string& text, std::string::size_type begin, std::string::size_type end)
{
    if (end <= begin)
        return false;
    if (!isAsciiAlnum(text[begin]) || !isAsciiAlnum(text[end - 1]))
        return false;
    for (std::string::size_type i = begin + 1; i + 1 < end; ++i)
    {
        if (!isAsciiAlnum(text[i]) && text[i] != '-')
            return false;
    }
    return true;
}

bool isHostName(const std::string& text, std::string::size_type end)
{
    std::string::size_type begin = 0;
    while (true)
    {
        std::string::size_type dot = text.find('.', begin);
        if (dot == std::string::npos || dot >= end)
            return isLabel(text, begin, end);
        if (!isLabel(text, begin, dot))
            return false;
        begin = dot + 1;
    }
}

// A port starts with 1 to 9; "0" and "080" are no ports.
bool isPort(const std::string& text, std::string::size_type begin)
{
    if (begin >= text.size() || text[begin] < '1' || text[begin] > '9')
        return false;
    for (std::string::size_type i = begin + 1; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

} // namespace

std::string bitrateToString(long long bitRate, bool kiloOnly)
{
    if (bitRate <= 1023)
        return std::to_string(bitRate);

    char unit;
    double divisor;
    if (bitRate < kMega || kiloOnly)
    {
        unit = 'k';
        divisor = static_cast<double>(kKilo);
    }
    else if (bitRate >= kGiga)
    {
        unit = 'G';
        divisor = static_cast<double>(kGiga);
    }
    else
    {
        unit = 'M';
        divisor = static_cast<double>(kMega);
    }
    const double x = (static_cast<double>(bitRate) + 0.5) / divisor;
    const long long whole = static_cast<long long>(x);
    int tenth = static_cast<int>((x - static_cast<double>(whole)) * 10.0 + 0.5);
    // A tenth that rounds to 10 is written as 9: 2047 shows as 1.9k, never 2.0k.
    if (tenth > 9)
        tenth = 9;
    return std::to_string(whole) + "." + std::to_string(tenth) + unit;
}

long long stringToBitrate(const char* text)
{
    const std::string value = text ? text : "";

    // Suffix precedence: "k" first, so "5mk" is read up to its "k" as 5k.
    std::string::size_type pos = value.find('k');
    if (pos != std::string::npos)
        return throughInt32(std::atof(value.substr(0, pos).c_str()) * 1024.0 + 0.5);

    pos = value.find('m');
    if (pos == std::string::npos)
        pos = value.find('M');
    if (pos != std::string::npos)
        return throughInt32(std::atof(value.substr(0, pos).c_str()) * 1048576.0 + 0.5);

    pos = value.find('g');
    if (pos == std::string::npos)
        pos = value.find('G');
    if (pos != std::string::npos)
        return gigaFromMega(std::atof(value.substr(0, pos).c_str()) * 1048576.0 + 0.5);

    // An upper-case K is no suffix: the plain parse stops at it.
    return static_cast<long long>(std::stoull(value, nullptr, 10));
}

std::string BYTETOSTD(unsigned long long bytes)
{
    if (bytes > static_cast<unsigned long long>(kGiga))
        return fixed(static_cast<double>(bytes) / static_cast<double>(kGiga), 1) + " GB";
    if (bytes > static_cast<unsigned long long>(kMega))
        return fixed(static_cast<double>(bytes) / static_cast<double>(kMega), 1) + " MB";
    return fixed(static_cast<double>(bytes) / static_cast<double>(kKilo), 1) + " KB";
}

std::string DBLTOSTDPrec(double value, int decimals)
{
    return fixed(value, decimals);
}

int secondsToMilliseconds(double seconds)
{
    double whole = 0.0;
    const double fraction = std::modf(seconds, &whole);
    // 32-bit arithmetic that wraps rather than overflowing; the whole part is
    // saturated first because converting an out-of-range double is undefined.
    int32_t wholeInt;
    if (std::isnan(whole))
        wholeInt = 0;
    else if (whole >= 2147483647.0)
        wholeInt = std::numeric_limits<int32_t>::max();
    else if (whole <= -2147483648.0)
        wholeInt = std::numeric_limits<int32_t>::min();
    else
        wholeInt = static_cast<int32_t>(whole);
    const int32_t fractionMs = std::isnan(fraction) ? 0 : static_cast<int32_t>(fraction * 1000.0);
    const uint32_t sum = static_cast<uint32_t>(fractionMs) + static_cast<uint32_t>(wholeInt) * 1000u;
    return static_cast<int32_t>(sum);
}

std::string BOOLTOSTD(bool value)
{
    return value ? "true" : "false";
}

bool STDTOBOOL(const std::string& text, bool& out)
{
    if (text == "true" || text == "True" || text == "TRUE" || text == "1" || text == "ON" || text == "On" ||
        text == "on")
    {
        out = true;
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE" || text == "0" || text == "OFF" || text == "Off" ||
        text == "off")
    {
        out = false;
        return true;
    }
    return false;
}

bool strToBool(const std::string& text, bool defaultValue)
{
    if (text == "1")
        return true;
    std::string lower = text;
    for (char& c : lower)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "true" || lower == "on")
        return true;
    if (lower == "false" || lower == "off" || text == "0")
        return false;
    if (text.empty())
        return defaultValue;
    KivLogger::warning("Can't parse boolean value '" + text + "'.  Using default value: '" + BOOLTOSTD(defaultValue) +
                       "'");
    return defaultValue;
}

std::string HEXTOSTD(unsigned int value)
{
    std::ostringstream out;
    out << "0x" << std::hex << std::nouppercase << value;
    return out.str();
}

std::string ullToString(unsigned long long value, int width)
{
    std::ostringstream out;
    out << "0x" << std::hex << std::nouppercase << std::setfill('0') << std::setw(width) << value;
    return out.str();
}

std::string ullToBitPosString(unsigned long long mask)
{
    std::string result;
    for (int bit = 0; bit < 64; ++bit)
    {
        if (mask & (1ULL << bit))
        {
            if (!result.empty())
                result += ",";
            result += std::to_string(bit);
        }
    }
    return result;
}

std::string ADDRTOSTD(const void* p)
{
    std::ostringstream out;
    out << p;
    return out.str();
}

std::string updateParameter(const std::string& text, const std::string& placeholder, const std::string& replacement)
{
    // An empty placeholder would match everywhere; leave the text as it is.
    if (placeholder.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    std::string::size_type from = 0;
    while (true)
    {
        const std::string::size_type at = text.find(placeholder, from);
        if (at == std::string::npos)
            break;
        result.append(text, from, at - from);
        result += replacement;
        from = at + placeholder.size();
    }
    result.append(text, from, std::string::npos);
    return result;
}

std::string doubleQuoteString(const std::string& text)
{
    if (!text.empty() && text.front() == '"' && text.back() == '"')
        return text;
    return "\"" + text + "\"";
}

std::string normalizeIPv6Address(const std::string& host)
{
    if (host.empty() || host[0] == '[')
        return host;
    // Host names hold no ":", so the first one can only start a port.
    const std::string::size_type colon = host.find(':');
    if (colon == std::string::npos)
    {
        if (isHostName(host, host.size()))
            return host;
    }
    else if (isHostName(host, colon) && isPort(host, colon + 1))
    {
        return host;
    }
    return "[" + host + "]";
}

void setUseHPCTimer()
{
    g_useHPCTimer = true;
}

void unsetUseHPCTimer()
{
    g_useHPCTimer = false;
}

} // namespace kiv
