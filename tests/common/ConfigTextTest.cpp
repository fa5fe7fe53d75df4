/*
 * Checks the text-valued settings (plain, password and three-state) on local objects, comparing
 * the stored text, the state flags and the log lines that a change leaves in a LogCapture. Where
 * loading isn't the subject, a test sets m_loaded by hand before it touches the value, so that the
 * constructor's default is the starting point. The two tests about file values put an XML Layer in
 * place first and leave m_loaded alone, so that get() or loadConfig() reads the layer. The last
 * test runs readers against a writer to show that a text is seen whole or not at all.
 */
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigTriStateBoolValue.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <atomic>
#include <thread>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

TEST(ConfigStringValue, AllowedValuesAreCaseSensitive)
{
    LogCapture capture("trace");
    ConfigStringValue entry("Server.Text.Level", "low", {"low", "high"}, 0, 0);
    entry.m_loaded = true;
    EXPECT_TRUE(entry.isEnumType());
    EXPECT_FALSE(entry.setString("High"));
    // The whole list is compared, so a second line would fail too. A refused change says "Keeping
    // value"; a refused file value, tested further down, says "Using default value".
    EXPECT_EQ(
        capture.channel().texts(),
        (std::vector<std::string>{"Illegal value 'High' for config setting Server.Text.Level.  Keeping value 'low'"}));
    EXPECT_EQ(entry.value(), "low");
    // The flag records the refused attempt although the value still held is a legal one.
    EXPECT_TRUE(entry.m_invalid);
    EXPECT_TRUE(entry.setString("high"));
    EXPECT_EQ(entry.get(), "high");
    EXPECT_FALSE(entry.m_isDefault);
    ConfigEnumValues values = entry.getEnumValues();
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::list<std::string>{"low", "high"}));
}

TEST(ConfigStringValue, ChangeLinesDebugTraceAndSilent)
{
    LogCapture capture("trace");
    // The empty default matters: the step from "" to 'first' is logged at a lower level than the
    // step from 'first' to 'second'.
    ConfigStringValue empty("Server.Text.Empty", "", {}, 0, 0);
    empty.m_loaded = true;
    empty.setString("first");
    empty.setString("second");
    // Setting the current text again must log nothing, hence two lines from three calls.
    empty.setString("second");
    auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, 8) << "the first value of a setting without default is a trace line";
    EXPECT_EQ(lines[0].text, "Dynamic value 'Server.Text.Empty' => 'first'");
    EXPECT_EQ(lines[1].priority, 7);

    capture.channel().clear();
    // With FLAG_QUIET a change from a non-empty value, which would otherwise have priority 7
    // (debug), is logged with 8 (trace).
    ConfigStringValue quiet("Server.Text.Quiet", "a", {}, ConfigEntry::FLAG_QUIET, 0);
    quiet.m_loaded = true;
    quiet.setString("b");
    lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 8);

    capture.channel().clear();
    ConfigStringValue silent("Server.Text.Silent", "a", {"a", "b"}, 0, 0);
    silent.m_loaded = true;
    // Cleared by hand so that the check below proves that the silent setter marks the entry as
    // configured.
    silent.m_inConfig = false;
    EXPECT_TRUE(silent.setStringSilent("b"));
    EXPECT_EQ(silent.value(), "b");
    EXPECT_TRUE(silent.m_inConfig);
    EXPECT_FALSE(silent.m_silent);
    EXPECT_FALSE(silent.setStringSilent("c"));
    // The silent mode must end with the call on the refusing path as well, or later changes would
    // go unlogged.
    EXPECT_FALSE(silent.m_silent);
    // The accepted 'b' left no line, but the refusal of 'c' is logged even in silent mode.
    EXPECT_EQ(
        capture.channel().texts(),
        (std::vector<std::string>{"Illegal value 'c' for config setting Server.Text.Silent.  Keeping value 'b'"}));
}

TEST(ConfigStringValue, RefusedFileValueFallsBackToTheDefault)
{
    // The layer has to be in place before the first access and to stay until the end of the test,
    // because its destructor takes it out of the shared configuration again.
    Layer layer = Layer::xml("<config><Server><TextFile><Level>medium</Level></TextFile>"
                             "<Security><SameOriginHeaders>bad</SameOriginHeaders></Security></Server></config>");
    LogCapture capture("trace");
    ConfigStringValue level("Server.TextFile.Level", "low", {"low", "high"}, 0, 0);
    EXPECT_EQ(level.get(), "low");
    EXPECT_TRUE(level.m_invalid);
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value 'medium' for config setting Server.TextFile.Level.  Using default value 'low'"));
    ConfigStringValue origin("Server.Security.SameOriginHeaders", "x", {"x", "y"}, 0, 0);
    // Loads directly instead of through get(); the refusal must be noticed on this way too.
    origin.loadConfig();
    EXPECT_TRUE(
        capture.channel().contains("Illegal value 'bad' for config setting Server.Security.SameOriginHeaders."));
    EXPECT_TRUE(origin.m_invalid);
}

TEST(ConfigStringValue, ComparisonDoesNotLoad)
{
    Layer layer = Layer::xml("<config><Server><TextCmp><Name>file</Name></TextCmp></Server></config>");
    ConfigStringValue entry("Server.TextCmp.Name", "default", {}, 0, 0);
    // Must come before get(): the comparison sees the default while the file already says "file",
    // and m_loaded stays false.
    EXPECT_TRUE(entry == "default");
    EXPECT_FALSE(entry.m_loaded);
    EXPECT_EQ(entry.get(), "file");
    EXPECT_TRUE(entry != "default");
}

TEST(ConfigStringValue, MoveTakesTheAllowedList)
{
    ConfigStringValue source("Server.Text.Move", "a", {"a", "b"}, 2, KIV_COMP_VS);
    source.m_loaded = true;
    // Makes value and default differ, so that the checks below can tell whether both were moved.
    source.setString("b");
    ConfigStringValue moved(std::move(source));
    EXPECT_EQ(moved.m_key, "Server.Text.Move");
    EXPECT_EQ(moved.value(), "b");
    EXPECT_EQ(moved.defaultValueStr(), "a");
    EXPECT_TRUE(moved.isEnumType());
    // Reads the moved-from object on purpose: its list of allowed values must have gone to the new
    // one.
    EXPECT_FALSE(source.isEnumType());
    EXPECT_EQ(moved.m_componentMask, KIV_COMP_VS);
}

TEST(ConfigPasswordValue, ChangeLineNeverShowsTheText)
{
    LogCapture capture("trace");
    ConfigPasswordValue secret("Server.Text.Secret", "old-secret", 1, 0);
    secret.m_loaded = true;
    // The other tests leave this flag alone and get lines that begin "Dynamic value"; here the
    // line begins "Configuration value".
    secret.m_registered = true;
    EXPECT_TRUE(secret.setString("new-secret"));
    EXPECT_EQ(capture.channel().texts(), (std::vector<std::string>{"Configuration value 'Server.Text.Secret' => set"}));
    EXPECT_EQ(secret.value(), "new-secret") << "the value itself is plain";
    EXPECT_FALSE(secret.valueLoggable());
    EXPECT_FALSE(secret.isEnumType());
}

TEST(ConfigTriStateBoolValue, UndefinedWordsAndBooleans)
{
    LogCapture capture("trace");
    ConfigTriStateBoolValue autoDefault("Server.Text.TriAuto", "auto", 0, 0);
    autoDefault.m_loaded = true;
    EXPECT_FALSE(autoDefault.isDefined());
    EXPECT_TRUE(autoDefault.setString("true"));
    EXPECT_TRUE(autoDefault.isDefined());
    EXPECT_TRUE(autoDefault.state());
    EXPECT_EQ(autoDefault.value(), "auto") << "the text itself is not replaced";
    capture.channel().clear();
    // The default is itself an undefined word, so "undef" leads back to the text "auto" and the
    // entry counts as default again.
    EXPECT_TRUE(autoDefault.setString("undef"));
    EXPECT_FALSE(autoDefault.isDefined());
    EXPECT_TRUE(autoDefault.m_isDefault);
    EXPECT_TRUE(capture.channel().lines().empty()) << "undef stands for the default auto, the current text";

    // With a defined default there is no undefined text to return to: the text becomes
    // 'undefined', in lower case whatever the input, and the entry is no longer at its default.
    ConfigTriStateBoolValue trueDefault("Server.Text.TriTrue", "true", 0, 0);
    trueDefault.m_loaded = true;
    EXPECT_TRUE(trueDefault.isDefined());
    EXPECT_TRUE(trueDefault.setString("UNDEFINED"));
    EXPECT_FALSE(trueDefault.isDefined());
    EXPECT_FALSE(trueDefault.m_isDefault);
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Server.Text.TriTrue' => 'undefined'"));

    EXPECT_TRUE(trueDefault.setString("yes"));
    EXPECT_FALSE(trueDefault.isDefined()) << "yes is no word of the strict parser: nothing changes";
    EXPECT_TRUE(trueDefault.set(false));
    EXPECT_TRUE(trueDefault.isDefined());
    EXPECT_FALSE(trueDefault.state());
    EXPECT_TRUE(trueDefault.set("on"));
    EXPECT_TRUE(trueDefault.state());
    EXPECT_EQ(trueDefault.configVarType(), 4);
}

TEST(ConfigStringValue, ReadersSeeWholeTextsWhileAnotherThreadChangesThem)
{
    ConfigStringValue entry("Server.Text.Race", "a", {}, ConfigEntry::FLAG_QUIET, 0);
    entry.m_loaded = true;
    // The texts differ in length and letter, so a mix of old and new content equals none of the
    // three expected values.
    const std::string longA(1000, 'a');
    const std::string longB(2000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
    {
        readers.emplace_back([&]() {
            while (!stop)
            {
                const std::string seen = entry.get();
                if (seen != "a" && seen != longA && seen != longB)
                    ++torn;
                // The results don't matter; the calls run so that the allowed list and the
                // comparison are also read while the writer changes them.
                entry.isEnumType();
                (void)(entry == longA);
            }
        });
    }
    for (int i = 0; i < 4000; ++i)
    {
        // Even rounds set longB and odd ones longA, so each of the 4000 calls is a real change.
        // The list is replaced in rounds 0, 500 and so on up to 3500, always by an empty one, so
        // that no text becomes illegal.
        entry.setString(i % 2 ? longA : longB);
        if (i % 500 == 0)
            entry.setAllowedValues({});
    }
    // Has to precede the joins, since the readers loop until they see it; the joins in turn must
    // come before the locals that the readers use by reference go away.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
}
