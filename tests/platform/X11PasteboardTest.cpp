/*
 * Checks the clipboard against an X server started for the test, with a second X client standing
 * in for another program. Text goes both ways: the pasteboard owns it and the client reads it, or
 * the client owns it and the pasteboard reads. Large texts cover the chunked transfer, including
 * one given up halfway, and the last test takes the X server away. The first test needs no
 * display, since it only parses URI lists.
 */
#include "Pasteboard.h"
#include "SelectionClient.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

using namespace kiv;
using tessel_test::SelectionClient;
using tessel_test::XvfbDisplay;

// Lines may end in CRLF, in LF or at the end of the string. Comments, other schemes and other
// hosts are dropped, while localhost counts as local. The cut-off escape %2 and the NUL byte %00
// each discard only their own line; %C3%A9 becomes the two raw UTF-8 bytes.
TEST(PasteboardUriList, KeepsLocalFileUrlsOnly)
{
    struct Case
    {
        const char* list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file:///home/a/b.txt\r\nfile:///home/a/c%20d.txt\r\n", {"/home/a/b.txt", "/home/a/c d.txt"}},
        {"# comment\nfile://localhost/tmp/x\n", {"/tmp/x"}},
        {"http://example.com/a\nfile://otherhost/tmp/y\nfile:///tmp/ok", {"/tmp/ok"}},
        {"file:///tmp/bad%2\nfile:///tmp/nul%00x\nfile:///tmp/%C3%A9", {"/tmp/\xC3\xA9"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pasteboard::filePathsFromUriList(c.list), c.paths) << c.list;
}

namespace {

// Adds whole 16-byte units while they fit, so the text never ends inside a character: 1024 * 1024
// gives 65536 units, exactly 1 MiB. The literal is split after \x9F because the e that follows is
// a hex digit and would join the escape.
std::string largeUtf8(size_t bytes)
{
    // "Grüße, 世界 " repeated: two- and three-byte characters.
    const std::string unit = "Gr\xC3\xBC\xC3\x9F"
                             "e, \xE4\xB8\x96\xE7\x95\x8C ";
    std::string text;
    while (text.size() + unit.size() <= bytes)
        text += unit;
    return text;
}

} // namespace

TEST(X11PasteboardIntegration, OwnedTextIsWhatAnotherClientReads)
{
    XvfbDisplay display;
    if (!display.ok())
        TESSEL_SKIP("Xvfb could not be started");
    std::unique_ptr<Pasteboard> pasteboard = Pasteboard::create();
    SelectionClient other;
    ASSERT_TRUE(other.ok());

    const std::string small = "caf\xC3\xA9 \xE2\x82\xAC";
    ASSERT_TRUE(pasteboard->setText(small));
    std::string data, type;
    ASSERT_TRUE(other.read("UTF8_STRING", data, type));
    EXPECT_EQ(data, small);
    EXPECT_EQ(type, "UTF8_STRING");
    // STRING is Latin-1: the é shrinks to the single byte E9, and the euro sign, which Latin-1
    // lacks, becomes a question mark.
    ASSERT_TRUE(other.read("STRING", data, type));
    EXPECT_EQ(data, "caf\xE9 ?");
    ASSERT_TRUE(other.read("TARGETS", data, type));
    EXPECT_EQ(type, "ATOM");
    EXPECT_FALSE(other.read("image/png", data, type));

    // 1 MiB goes in INCR chunks.
    const std::string large = largeUtf8(1024 * 1024);
    ASSERT_TRUE(pasteboard->setText(large));
    ASSERT_TRUE(other.read("UTF8_STRING", data, type));
    EXPECT_EQ(data.size(), large.size());
    // Compared as a bool so that a failure does not print both large texts.
    EXPECT_TRUE(data == large);

    // Our own text reads back too.
    std::string back;
    ASSERT_TRUE(pasteboard->getText(back));
    EXPECT_TRUE(back == large);
}

TEST(X11PasteboardIntegration, AnAbandonedIncrTransferDoesNotMixIntoTheNextRead)
{
    XvfbDisplay display;
    if (!display.ok())
        TESSEL_SKIP("Xvfb could not be started");
    std::unique_ptr<Pasteboard> pasteboard = Pasteboard::create();
    SelectionClient other;
    ASSERT_TRUE(other.ok());
    const std::string first = std::string(1024 * 1024, 'a');
    ASSERT_TRUE(pasteboard->setText(first));
    // The requestor takes one chunk and gives up; the owner has already
    // written the next one into its property.
    std::string chunk;
    ASSERT_TRUE(other.readFirstChunk("UTF8_STRING", chunk));
    EXPECT_FALSE(chunk.empty());
    // A chunk shorter than the text shows that the transfer really was incremental.
    EXPECT_LT(chunk.size(), first.size());

    // The same window and property ask again, for other text: only that
    // text arrives, whole, not the rest of the first transfer.
    const std::string second = largeUtf8(700 * 1024);
    ASSERT_TRUE(pasteboard->setText(second));
    std::string data, type;
    ASSERT_TRUE(other.read("UTF8_STRING", data, type));
    EXPECT_EQ(data.size(), second.size());
    EXPECT_TRUE(data == second);
    // The units of largeUtf8 contain no letter a, so a single one could only come from the first
    // text.
    EXPECT_EQ(data.find('a'), std::string::npos) << "no chunk of the abandoned transfer";
    // And once more for the first kind of text, small this time.
    ASSERT_TRUE(pasteboard->setText("small"));
    ASSERT_TRUE(other.read("UTF8_STRING", data, type));
    EXPECT_EQ(data, "small");
}

TEST(X11PasteboardIntegration, ReadsAnotherOwnersTextAndFiles)
{
    XvfbDisplay display;
    if (!display.ok())
        TESSEL_SKIP("Xvfb could not be started");
    std::unique_ptr<Pasteboard> pasteboard = Pasteboard::create();
    std::string text;
    std::vector<std::string> files;
    EXPECT_FALSE(pasteboard->getText(text)) << "nobody owns the clipboard yet";

    // Owning the clipboard first means the reads below must notice that ownership has moved, not
    // answer with "mine".
    ASSERT_TRUE(pasteboard->setText("mine"));
    {
        SelectionClient other;
        ASSERT_TRUE(other.own(
            {{"UTF8_STRING", "theirs \xC3\xA4"}, {"text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n"}}));
        ASSERT_TRUE(pasteboard->getText(text));
        EXPECT_EQ(text, "theirs \xC3\xA4");
        ASSERT_TRUE(pasteboard->getFiles(files));
        EXPECT_EQ(files, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));

        // Taking it back tells the other client it lost the selection.
        ASSERT_TRUE(pasteboard->setText("mine again"));
        // The loss reaches the other client as an event, hence the wait.
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !other.owns(); }, std::chrono::milliseconds(5000)));
        // The pasteboard now owns plain text, which offers no file list.
        EXPECT_FALSE(pasteboard->getFiles(files));
    }
    {
        SelectionClient latin;
        // With only STRING on offer, getText has to do without UTF8_STRING and convert E9 to C3
        // A9.
        ASSERT_TRUE(latin.own({{"STRING", "caf\xE9"}}));
        ASSERT_TRUE(pasteboard->getText(text));
        EXPECT_EQ(text, "caf\xC3\xA9");
    }
}

TEST(X11PasteboardIntegration, ALostDisplayFailsTheCallsAndSparesTheProcess)
{
    // Held by pointer so that the display can go while the pasteboard lives on.
    auto display = std::make_unique<XvfbDisplay>();
    if (!display->ok())
        TESSEL_SKIP("Xvfb could not be started");
    std::unique_ptr<Pasteboard> pasteboard = Pasteboard::create();
    ASSERT_TRUE(pasteboard->setText("before"));
    std::string text;
    ASSERT_TRUE(pasteboard->getText(text));
    display.reset();
    EXPECT_FALSE(pasteboard->setText("after"));
    EXPECT_FALSE(pasteboard->getText(text));
    std::vector<std::string> files;
    EXPECT_FALSE(pasteboard->getFiles(files));
}
