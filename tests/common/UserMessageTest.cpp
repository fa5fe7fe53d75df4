/*
 * Checks the table of user messages and the lookup that finds a row by its code. The lookup
 * returns a pointer into g_kivUserMsgList, so a test can compare addresses and reach the config
 * entries inside a row. Tests of built-in values read m_default, while the last test loads a
 * configuration, registers the rows and reads the values in force with get(). Codes and ids are
 * not unique in the table, and the tests pin down which row wins.
 */
#include "ConfigTestHelpers.h"
#include "KivLogger.h"
#include "KivUserMessage.h"
#include "TestSupport.h"

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

TEST(UserMessage, DuplicateCodeFindsTheFirstRow)
{
    KivUserMessage* message = getKivUserMessage(61);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->m_text.m_key, "Server.Warnings.ClientDisconnected.Text");
    EXPECT_EQ(message->m_text.value(), "Client Disconnected");
    // The difference of the two pointers is the row's index. Code 61 stands at 27 and again at 43;
    // the lookup stops at the first, so the later row can be reached only by index. Reordering the
    // table could change which message is shown.
    EXPECT_EQ(message - g_kivUserMsgList, 27);
    EXPECT_EQ(g_kivUserMsgList[43].m_code, 61);
    EXPECT_EQ(g_kivUserMsgList[43].m_text.m_key, "Server.Warnings.VideoDisconnected.Text");
}

TEST(UserMessage, UnknownCodesAndTheEndRow)
{
    LogCapture capture("trace");
    // 999 is the code of the row that ends the table, yet asking for it gives null like any
    // unknown code: the end row is not a message.
    EXPECT_EQ(getKivUserMessage(999), nullptr);
    EXPECT_EQ(getKivUserMessage(3), nullptr);
    // Compares the whole capture, so each failed lookup logs exactly one line, in the order of the
    // calls.
    EXPECT_EQ(capture.channel().texts(), (std::vector<std::string>{"Unidentified error message requested, code '999'",
                                                                   "Unidentified error message requested, code '3'"}));
    EXPECT_EQ(capture.channel().lines()[0].priority, 2);
}

TEST(UserMessage, RowsThatMatter)
{
    // The id is the middle part of the config key: MouseNotPresent stands for
    // Server.Warnings.MouseNotPresent.Text.
    struct Case
    {
        int code;
        const char* id;
        int displayTime;
        const char* text;
    };
    const Case cases[] = {
        {12, "MouseNotPresent", 0, "Server has no mouse attached.  Please enable \"Mouse-Keys\"."},
        {94, "CantConnectVideoNoResources", 8400,
         "Can't connect video.  No ressources available.  Please try again later."},
        {50, "CopyAndPasteDisabled", 0,
         "Copy and Paste is disabled because an unexpected error occurred.  If Copy and Paste is required, please "
         "sign out of Linux and try again."},
        {211, "OSLoginChanged", 0, "A different user logged into the server, try again later."},
        {120, "ClientVersionNotSupported", 0, "Server does not support this client version"},
        {0, "NoError", 1000, "No Error"},
        {212, "SignedOutElsewhere", 0, "You signed out in another page."},
        {74, "GuestVisitEnded", 0,
         "The server is restarting or stopping, which ends this visit as a guest.  To join again, ask a host for a "
         "new invitation."},
        {32, "FrameRateChosenByOtherViewer", 10000, "Another viewer of this display chose this frame rate."},
        {22, "CaptureStalled", 0, "Capture of video stream has stalled.  The picture is frozen until it resumes."},
    };
    for (const Case& c : cases)
    {
        KivUserMessage* message = getKivUserMessage(c.code);
        // Stops the test at a missing row, since the checks below follow the pointer.
        ASSERT_NE(message, nullptr) << c.code;
        EXPECT_EQ(message->m_text.m_key, std::string("Server.Warnings.") + c.id + ".Text") << c.code;
        // Reads the built-in default instead of the value in force, so a configured value cannot
        // hide a changed table. The text below is compared character for character, double spaces
        // included.
        EXPECT_EQ(message->m_displayTime.m_default.load(), c.displayTime) << c.code;
        EXPECT_EQ(message->m_text.defaultValueStr(), c.text) << c.code;
    }
    int rows = 0;
    // Relies on the end row being present, as nothing else bounds the loop. It stops with rows at
    // that row's index, 60, so the table has 61 rows with the end row counted.
    while (g_kivUserMsgList[rows].m_code != 999)
        ++rows;
    EXPECT_EQ(rows + 1, 61);
    EXPECT_EQ(g_kivUserMsgList[rows].m_text.defaultValueStr(), "");
}

TEST(UserMessage, SwitchesThresholdsAndFlags)
{
    KivUserMessage* lowLossless = getKivUserMessage(20);
    ASSERT_NE(lowLossless, nullptr);
    EXPECT_TRUE(lowLossless->m_oneShot.m_default.load());
    EXPECT_DOUBLE_EQ(lowLossless->m_threshold.m_default.load(), 0.33);
    EXPECT_EQ(lowLossless->m_thresholdTime.m_default.load(), 30);
    EXPECT_EQ(lowLossless->m_enabled.m_flags, 0u);

    KivUserMessage* scaled = getKivUserMessage(13);
    ASSERT_NE(scaled, nullptr);
    // Off by default; the registration test below switches this same message on through the
    // configuration.
    EXPECT_FALSE(scaled->m_enabled.m_default.load());
    EXPECT_EQ(getKivUserMessage(1)->m_enabled.m_flags, 1u);
    EXPECT_EQ(getKivUserMessage(41)->m_enabled.m_flags, 1u);
    EXPECT_TRUE(getKivUserMessage(19)->m_oneShot.m_default.load());
    // Every stall is told, for as long as it lasts.
    EXPECT_FALSE(getKivUserMessage(22)->m_oneShot.m_default.load());
    EXPECT_EQ(getKivUserMessage(0)->m_text.m_flags, 1u);
    EXPECT_EQ(getKivUserMessage(0)->m_displayTime.getRangeMax(), 3600000);
    // The lower limit is -1 and not 0, so a configured -1 lies within the range.
    EXPECT_EQ(getKivUserMessage(0)->m_thresholdTime.getRangeMin(), -1);
    EXPECT_EQ(getKivUserMessage(0)->m_threshold.getRangeMax(), 3600);
}

TEST(UserMessage, RegistrationAndConfiguredValues)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        // Sets two values that differ from the defaults: it enables message 13, which is off by
        // default, and replaces the text under an id that two rows share.
        Layer layer = Layer::xml("<config><Server><Warnings><LosslessOnScaled><Enabled>true</Enabled>"
                                 "</LosslessOnScaled><CantConnectVideoFailed><Text>Try later</Text>"
                                 "</CantConnectVideoFailed></Warnings></Server></config>");
        KivUserMessage::registerAllUserMessages();
        KivUserMessage* scaled = getKivUserMessage(13);
        CHILD_TRUE(checks, scaled->m_enabled.get());
        // The conversion to bool has to agree with get(), as callers may test the entry directly.
        CHILD_TRUE(checks, static_cast<bool>(scaled->m_enabled));
        // Compares addresses: the registry holds the table's own entry and not a copy, so a later
        // update reaches the row itself.
        CHILD_TRUE(checks,
                   KivBaseConfig::getConfigEntry("Server.Warnings.LosslessOnScaled.Enabled") == &scaled->m_enabled);
        CHILD_EQ(checks, scaled->m_enabled.m_writeLevel.load(), 2);
        CHILD_FALSE(checks, scaled->m_enabled.m_needsRestart.load());

        // The id shared by codes 90 and 92: only the first row's entries register.
        KivUserMessage* first = getKivUserMessage(90);
        KivUserMessage* second = getKivUserMessage(92);
        CHILD_TRUE(checks,
                   KivBaseConfig::getConfigEntry("Server.Warnings.CantConnectVideoFailed.Text") == &first->m_text);
        CHILD_EQ(checks, first->m_text.get(), "Try later");
        // The second row is not registered but still picks up the configured text, because it has
        // the same key.
        CHILD_EQ(checks, second->m_text.get(), "Try later");
        // An update goes to the registered entry only. The first row turns to "Changed" while the
        // second keeps "Try later", so rows that share an id can drift apart after a change at run
        // time.
        KivBaseConfig::updateConfigEntry("Server.Warnings.CantConnectVideoFailed.Text", "Changed", false);
        CHILD_EQ(checks, first->m_text.get(), "Changed");
        CHILD_EQ(checks, second->m_text.get(), "Try later");
        CHILD_TRUE(checks, KivBaseConfig::getConfigEntry("Server.Warnings.LastError.Text") == nullptr);
    });
}
