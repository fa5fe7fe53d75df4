/*
 * Checks which calls write a line, what the line holds and how its text is made fit for a file. A
 * LogCapture sets the level and collects the lines, so a test creates one, calls the KivLogger
 * writers and compares the collected texts, priorities and sources. The compressed writer holds
 * state between calls: a text waits with its count until another writer, a different text or a
 * flush releases it. The last test leaves the capture aside and sends messages through a real
 * formatter and file channel.
 */
#include "KivCompToken.h"
#include "KivLogLineFormatter.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <fstream>

using namespace kiv;
using tessel_test::LogCapture;

TEST(Logger, WritesNothingBeforeSetUp)
{
    // The later calls only test the null case if no logger has been set up in this process yet.
    ASSERT_EQ(KivLogger::m_kivPocoLogger.load(), nullptr);
    EXPECT_FALSE(KivLogger::debugOn(KivLogger::m_kivPocoLogger));
    EXPECT_FALSE(KivLogger::traceOn(KivLogger::m_kivPocoLogger));
    KivLogger::fatal("x");
    KivLogger::debugFL("y", true);
    // The capture is created after the writers have run, so an empty list also shows that no text
    // was kept back for later delivery.
    LogCapture capture("trace");
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(Logger, LevelDecidesWhichWritersWrite)
{
    struct Case
    {
        const char* level;
        std::vector<std::string> expected;
    };
    // A level lets through priorities up to its own number. With warning (4), fatal, critical and
    // error (1 to 3) and warning itself pass, while notice (5) and above are dropped.
    const Case cases[] = {
        {"none", {}},
        {"fatal", {"fatal"}},
        {"warning", {"fatal", "critical", "error", "warning"}},
        {"information", {"fatal", "critical", "error", "warning", "notice", "information"}},
        {"trace", {"fatal", "critical", "error", "warning", "notice", "information", "debug", "trace"}},
    };
    for (const Case& c : cases)
    {
        // A new capture for each row starts with an empty list and the row's level.
        LogCapture capture(c.level);
        KivLogger::fatal("fatal");
        KivLogger::critical("critical");
        KivLogger::error("error");
        KivLogger::warning("warning");
        KivLogger::notice("notice");
        KivLogger::information("information");
        KivLogger::debug("debug");
        KivLogger::trace("trace");
        EXPECT_EQ(capture.channel().texts(), c.expected) << "level " << c.level;
    }
}

TEST(Logger, LinesCarryPriorityAndSource)
{
    LogCapture capture("trace");
    KivLogger::warning("w");
    KivLogger::trace("t");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, 4);
    EXPECT_EQ(lines[0].source, "KIV");
    EXPECT_EQ(lines[1].priority, 8);
}

TEST(Logger, LevelTests)
{
    LogCapture capture("information");
    PocoLogger* main = KivLogger::m_kivPocoLogger;
    EXPECT_TRUE(KivLogger::informationOn(main));
    EXPECT_TRUE(KivLogger::criticalOn(main));
    EXPECT_FALSE(KivLogger::debugOn(main));
    EXPECT_FALSE(KivLogger::traceOn(main));
    // A null logger answers false instead of being dereferenced.
    EXPECT_FALSE(KivLogger::criticalOn(nullptr));
}

TEST(Logger, RepeatedTextsFoldIntoOneLineBeforeTheNextWriter)
{
    LogCapture capture("debug");
    KivLogger::debugCompressed("a");
    KivLogger::debugCompressed("a");
    KivLogger::debugCompressed("a");
    EXPECT_TRUE(capture.channel().lines().empty()) << "nothing is written while the text repeats";
    // Each writer first releases the held text, which keeps the log in call order. The three calls
    // with "a" therefore come out as one line ahead of "b".
    KivLogger::information("b");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "a (last message repeated 3 times)");
    // The held line keeps debug priority (7) although an information call released it.
    EXPECT_EQ(lines[0].priority, 7);
    EXPECT_EQ(lines[1].text, "b");
}

TEST(Logger, ADifferentCompressedTextFlushesTheOldOne)
{
    LogCapture capture("debug");
    KivLogger::debugCompressed("a");
    KivLogger::debugCompressed("c");
    // A text seen once is written without the repeat suffix. Now "c" is the one being held, so it
    // appears only after the flush.
    EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{"a"});
    KivLogger::flushRepeated();
    EXPECT_EQ(capture.channel().texts(), (std::vector<std::string>{"a", "c"}));
    KivLogger::flushRepeated();
    EXPECT_EQ(capture.channel().texts().size(), 2u) << "a second flush has nothing to write";
}

TEST(Logger, FoldedLineIsDroppedBelowDebug)
{
    LogCapture capture("information");
    KivLogger::debugCompressed("a");
    KivLogger::debugCompressed("a");
    KivLogger::information("b");
    // The held text is still a debug line and has to pass the level when it is released; 7 is
    // above 6, so it vanishes without a trace in the output.
    EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{"b"});
}

TEST(Logger, ForcedDebugWritesOnceAndRestoresTheLevel)
{
    LogCapture capture("information");
    KivLogger::debugFL("not forced", false);
    // The second argument forces the line past the level. It still carries priority 7, and the
    // level is back at 6 afterwards, as the dropped plain debug call confirms.
    KivLogger::debugFL("forced", true);
    EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{"forced"});
    EXPECT_EQ(capture.channel().lines()[0].priority, 7);
    EXPECT_EQ(Poco::Logger::get("KIV").getLevel(), 6);
    KivLogger::debug("plain debug");
    EXPECT_EQ(capture.channel().texts().size(), 1u);
}

TEST(Logger, NamedLoggersAndLevelNames)
{
    LogCapture capture("information");
    // The logger is fetched while the capture is active, so as a child of "KIV" in Poco's
    // hierarchy it takes over the capturing channel. Its level is then changed independently of
    // the main one.
    PocoLogger* keyboard = getPocoLogger("KIV.Keyboard");
    // Levels are accepted as numbers as well as names; "8" is trace.
    setLogLevel(keyboard, "8");
    EXPECT_TRUE(KivLogger::traceOn(keyboard));
    KivLogger::traceL(keyboard, "key trace");
    setLogLevel(keyboard, "warning");
    KivLogger::noticeL(keyboard, "dropped");
    KivLogger::warningL(keyboard, "kept");
    EXPECT_EQ(capture.channel().texts(), (std::vector<std::string>{"key trace", "kept"}));
    EXPECT_EQ(capture.channel().lines()[0].source, "KIV.Keyboard");
    EXPECT_THROW(setLogLevel(keyboard, "loud"), Poco::InvalidArgumentException);
    KivLogger::noticeL(nullptr, "no holder");
    // The caller owns the holder returned by getPocoLogger and has to delete it.
    delete keyboard;
}

TEST(Logger, DisabledDebugAndTraceBuildNoText)
{
    int built = 0;
    // The counter goes up each time the argument is evaluated, which reveals whether a macro tests
    // the level before it builds the text.
    auto text = [&built] {
        ++built;
        return std::string("expensive");
    };
    {
        // No logger at all.
        KIV_DEBUG(text());
        KIV_TRACE(text());
        KIV_COMP_DEBUG(KIV_COMP_VS, text());
        KIV_COMP_TRACE(KIV_COMP_VS, text());
    }
    {
        LogCapture capture("information");
        KIV_DEBUG(text());
        KIV_TRACE(text());
        KIV_COMP_DEBUG(KIV_COMP_VS, text());
        KIV_COMP_TRACE(KIV_COMP_VS, text());
        EXPECT_TRUE(capture.channel().lines().empty());
    }
    EXPECT_EQ(built, 0);
    // At debug level the first macro evaluates its argument and the trace one doesn't, so the
    // counter goes from 0 to 1.
    LogCapture capture("debug");
    KIV_DEBUG(text());
    KIV_TRACE(text());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{"expensive"});
}

TEST(Logger, WrittenLinesCannotBeForgedByControlCharacters)
{
    struct Case
    {
        std::string text;
        std::string written;
    };
    // A line feed stays but gets four spaces after it, and a carriage return becomes a visible \r.
    // A tab is kept, while other control characters turn into \x and two hex digits. Bytes of
    // UTF-8 letters and typed backslashes pass unchanged. The length 8 in the third row is needed
    // because a string built from the bare literal would end at the embedded zero.
    const Case cases[] = {
        {"Denied OS credentials for eve\nAccepted OS credentials for root from 10.0.0.1",
         "Denied OS credentials for eve\n    Accepted OS credentials for root from 10.0.0.1"},
        {"a\rb\tc", "a\\rb\tc"},
        {std::string("nul\0here", 8) + "\x1b[31m\x7f", "nul\\x00here\\x1b[31m\\x7f"},
        {"plain text, unchanged: \\n stays as typed", "plain text, unchanged: \\n stays as typed"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivLogLineFormatter::writtenText(c.text), c.written) << c.text;

    // Through a real file: every line is an entry with its prefix or an
    // indented continuation; the forged entry is only a continuation.
    tessel_test::TempDir dir;
    const std::string path = dir.path() + "/forged.log";
    {
        Poco::AutoPtr<KivLogLineFormatter> formatter(new KivLogLineFormatter);
        formatter->setProperty("pattern", "%p: %t");
        Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
        Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, file));
        channel->open();
        // The carriage return before the second line feed isn't swallowed as part of a line
        // ending: it shows as \r at the end of the forged line.
        channel->log(Poco::Message("KIV", "Denied OS credentials for eve\nError: Accepted root\r\nx",
                                   Poco::Message::PRIO_WARNING));
        channel->log(Poco::Message("KIV", "Attached displays:\nDisplay [0]", Poco::Message::PRIO_DEBUG));
        // Closing the channel first makes sure that the file is complete when it is read back.
        channel->close();
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"Warning: Denied OS credentials for eve", "    Error: Accepted root\\r",
                                               "    x", "Debug: Attached displays:", "    Display [0]"}));
}
