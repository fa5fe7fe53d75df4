/*
 * Checks how KivVideoStreamSpec turns "encoding,color,bits" text into numbers and back, into
 * readable names and into JSON members. Single specs are parsed with fromString, which reports bad
 * values by its result and one log line, while text that is no number throws. The list functions
 * build on such specs and drop the rejected ones. The lookup tables for encodings and colors are
 * checked directly, including the rows that look irregular.
 */
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivVideoStreamSpec.h"
#include "TestSupport.h"

#include <Poco/Exception.h>

using namespace kiv;
using tessel_test::LogCapture;

namespace {

std::string specText(const KivVideoStreamSpec& spec)
{
    return spec.toConfigString();
}

} // namespace

TEST(StreamSpec, FromStringCases)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* spec;
        const char* log;
    };
    // Missing parts are filled in: 9 alone takes color 125, 4 alone takes color 0, and bits
    // default to 8. A wrong encoding or color makes the result false, and a wrong color still
    // stays in the spec. Bits of 0 or 128 are merely replaced by 8, while 127 is accepted. A
    // fourth part is logged and ignored. A null log means that no line may appear.
    const Case cases[] = {
        {"4", true, "4,0,8", nullptr},
        {"9", true, "9,125,8", nullptr},
        {"9,125,8", true, "9,125,8", nullptr},
        {"2,6", true, "2,6,8", nullptr},
        {"5,0,8", false, "0,0,8", "Invalid encoding format specified"},
        {"3,7,8", false, "3,7,8", "Invalid color format specified"},
        {"3,0,0", true, "3,0,8", "Invalid number of bits specified, defaulting to 8"},
        {"3,0,128", true, "3,0,8", "Invalid number of bits specified, defaulting to 8"},
        {"3,0,16,1", true, "3,0,16", "Malformated video encoding specification: 3,0,16,1"},
        {"3,0,127", true, "3,0,127", nullptr},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("trace");
        KivVideoStreamSpec spec;
        EXPECT_EQ(spec.fromString(c.text), c.ok) << c.text;
        EXPECT_EQ(specText(spec), c.spec) << c.text;
        if (c.log != nullptr)
        {
            ASSERT_EQ(capture.channel().lines().size(), 1u) << c.text;
            EXPECT_EQ(capture.channel().lines()[0].text, c.log) << c.text;
            // Priority 2 is Poco's critical level.
            EXPECT_EQ(capture.channel().lines()[0].priority, 2) << c.text;
        }
        else
        {
            EXPECT_TRUE(capture.channel().lines().empty()) << c.text;
        }
    }
}

TEST(StreamSpec, ReadableNames)
{
    KivVideoStreamSpec lossless;
    ASSERT_TRUE(lossless.fromString("9,125,8"));
    EXPECT_EQ(lossless.toString(false), "H264_LOSSLESS_RGB, RGB24, 8 bits");
    EXPECT_EQ(KivVideoStreamSpec(3, 0, 8).toString(true), "H264_HIGH (3), YUV420p (0), 8 bits");
    KivVideoStreamSpec odd;
    ASSERT_TRUE(odd.fromString("2,6"));
    EXPECT_EQ(odd.toString(false), "UNKNOWN ENCODING PROFILE, YUV444p, 8 bits");
    EXPECT_EQ(colorFormatToString(7, false), "UNKNOWN COLOR FORMAT");
    EXPECT_EQ(colorFormatToString(181, true), "RGBA64 (181)");
    EXPECT_EQ(videoEncodingToString(22, 6), "HEVC_MAIN10_YUV444");
    EXPECT_EQ(videoEncodingToString(0, 0), "H264_BASELINE");
    EXPECT_EQ(KivVideoStreamSpec().toConfigString(), "0,0,8");
}

TEST(StreamSpec, TablesThatMatter)
{
    int rows = 0;
    int baseline = 0;
    // The table has no stored length; a row whose encoding is kFormatListEnd closes it and is not
    // counted.
    for (const KivVideoStreamSpecDescription* row = gEncodingFormatList; row->spec.encoding != kFormatListEnd; ++row)
    {
        ++rows;
        baseline += row->name == "H264_BASELINE" ? 1 : 0;
    }
    EXPECT_EQ(rows, 13);
    EXPECT_EQ(baseline, 2) << "row 9 repeats row 1";
    KivVideoStreamSpecDescription description;
    ASSERT_TRUE(KivVideoStreamSpecDescription::getEncodingFormat(4, description));
    // The table lists 10 bits for encoding 4, yet parsing "4" gives 8, so the parser's default
    // does not come from this row.
    EXPECT_EQ(description.spec.bits, 10);
    ASSERT_TRUE(KivVideoStreamSpecDescription::getEncodingFormat(22, description));
    EXPECT_EQ(description.spec.bits, 8) << "HEVC_MAIN10_YUV444 carries 8 bits";
    EXPECT_FALSE(KivVideoStreamSpecDescription::getEncodingFormat(5, description));
    KivColorFormatDescription color{-1, "", 0};
    EXPECT_FALSE(getColorFormat(99999, color));
    // A failed lookup leaves the caller's description untouched, so the -1 set above is still
    // there.
    EXPECT_EQ(color.format, -1);
    ASSERT_TRUE(getColorFormat(30, color));
    EXPECT_EQ(color.name, "NV12");
    EXPECT_EQ(color.bits, 8);
}

TEST(StreamSpec, Lists)
{
    LogCapture capture("trace");
    // The list starts with an unrelated entry to show that parsing replaces the old content and
    // does not append to it.
    std::list<KivVideoStreamSpec> list{KivVideoStreamSpec(1, 1, 1)};
    EXPECT_TRUE(configStringToVideoStreamSpecList("3,0,8; 6,6,8", list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(videoStreamSpecListToString(list), "H264_HIGH, YUV420p, 8 bits; H264_HIGH_YUV444, YUV444p, 8 bits");
    // Encoding 5 is unknown and dropped, but one good entry is enough for true. With "5" alone
    // nothing is left, so the result is false and the list empty.
    EXPECT_TRUE(configStringToVideoStreamSpecList("3,0,8;5,0,8", list));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(configStringToVideoStreamSpecList("5", list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(videoStreamSpecListToString(list), "");
    EXPECT_THROW(configStringToVideoStreamSpecList("", list), Poco::SyntaxException);
    // The trailing semicolon produces an empty last entry, which fails as a number just as the
    // empty text does.
    EXPECT_THROW(configStringToVideoStreamSpecList("3,0,8;", list), Poco::SyntaxException);
    KivVideoStreamSpec spec;
    EXPECT_THROW(spec.fromString("3,x"), Poco::SyntaxException);
}

TEST(StreamSpec, JsonMembers)
{
    KivMessage message(1u);
    KivVideoStreamSpec(20, 6, 8).addToJSONMessage(&message);
    const std::string json = message.toString();
    EXPECT_NE(json.find("\"VSSBits\":8"), std::string::npos) << json;
    EXPECT_NE(json.find("\"VSSCc\":6"), std::string::npos) << json;
    EXPECT_NE(json.find("\"VSSEnc\":20"), std::string::npos) << json;
    KivVideoStreamSpec back(&message);
    EXPECT_EQ(back, KivVideoStreamSpec(20, 6, 8));

    // A member that is missing or null falls back to the default, encoding and color to 0 and bits
    // to 8, and raises no error.
    KivMessage empty(1u);
    EXPECT_EQ(KivVideoStreamSpec(&empty), KivVideoStreamSpec(0, 0, 8));
    KivMessage partial(std::string("{\"type\":1,\"VSSEnc\":3,\"VSSCc\":null}"));
    EXPECT_EQ(KivVideoStreamSpec(&partial), KivVideoStreamSpec(3, 0, 8));
}
