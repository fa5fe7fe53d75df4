/*
 * Translates between component bits and names by walking one table, which the loops here read
 * until the entry with bit 0. A new row must stand before that entry and needs the same bit in the
 * header's enum. getConfigTokens then lists its name without further change.
 */
#include "KivCompToken.h"

#include <Poco/StringTokenizer.h>

namespace kiv {

// Table order is the order of produced lists; it is not always bit order.
const KivTokenEntry s_KivTokenEntries[] = {
    {0x1ULL, "BROKER"},
    {0x2ULL, "COPY"},
    {0x4ULL, "PASTE"},
    {0x8ULL, "VH"},
    {0x10ULL, "LOSSLESS"},
    {0x20ULL, "QOS"},
    {0x40ULL, "ADVSET"},
    {0x80ULL, "AUTH2F"},
    {0x100ULL, "AUTOLCK"},
    {0x200ULL, "DCONIDLE"},
    {0x400ULL, "GUESTS"},
    {0x800ULL, "HTTPRD"},
    {0x1000ULL, "KBMLHOST"},
    {0x2000ULL, "LCURSOR"},
    {0x4000ULL, "LOGINSCR"},
    {0x8000ULL, "LOGVWR"},
    {0x10000ULL, "MOUSEON"},
    {0x20000ULL, "MSCREEN"},
    {0x40000ULL, "MUSER"},
    {0x80000ULL, "RDPDISCON"},
    {0x100000ULL, "USERNOT"},
    {0x200000ULL, "WEBCACHE"},
    {0x800000ULL, "FILEUPLD"},
    {0x1000000ULL, "FILEDWNLD"},
    {0x100000000ULL, "AUTH"},
    {0x200000000ULL, "CONF"},
    {0x400000000ULL, "KB"},
    {0x1000000000ULL, "SMGNT"},
    {0x2000000000ULL, "SSL"},
    {0x800000000ULL, "NET"},
    {0x4000000000ULL, "OTHER"},
    {0x40000000000ULL, "AUDIO"},
    {0x80000000000ULL, "CLIENT"},
    {0x200000000000ULL, "USRSVR"},
    {0x400000000000ULL, "VS"},
    {0x800000000000ULL, "WEBSVR"},
    {0x1000000000000ULL, "WM"},
    {0, ""},
};

// Bits that are off in the chosen logger mask are dropped before the walk. Output follows the
// rows, not the bit values: SSL and NET together give "SSL,NET" although NET has the lower bit.
std::string KivCompToken::lookupNames(uint64_t mask, bool trace)
{
    // Relaxed order is enough because the mask is a lone filter value; no other data is read on
    // the strength of it.
    const uint64_t enabled = trace ? KivLogger::m_featureTrace.load(std::memory_order_relaxed)
                                   : KivLogger::m_featureDebug.load(std::memory_order_relaxed);
    mask &= enabled;
    std::string result;
    for (const KivTokenEntry* e = s_KivTokenEntries; e->bit != 0; ++e)
    {
        if ((e->bit & mask) == 0)
            continue;
        if (!result.empty())
            result += ",";
        result += e->name;
    }
    return result;
}

// Names must match in case, and unknown ones add nothing: " CONF ,conf" gives 0x200000000. "ALL"
// works only as the whole text and also sets bits that have no row.
uint64_t KivCompToken::lookupCodes(const std::string& names)
{
    if (names == "ALL")
        return ~0ULL;
    uint64_t result = 0;
    Poco::StringTokenizer tokens(names, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& token : tokens)
    {
        for (const KivTokenEntry* e = s_KivTokenEntries; e->bit != 0; ++e)
        {
            if (e->name == token)
            {
                result |= e->bit;
                break;
            }
        }
    }
    return result;
}

std::vector<std::string> KivCompToken::getConfigTokens()
{
    std::vector<std::string> tokens{""};
    for (const KivTokenEntry* e = s_KivTokenEntries; e->bit != 0; ++e)
        tokens.push_back(e->name);
    return tokens;
}

} // namespace kiv
