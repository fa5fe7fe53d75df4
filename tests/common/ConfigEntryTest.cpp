/*
 * Checks what the setting types share: splitting the key, the marks kept beside the value, writing
 * an entry as XML, loading on first read, log lines on a change, and registration. Most tests
 * build an entry on the stack and look at its members directly, without registering it.
 * Configuration content comes from a Layer that is set up before the read it should affect.
 * Registration changes a list shared by the whole process, so that test runs its checks in a
 * child.
 */
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>

using namespace kiv;
using config_test::Layer;
using config_test::uniqueKey;
using tessel_test::LogCapture;

namespace {

// Puts each part in brackets so that empty parts stay visible: the parts of "a..b" give
// "[a][][b]".
std::string join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += "[" + part + "]";
    return text;
}

// Returns as a string what writeToFile puts into a stream, using a stream in memory instead of a
// file.
std::string written(ConfigEntry& entry, bool commented, bool empty)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    entry.writeToFile(file, commented, empty);
    // The buffer and its size are only valid after the stream is flushed or closed, so the close
    // comes before the copy. The buffer then belongs to the caller and has to be freed.
    std::fclose(file);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

} // namespace

TEST(ConfigEntry, KeySplitsIntoPartsAndSection)
{
    struct Case
    {
        const char* key;
        const char* parts;
        const char* section;
        const char* leaf;
    };
    // The last dot divides section and leaf: in "a..b" it is at index 2, which gives "a." and "b".
    // An empty key has no parts at all, while a dot at the end adds an empty one.
    const Case cases[] = {
        {"Server.Video.BufferSize", "[Server][Video][BufferSize]", "Server.Video", "BufferSize"},
        {"Port", "[Port]", "", "Port"},
        {"", "", "", ""},
        {"a..b", "[a][][b]", "a.", "b"},
        {"a.b.", "[a][b][]", "a.b", ""},
    };
    for (const Case& c : cases)
    {
        ConfigStringValue entry(c.key, "", {}, 0, 0);
        EXPECT_EQ(join(entry.m_keyParts), c.parts) << c.key;
        EXPECT_EQ(entry.m_numKeyParts, static_cast<int>(entry.m_keyParts.size())) << c.key;
        EXPECT_EQ(entry.m_section, c.section) << c.key;
        EXPECT_EQ(entry.leafName(), c.leaf) << c.key;
    }
}

TEST(ConfigEntry, InitialMarks)
{
    ConfigIntValue entry("Server.X.Y", 5, 1, 10, 6, KIV_COMP_VS);
    // This mark starts as true before anything is loaded, so on its own it does not say that the
    // configuration holds the key.
    EXPECT_TRUE(entry.m_inConfig);
    EXPECT_FALSE(entry.m_loaded);
    EXPECT_TRUE(entry.m_isDefault);
    EXPECT_FALSE(entry.m_registered);
    EXPECT_EQ(entry.m_writeLevel, 2);
    EXPECT_EQ(entry.m_flags, 6u);
    EXPECT_EQ(entry.m_componentMask, KIV_COMP_VS);
    EXPECT_EQ(entry.m_changeCallback.load(), nullptr);
    EXPECT_TRUE(entry.m_needsRestart);
    EXPECT_FALSE(entry.m_needsNewSession);
}

TEST(ConfigEntry, ElementLineForms)
{
    // The selector in brackets belongs to the key but not to the element name, which is just
    // "Map". The empty form keeps the element and drops the value.
    ConfigStringValue entry("Server.Keyboard.Map[@OS=MacOS]", "abc", {}, 0, 0);
    EXPECT_EQ(written(entry, false, false), "<Map>abc</Map>\n");
    EXPECT_EQ(written(entry, true, false), "<!-- <Map>abc</Map> -->\n");
    EXPECT_EQ(written(entry, false, true), "<Map></Map>\n");
    EXPECT_EQ(written(entry, true, true), "<!-- <Map></Map> -->\n");
}

TEST(ConfigEntry, WrittenValuesAreEscaped)
{
    // The value contains a closing tag and a whole further setting. Escaped, it stays the text of
    // one element and cannot add a second one.
    ConfigStringValue entry("Server.Test.Text", "a<b&c>d</Text><Enabled>false</Enabled>", {}, 0, 0);
    EXPECT_EQ(written(entry, false, false),
              "<Text>a&lt;b&amp;c&gt;d&lt;/Text&gt;&lt;Enabled&gt;false&lt;/Enabled&gt;</Text>\n");
    // XML forbids two dashes in a row inside a comment, so a dash that follows another is written
    // as a character reference. The single dash before the 1 stays.
    ConfigStringValue dashes("Server.Test.Dashes", "x--y---z -1", {}, 0, 0);
    const std::string comment = written(dashes, true, false);
    EXPECT_EQ(comment, "<!-- <Dashes>x-&#45;y-&#45;&#45;z -1</Dashes> -->\n");
    // The search starts at 4 to pass the comment's opening mark. The end mark plus the line break
    // are four characters, hence size() - 4.
    EXPECT_EQ(comment.find("--", 4), comment.size() - 4) << "only the comment's own end holds --";
}

TEST(ConfigEntry, EscapedValueReadsBackUnchanged)
{
    // The value already contains the text of an entity. Its ampersand has to be escaped again, or
    // reading would turn the entity into a single character.
    const std::string value = "<b>&amp; \"q\" 'a'";
    ConfigStringValue entry("Server.Test.Round", value, {}, 0, 0);
    Layer layer = Layer::xml("<config><Server><RoundTrip>" + xmlEscapeConfigText(value, false) +
                             "</RoundTrip></Server></config>");
    EXPECT_EQ(config_test::layered().getString("Server.RoundTrip"), value);
}

TEST(ConfigEntry, RangeNeedsOneBound)
{
    // -42 stands for "no bound" here, so one other bound is enough for a range. getRangeMin still
    // returns the raw -42, so callers need hasRange first.
    ConfigIntValue upperOnly("Server.R.A", 5, -42, 100, 0, 0);
    ConfigIntValue none("Server.R.B", 5, -42, -42, 0, 0);
    ConfigIntValue lowerOnly("Server.R.C", 5, 0, -42, 0, 0);
    EXPECT_TRUE(upperOnly.hasRange());
    EXPECT_FALSE(none.hasRange());
    EXPECT_TRUE(lowerOnly.hasRange());
    EXPECT_EQ(none.getRangeMin(), -42);
}

TEST(ConfigEntry, SetAndMakeDefaultComparesWithTheOldDefault)
{
    ConfigIntValue entry("Server.D.Value", 5, -42, -42, 0, 0);
    // The new value is compared with the default before that is replaced: 7 differs from 5, so
    // m_isDefault becomes false although value and default are both 7 afterwards.
    EXPECT_TRUE(entry.setAndMakeDefault(7));
    EXPECT_FALSE(entry.m_isDefault);
    EXPECT_EQ(entry.m_value.load(), 7);
    EXPECT_EQ(entry.m_default.load(), 7);
    EXPECT_EQ(entry.defaultValueStr(), "7");
}

TEST(ConfigEntry, InConfigSetNeedsTheKeyInTheConfiguration)
{
    const std::string key = uniqueKey("InConfig", "Value");
    ConfigIntValue entry(key, 5, -42, -42, 0, 0);
    EXPECT_TRUE(entry.m_inConfig);
    EXPECT_FALSE(entry.inConfigSet());
    const std::string leaf = key.substr(std::string("Server.").size());
    const std::string section = leaf.substr(0, leaf.find('.'));
    Layer layer = Layer::xml("<config><Server><" + section + "><Value>9</Value></" + section + "></Server></config>");
    // The answer needs both the key in the configuration and the m_inConfig mark; the last check
    // clears only the mark and gets false.
    EXPECT_TRUE(entry.inConfigSet());
    entry.m_inConfig = false;
    EXPECT_FALSE(entry.inConfigSet());
}

TEST(ConfigEntry, GetLoadsOnceAndSetBeforeFirstReadIsReplaced)
{
    const std::string key = uniqueKey("Load", "Value");
    // 7 is the length of "Server.", so this takes the part between that prefix and the last dot.
    const std::string section = key.substr(7, key.rfind('.') - 7);
    Layer layer = Layer::xml("<config><Server><" + section + "><Value>9</Value></" + section + "></Server></config>");
    ConfigIntValue entry(key, 5, -42, -42, 0, 0);
    // set stores the value but does not mark the entry as loaded, so the first get() still reads
    // the configuration and 9 replaces 3.
    EXPECT_TRUE(entry.set(3));
    EXPECT_EQ(entry.m_value.load(), 3);
    EXPECT_EQ(entry.get(), 9) << "the first read loads and replaces the value set before it";
    EXPECT_TRUE(entry.m_loaded);
    EXPECT_TRUE(entry.set(4));
    EXPECT_EQ(entry.get(), 4) << "later reads return the cached value";
    EXPECT_EQ(static_cast<int>(entry), 4);
}

TEST(ConfigEntry, ChangeLineSaysDynamicUntilRegistered)
{
    LogCapture capture("debug");
    ConfigIntValue entry("Server.Change.Value", 5, -42, -42, 0, 0);
    // Marks the entry as loaded without a read, so that between the two set calls only
    // m_registered changes the wording.
    entry.m_loaded = true;
    entry.set(6);
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Server.Change.Value' => '6'"));
    entry.m_registered = true;
    entry.set(7);
    EXPECT_TRUE(capture.channel().contains("Configuration value 'Server.Change.Value' => '7'"));
    const auto lines = capture.channel().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().priority, 7) << "a plain debug line without the CONF switch";
}

TEST(ConfigEntry, ChangeLineWithConfSwitchIsInformationWithPrefix)
{
    LogCapture capture("information");
    // The CONF bit lifts the change line to information level; without it a debug line would not
    // pass this capture.
    KivLogger::m_featureDebug = KIV_COMP_CONF;
    ConfigIntValue entry("Server.Change.Lifted", 5, -42, -42, 0, 0);
    entry.m_loaded = true;
    entry.set(8);
    const auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].text, "CONF:Dynamic value 'Server.Change.Lifted' => '8'");
}

TEST(ConfigEntry, QuietEntryAndUnchangedValueWriteNoLine)
{
    LogCapture capture("trace");
    // The flag silences a real change from 5 to 9, while the plain entry is silent because 5
    // replaces 5. set returns true in both cases, so its result does not tell whether the value
    // changed.
    ConfigIntValue quiet("Server.Quiet.Value", 5, -42, -42, ConfigEntry::FLAG_QUIET, 0);
    quiet.m_loaded = true;
    EXPECT_TRUE(quiet.set(9));
    ConfigIntValue plain("Server.Quiet.Plain", 5, -42, -42, 0, 0);
    plain.m_loaded = true;
    plain.m_inConfig = false;
    EXPECT_TRUE(plain.set(5));
    EXPECT_TRUE(plain.m_inConfig) << "set marks the entry set even without a change";
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(ConfigEntry, RegistrationStepRunsOnceAndDuplicateKeyKeepsTheFirst)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* first = new ConfigIntValue("Server.Dup.Value", 5, -42, -42, 0, 0);
        auto* second = new ConfigIntValue("Server.Dup.Value", 6, -42, -42, 0, 0);
        // The arguments are the write level, the restart and new-session marks and the change
        // callback. The second call, with 3, true and false, leaves all of them as the first call
        // set them.
        first->registerValue(1, false, true, nullptr);
        first->registerValue(3, true, false, nullptr);
        CHILD_EQ(checks, first->m_writeLevel.load(), 1);
        CHILD_FALSE(checks, first->m_needsRestart.load());
        CHILD_TRUE(checks, first->m_needsNewSession.load());
        // Registration also loads the value, without a get() before it.
        CHILD_TRUE(checks, first->m_loaded.load());
        // The later entry with the same key takes its own marks and counts as registered, but
        // lookup by key and the list of entries keep only the first.
        second->registerValue(0, false, false, nullptr);
        CHILD_TRUE(checks, second->m_registered.load());
        CHILD_EQ(checks, second->m_writeLevel.load(), 0);
        CHILD_TRUE(checks, KivBaseConfig::getConfigEntry("Server.Dup.Value") == first);
        int count = 0;
        for (ConfigEntry* entry : KivBaseConfig::configEntries())
            count += entry->m_key == "Server.Dup.Value" ? 1 : 0;
        CHILD_EQ(checks, count, 1);
    });
}
