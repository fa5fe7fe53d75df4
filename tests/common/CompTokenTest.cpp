/*
 * Checks the translation between component names and bit masks, and how the debug and trace masks
 * in KivLogger shape component log lines. A line whose component is switched on is lifted to
 * information level and gets a name prefix; other lines keep their own level. The masks are static
 * state, so the tests set them after starting a LogCapture and before the calls they judge.
 */
#include "KivCompToken.h"
#include "TestSupport.h"

using namespace kiv;
using tessel_test::LogCapture;

TEST(CompToken, LookupCodes)
{
    struct Case
    {
        const char* names;
        uint64_t mask;
    };
    // Names without a table row and empty pieces between commas add no bits, and the remaining
    // names still count.
    const Case cases[] = {
        {"ALL", ~0ULL},
        {"ALL,VS", KIV_COMP_VS},      // ALL only counts as the whole text
        {" vs , QOS ", KIV_COMP_QOS}, // trimmed, but case-sensitive
        {"USRSVR,WEBSVR", KIV_COMP_USRSVR | KIV_COMP_WEBSVR},
        {",,NET,,", KIV_COMP_NET},
        {"NOPE", 0},
        {"", 0},
        {"all", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivCompToken::lookupCodes(c.names), c.mask) << '"' << c.names << '"';
}

TEST(CompToken, TableRowsThatMatter)
{
    // Table order is not bit order: NET (0x800000000) follows SSL (0x2000000000).
    EXPECT_EQ(KivCompToken::lookupCodes("NET"), 0x800000000ULL);
    EXPECT_EQ(KivCompToken::lookupCodes("SSL"), 0x2000000000ULL);
    EXPECT_EQ(KivCompToken::lookupCodes("FILEUPLD"), 0x800000ULL);
    EXPECT_EQ(KivCompToken::lookupCodes("WM"), 0x1000000000000ULL);
    auto tokens = KivCompToken::getConfigTokens();
    // The list starts with an empty token, which is part of the 38, so the first real name is at
    // index 1.
    ASSERT_EQ(tokens.size(), 38u);
    EXPECT_EQ(tokens.front(), "");
    EXPECT_EQ(tokens[1], "BROKER");
    EXPECT_EQ(tokens.back(), "WM");
}

TEST(CompToken, LookupNamesFollowsTheEnabledMaskInTableOrder)
{
    LogCapture capture("information");
    // lookupNames leaves out components that are not enabled, so all are enabled first to make the
    // table order visible.
    KivLogger::m_featureDebug = KivCompToken::lookupCodes("ALL");
    EXPECT_EQ(KivCompToken::lookupNames(KIV_COMP_NET | KIV_COMP_SSL | KIV_COMP_AUTH, false), "AUTH,SSL,NET");
    EXPECT_EQ(KivCompToken::lookupNames(0x2000000ULL, false), "") << "unnamed bits give no name";
    KivLogger::m_featureDebug = KIV_COMP_VS;
    EXPECT_EQ(KivCompToken::lookupNames(KIV_COMP_QOS, false), "");
    EXPECT_EQ(KivCompToken::lookupNames(KIV_COMP_VS, true), "") << "trace mask is empty";
}

TEST(CompToken, ComponentLinesAreLiftedToInformation)
{
    LogCapture capture("information");
    // At information level only lifted lines get through: of the four calls below, the VS one
    // leaves nothing, hence three lines.
    KivLogger::m_featureTrace = KIV_COMP_USRSVR;
    KIV_COMP_TRACE(KIV_COMP_USRSVR, "Pinged user-space server");
    // Enabled only for trace: the debug line is lifted too, with a bare ":".
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "debug text");
    KIV_COMP_DEBUG(KIV_COMP_VS, "not lifted");
    // The prefix is built from the debug mask for debug lines, so with both bits set there it now
    // lists both names.
    KivLogger::m_featureDebug = KIV_COMP_FILEDWNLD | KIV_COMP_USRSVR;
    KIV_COMP_DEBUG(KIV_COMP_FILEDWNLD | KIV_COMP_USRSVR, "two components");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "USRSVR:Pinged user-space server");
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[1].text, ":debug text");
    EXPECT_EQ(lines[2].text, "FILEDWNLD,USRSVR:two components");
}

TEST(CompToken, UnliftedLinesFollowTheMainLevel)
{
    // Nothing is lifted here, so both lines appear without a prefix and with Poco's own
    // priorities, 7 for debug and 8 for trace.
    LogCapture capture("trace");
    KIV_COMP_DEBUG(KIV_COMP_VS, "plain debug");
    KIV_COMP_TRACE(KIV_COMP_VS, "plain trace");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "plain debug");
    EXPECT_EQ(lines[0].priority, 7);
    EXPECT_EQ(lines[1].priority, 8);
}
