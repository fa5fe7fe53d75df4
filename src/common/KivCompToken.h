#pragma once
// Component tokens: short names with one bit each of a 64-bit mask. A
// component switched on in KivLogger's debug or trace mask has its lines
// written at information level, prefixed with its token names.

#include "KivLogger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

struct KivTokenEntry
{
    uint64_t bit;
    std::string name;
};

/// The token table; ends with an entry of bit 0 and an empty name.
extern const KivTokenEntry s_KivTokenEntries[];

// Token bits, named as the table names them.
enum : uint64_t
{
    KIV_COMP_BROKER = 0x1ULL,
    KIV_COMP_COPY = 0x2ULL,
    KIV_COMP_PASTE = 0x4ULL,
    KIV_COMP_VH = 0x8ULL,
    KIV_COMP_LOSSLESS = 0x10ULL,
    KIV_COMP_QOS = 0x20ULL,
    KIV_COMP_ADVSET = 0x40ULL,
    KIV_COMP_AUTH2F = 0x80ULL,
    KIV_COMP_AUTOLCK = 0x100ULL,
    KIV_COMP_DCONIDLE = 0x200ULL,
    KIV_COMP_GUESTS = 0x400ULL,
    KIV_COMP_HTTPRD = 0x800ULL,
    KIV_COMP_KBMLHOST = 0x1000ULL,
    KIV_COMP_LCURSOR = 0x2000ULL,
    KIV_COMP_LOGINSCR = 0x4000ULL,
    KIV_COMP_LOGVWR = 0x8000ULL,
    KIV_COMP_MOUSEON = 0x10000ULL,
    KIV_COMP_MSCREEN = 0x20000ULL,
    KIV_COMP_MUSER = 0x40000ULL,
    KIV_COMP_RDPDISCON = 0x80000ULL,
    KIV_COMP_USERNOT = 0x100000ULL,
    KIV_COMP_WEBCACHE = 0x200000ULL,
    KIV_COMP_FILEUPLD = 0x800000ULL,
    KIV_COMP_FILEDWNLD = 0x1000000ULL,
    KIV_COMP_AUTH = 0x100000000ULL,
    KIV_COMP_CONF = 0x200000000ULL,
    KIV_COMP_KB = 0x400000000ULL,
    KIV_COMP_SMGNT = 0x1000000000ULL,
    KIV_COMP_SSL = 0x2000000000ULL,
    KIV_COMP_NET = 0x800000000ULL,
    KIV_COMP_OTHER = 0x4000000000ULL,
    KIV_COMP_AUDIO = 0x40000000000ULL,
    KIV_COMP_CLIENT = 0x80000000000ULL,
    KIV_COMP_USRSVR = 0x200000000000ULL,
    KIV_COMP_VS = 0x400000000000ULL,
    KIV_COMP_WEBSVR = 0x800000000000ULL,
    KIV_COMP_WM = 0x1000000000000ULL,
};

/// Conversions between masks and comma-separated token lists.
class KivCompToken
{
public:
    /// Names of the rows set in mask and in the trace (or debug) mask, in table order.
    static std::string lookupNames(uint64_t mask, bool trace);
    /// Mask of a list of names; exactly "ALL" gives every bit.
    static uint64_t lookupCodes(const std::string& names);
    /// An empty entry, then every name in table order.
    static std::vector<std::string> getConfigTokens();
};

/// True when a component's debug lines are lifted to information level.
inline bool compDebugLifted(uint64_t comp)
{
    return (comp & (KivLogger::m_featureDebug.load(std::memory_order_relaxed) |
                    KivLogger::m_featureTrace.load(std::memory_order_relaxed))) != 0;
}

inline bool compTraceLifted(uint64_t comp)
{
    return (comp & KivLogger::m_featureTrace.load(std::memory_order_relaxed)) != 0;
}

/// A component line of notice, warning or error level: lifted to information
/// with the token prefix like a debug line, else written at its own level
/// (Poco::Message priority).
inline void compLog(uint64_t comp, int priority, const std::string& text)
{
    if (compDebugLifted(comp))
        KivLogger::information(KivCompToken::lookupNames(comp, false) + ":" + text);
    else if (priority <= 3)
        KivLogger::error(text);
    else if (priority == 4)
        KivLogger::warning(text);
    else
        KivLogger::notice(text);
}

} // namespace kiv

// Component debug line: lifted to information with its token prefix, else a
// plain debug line when the main logger is at debug. The text expression is
// evaluated only when a line is written.
#define KIV_COMP_DEBUG(comp, text)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        const uint64_t kivComp_ = (comp);                                                                              \
        if (::kiv::compDebugLifted(kivComp_))                                                                          \
            ::kiv::KivLogger::information(::kiv::KivCompToken::lookupNames(kivComp_, false) + ":" + (text));           \
        else if (::kiv::KivLogger::debugOn(::kiv::KivLogger::m_kivPocoLogger))                                         \
            ::kiv::KivLogger::debug(text);                                                                             \
    } while (0)

#define KIV_COMP_TRACE(comp, text)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        const uint64_t kivComp_ = (comp);                                                                              \
        if (::kiv::compTraceLifted(kivComp_))                                                                          \
            ::kiv::KivLogger::information(::kiv::KivCompToken::lookupNames(kivComp_, true) + ":" + (text));            \
        else if (::kiv::KivLogger::traceOn(::kiv::KivLogger::m_kivPocoLogger))                                         \
            ::kiv::KivLogger::trace(text);                                                                             \
    } while (0)
