// The encoder's arguments are checked before the program runs: only the
// options and values the templates produce pass.

#include "StreamVideoSourceH264.h"

#include <gtest/gtest.h>

using kiv::StreamVideoSourceH264;

// Exercises static functions of StreamVideoSourceH264 without making a source or starting the
// encoder. checkEncoderArguments() splits a string at spaces into argv and, when it refuses, names
// the offending part in rejected: the option with its value when the value is not accepted, the
// lone word when it is a path or a second output, and a fixed text when the closing - is absent.
// The second test covers which encodings are supported and how large their frame buffers are.
TEST(StreamEncoderArgumentsTest, OnlyTemplateOptionsAndValuesPass)
{
    const std::string input = "-v 0 -f avfoundation -r 24  -capture_cursor 1 -s 1024x768 -i 0:none -vf scale=1024:768";
    const struct
    {
        std::string arguments;
        bool allowed;
        std::string rejected;
    } cases[] = {
        {input + " -vcodec libx264 -preset ultrafast -crf 18 -maxrate 5.9M -g -1 -pix_fmt yuv420p -f h264 -an -", true,
         ""},
        {input + " -vcodec libx264rgb -crf 0 -g 1928448000 -f h264 -an -", true, ""},
        {"-f avfoundation -r 10 -i -1:none -vcodec libx264 -f h264 -an -frames 1 -", true, ""},
        {input + " -f h264 -an /tmp/out.h264", false, "/tmp/out.h264"},
        {input + " -f h264 -an - -", false, "-"},
        {"-f avfoundation -i /etc/shadow -f h264 -", false, "-i /etc/shadow"},
        {"-f avfoundation -i http://example.com/x -f h264 -", false, "-i http://example.com/x"},
        {input + " -vf movie=/etc/passwd -f h264 -", false, "-vf movie=/etc/passwd"},
        {input + " -dump_attachment:t out -f h264 -", false, "-dump_attachment:t out"},
        {input + " -f rtp -", false, "-f rtp"},
        {input + " -vcodec libx264 -f h264 -an", false, "(no output to standard output)"},
        {input + " -y -f h264 -an -", true, ""},
        {input + " -threads 8; -f h264 -", false, "-threads 8;"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv;
        std::string rejected;
        EXPECT_EQ(c.allowed, StreamVideoSourceH264::checkEncoderArguments(c.arguments, argv, rejected)) << c.arguments;
        EXPECT_EQ(c.rejected, rejected) << c.arguments;
    }
    std::vector<std::string> argv;
    std::string rejected;
    // Leading, repeated and trailing spaces must not become empty words, which would count as
    // arguments of their own.
    ASSERT_TRUE(StreamVideoSourceH264::checkEncoderArguments("  -v   0 -f h264  - ", argv, rejected));
    EXPECT_EQ((std::vector<std::string>{"-v", "0", "-f", "h264", "-"}), argv);
}

TEST(StreamEncoderArgumentsTest, SupportedEncodingsAndCapacity)
{
    EXPECT_TRUE(StreamVideoSourceH264::supportsEncoding(kiv::KivVideoStreamSpec(3, 0, 8), 0));
    EXPECT_FALSE(StreamVideoSourceH264::supportsEncoding(kiv::KivVideoStreamSpec(3, 0, 10), 0));
    // Encoding 6 is refused here although frameCapacity() below answers for it, so having a
    // capacity is no sign of support.
    EXPECT_FALSE(StreamVideoSourceH264::supportsEncoding(kiv::KivVideoStreamSpec(6, 0, 8), 0));
    EXPECT_TRUE(StreamVideoSourceH264::supportsEncoding(kiv::KivVideoStreamSpec(9, 125, 8), 0));
    EXPECT_FALSE(StreamVideoSourceH264::supportsEncoding(kiv::KivVideoStreamSpec(20, 0, 8), 0));
    // 16777216 is 16 x 1024 x 1024; the two specs below with 6 as their second value get twice
    // that.
    EXPECT_EQ(16777216u, StreamVideoSourceH264::frameCapacity(kiv::KivVideoStreamSpec(3, 0, 8)));
    EXPECT_EQ(33554432u, StreamVideoSourceH264::frameCapacity(kiv::KivVideoStreamSpec(9, 6, 8)));
    EXPECT_EQ(33554432u, StreamVideoSourceH264::frameCapacity(kiv::KivVideoStreamSpec(6, 6, 8)));
}
