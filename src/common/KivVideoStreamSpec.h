#pragma once
// A video stream's encoding profile, colour format and bit depth, the fixed
// tables that name profiles and colour formats, and the text and JSON forms
// in which a spec travels.

#include <list>
#include <string>

namespace kiv {

class KivMessage;

typedef int KivVideoEncoding;
typedef int KivColorFormat;

/// Plain value type; the tables it is checked against never change, so it is
/// used from any thread.
struct KivVideoStreamSpec
{
    KivVideoStreamSpec() = default;
    KivVideoStreamSpec(KivVideoEncoding encoding, KivColorFormat colorFormat, int bits);
    /// The defaults, replaced by the message's "VSSEnc", "VSSCc" and
    /// "VSSBits" members where present and not null.
    explicit KivVideoStreamSpec(KivMessage* message);

    KivVideoEncoding encoding = 0;
    KivColorFormat colorFormat = 0;
    int bits = 8;

    /// Reads "encoding[,colour[,bits]]"; true when encoding and colour format
    /// are known. A field that is no number raises Poco::SyntaxException.
    bool fromString(std::string text);
    /// "3,0,8".
    std::string toConfigString() const;
    /// "H264_HIGH, YUV420p, 8 bits"; verbose adds the numbers.
    std::string toString(bool verbose) const;
    void addToJSONMessage(KivMessage* message) const;

    bool operator==(const KivVideoStreamSpec& other) const
    {
        return encoding == other.encoding && colorFormat == other.colorFormat && bits == other.bits;
    }
};

/// One row of the colour table.
struct KivColorFormatDescription
{
    KivColorFormat format;
    std::string name;
    int bits;
};

/// One row of the encoding table: a profile name for an (encoding, colour) pair.
struct KivVideoStreamSpecDescription
{
    KivVideoStreamSpec spec;
    std::string name;

    /// The first row of the encoding; false when no row has it.
    static bool getEncodingFormat(KivVideoEncoding encoding, KivVideoStreamSpecDescription& out);
};

/// The end rows of both tables carry the number 99999.
constexpr int kFormatListEnd = 99999;
extern const KivColorFormatDescription gColorFormatList[];
extern const KivVideoStreamSpecDescription gEncodingFormatList[];

/// The colour's name (" (" + number + ")" appended when verbose), or
/// "UNKNOWN COLOR FORMAT".
std::string colorFormatToString(KivColorFormat format, bool verbose);
bool getColorFormat(KivColorFormat format, KivColorFormatDescription& out);
/// The name of the first row with that pair, or "UNKNOWN ENCODING PROFILE".
std::string videoEncodingToString(KivVideoEncoding encoding, KivColorFormat format);
/// Reads specs joined by ";", dropping unknown ones; true when any was read.
bool configStringToVideoStreamSpecList(std::string text, std::list<KivVideoStreamSpec>& list);
/// The readable forms joined by "; " (for logs).
std::string videoStreamSpecListToString(std::list<KivVideoStreamSpec>& list);

} // namespace kiv
