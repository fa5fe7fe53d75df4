/*
 * Turns video stream specs into text and JSON and back, and checks their numbers against two fixed
 * tables. Reading splits the text at its separators, looks the encoding up by number and fills
 * colour and bits from the tables where the text leaves them out. Naming goes the other way, but
 * matches encoding and colour together, so a spec that reads without error can still have no
 * profile name. The tables are constant, end in a marker row that stops each walk, and are reached
 * through two private finders that return a row or null.
 */
#include "KivVideoStreamSpec.h"

#include "KivLogger.h"
#include "KivMessage.h"
#include "KvlCSCom.h"

#include <Poco/NumberParser.h>

#include <vector>

namespace kiv {

// The first column is the number a spec carries, not the row's position: 6 is followed by 30. The
// walks have no length to go by, so the kFormatListEnd row must stay last. The bits column is what
// fromString uses when the text gives no depth.
const KivColorFormatDescription gColorFormatList[] = {
    {0, "YUV420p", 8},
    {1, "YUV400p", 8},
    {2, "YUV410p", 8},
    {3, "YUV411p", 8},
    {4, "YUV422p", 8},
    {5, "YUV440p", 8},
    {6, "YUV444p", 8},
    {30, "NV12", 8},
    {31, "NV21", 8},
    {124, "BGR24", 8},
    {125, "RGB24", 8},
    {128, "BGR48", 8},
    {129, "RGB48", 8},
    {132, "BGR444", 8},
    {133, "RGB444", 8},
    {144, "ABGR", 8},
    {145, "ARGB", 8},
    {146, "BGRA", 8},
    {147, "RGBA", 8},
    {160, "GBRP", 8},
    {180, "BGRA64", 8},
    {181, "RGBA64", 8},
    {kFormatListEnd, "NONE", 8},
};

// A name stands for an (encoding, colour) pair. Row 9 repeats row 1; lookups
// stop at the first match, so only a walk over the whole table meets it.
const KivVideoStreamSpecDescription gEncodingFormatList[] = {
    {{0, 0, 8}, "H264_BASELINE"},       {{1, 0, 8}, "H264_EXTENDED"},
    {{2, 0, 8}, "H264_MAIN"},           {{3, 0, 8}, "H264_HIGH"},
    {{4, 0, 10}, "H264_HIGH10"},        {{6, 6, 8}, "H264_HIGH_YUV444"},
    {{9, 125, 8}, "H264_LOSSLESS_RGB"}, {{9, 6, 8}, "H264_LOSSLESS_YUV444"},
    {{0, 0, 8}, "H264_BASELINE"},       {{20, 0, 8}, "HEVC_MAIN"},
    {{20, 6, 8}, "HEVC_MAIN_YUV444"},   {{24, 6, 8}, "HEVC_LOSSLESS_YUV444"},
    {{22, 6, 8}, "HEVC_MAIN10_YUV444"}, {{kFormatListEnd, kFormatListEnd, 0}, "NONE"},
};

namespace {

// Gives at least one part: "" becomes one empty part, and "3,,8" becomes "3", "" and "8".
// fromString relies on this when it takes fields[0] without a size check.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        // After a trailing separator start equals the text's size; find and substr both accept
        // that, and the last part comes out empty.
        start = at + 1;
    }
}

// The row belongs to the static table, so callers may keep the pointer but not free it. Asking for
// 99999 gives null, because the walk stops before comparing the end row.
const KivColorFormatDescription* findColor(KivColorFormat format)
{
    for (const KivColorFormatDescription* row = gColorFormatList; row->format != kFormatListEnd; ++row)
    {
        if (row->format == format)
            return row;
    }
    return nullptr;
}

// Only the encoding is compared, so the first of several rows wins: 9 finds the H264_LOSSLESS_RGB
// row with colour 125, not the later one with colour 6. That row's colour is the default for a
// text without one.
const KivVideoStreamSpecDescription* findEncoding(KivVideoEncoding encoding)
{
    for (const KivVideoStreamSpecDescription* row = gEncodingFormatList; row->spec.encoding != kFormatListEnd; ++row)
    {
        if (row->spec.encoding == encoding)
            return row;
    }
    return nullptr;
}

} // namespace

// Takes the numbers as they are; nothing is checked against the tables.
KivVideoStreamSpec::KivVideoStreamSpec(KivVideoEncoding encoding_, KivColorFormat colorFormat_, int bits_)
    : encoding(encoding_), colorFormat(colorFormat_), bits(bits_)
{
}

KivVideoStreamSpec::KivVideoStreamSpec(KivMessage* message)
{
    // Without a message the defaults from the class stand: encoding 0, colour 0, 8 bits.
    if (message == nullptr)
        return;
    if (message->isNotNull(KvlCSCom::KIV_VSS_ENCODING))
        encoding = message->getIntValue(KvlCSCom::KIV_VSS_ENCODING);
    if (message->isNotNull(KvlCSCom::KIV_VSS_COLORFORMAT))
        colorFormat = message->getIntValue(KvlCSCom::KIV_VSS_COLORFORMAT);
    if (message->isNotNull(KvlCSCom::KIV_VSS_BITS))
        bits = message->getIntValue(KvlCSCom::KIV_VSS_BITS);
}

// "9" gives 9, 125, 8; "3,6" gives 3, 6, 8, although no row pairs those two. An unknown encoding
// leaves the object untouched, but an unknown colour is found only after encoding and colorFormat
// were overwritten, so drop the object on false.
bool KivVideoStreamSpec::fromString(std::string text)
{
    const std::vector<std::string> fields = splitKeepingEmpty(text, ',');
    const int requested = Poco::NumberParser::parse(fields[0]);
    const KivVideoStreamSpecDescription* row = findEncoding(requested);
    if (row == nullptr)
    {
        KivLogger::critical("Invalid encoding format specified");
        return false;
    }
    encoding = requested;
    if (fields.size() == 1)
    {
        colorFormat = row->spec.colorFormat;
        const KivColorFormatDescription* color = findColor(colorFormat);
        bits = color != nullptr ? color->bits : 8;
        return true;
    }
    colorFormat = Poco::NumberParser::parse(fields[1]);
    const KivColorFormatDescription* color = findColor(colorFormat);
    if (color == nullptr)
    {
        KivLogger::critical("Invalid color format specified");
        return false;
    }
    // Set before the third field is parsed, so the depth already fits the colour if that parse
    // throws.
    bits = color->bits;
    if (fields.size() == 2)
        return true;
    const int requestedBits = Poco::NumberParser::parse(fields[2]);
    if (requestedBits >= 1 && requestedBits <= 127)
    {
        bits = requestedBits;
        // Extra fields are only logged: "3,0,10,5" still succeeds with 10 bits and the fourth
        // field is never parsed.
        if (fields.size() > 3)
            KivLogger::critical("Malformated video encoding specification: " + text);
        return true;
    }
    // A depth outside 1 to 127 is no failure: "3,0,200" yields the colour's 8 bits and true.
    KivLogger::critical("Invalid number of bits specified, defaulting to " + std::to_string(color->bits));
    bits = color->bits;
    return true;
}

std::string KivVideoStreamSpec::toConfigString() const
{
    return std::to_string(encoding) + "," + std::to_string(colorFormat) + "," + std::to_string(bits);
}

// The profile name needs the exact pair, so 3, 6, 8 prints "UNKNOWN ENCODING PROFILE, YUV444p, 8
// bits".
std::string KivVideoStreamSpec::toString(bool verbose) const
{
    std::string profile = videoEncodingToString(encoding, colorFormat);
    if (verbose)
        profile += " (" + std::to_string(encoding) + ")";
    return profile + ", " + colorFormatToString(colorFormat, verbose) + ", " + std::to_string(bits) + " bits";
}

// Writes the same three members that the message constructor reads. Unlike there, message must not
// be null.
void KivVideoStreamSpec::addToJSONMessage(KivMessage* message) const
{
    message->addField(KvlCSCom::KIV_VSS_ENCODING, static_cast<long long>(encoding));
    message->addField(KvlCSCom::KIV_VSS_COLORFORMAT, static_cast<long long>(colorFormat));
    message->addField(KvlCSCom::KIV_VSS_BITS, static_cast<long long>(bits));
}

// out receives a copy of the row and keeps its old content on false.
bool KivVideoStreamSpecDescription::getEncodingFormat(KivVideoEncoding encoding, KivVideoStreamSpecDescription& out)
{
    const KivVideoStreamSpecDescription* row = findEncoding(encoding);
    if (row == nullptr)
        return false;
    out = *row;
    return true;
}

std::string colorFormatToString(KivColorFormat format, bool verbose)
{
    const KivColorFormatDescription* row = findColor(format);
    if (row == nullptr)
        return "UNKNOWN COLOR FORMAT";
    return verbose ? row->name + " (" + std::to_string(format) + ")" : row->name;
}

bool getColorFormat(KivColorFormat format, KivColorFormatDescription& out)
{
    const KivColorFormatDescription* row = findColor(format);
    if (row == nullptr)
        return false;
    out = *row;
    return true;
}

// Compares both numbers, unlike findEncoding: 20 with 0 is HEVC_MAIN, 20 with 6 is
// HEVC_MAIN_YUV444.
std::string videoEncodingToString(KivVideoEncoding encoding, KivColorFormat format)
{
    for (const KivVideoStreamSpecDescription* row = gEncodingFormatList; row->spec.encoding != kFormatListEnd; ++row)
    {
        if (row->spec.encoding == encoding && row->spec.colorFormat == format)
            return row->name;
    }
    return "UNKNOWN ENCODING PROFILE";
}

// "3,0,8;77" yields one spec, as 77 is unknown. An empty item, such as the one after a trailing
// ";" or an empty text, raises the parser's exception, and the list then holds what was read
// before it.
bool configStringToVideoStreamSpecList(std::string text, std::list<KivVideoStreamSpec>& list)
{
    list.clear();
    for (const std::string& item : splitKeepingEmpty(text, ';'))
    {
        KivVideoStreamSpec spec;
        if (spec.fromString(item))
            list.push_back(spec);
    }
    return !list.empty();
}

// The result holds names, not leading numbers, so configStringToVideoStreamSpecList can't read it
// back; toConfigString gives the form that fromString reads.
std::string videoStreamSpecListToString(std::list<KivVideoStreamSpec>& list)
{
    std::string text;
    for (const KivVideoStreamSpec& spec : list)
    {
        if (!text.empty())
            text += "; ";
        text += spec.toString(false);
    }
    return text;
}

} // namespace kiv
