/*
 * Drives changes of registered settings through KivBaseConfig: key lookup, value checks, the
 * change callback, and finally the save to the XML file and its undoing. Each test runs its body
 * in a forked child, because registered entries, layers and log settings are process-wide and must
 * not reach the next test. Inside a body the configuration object or a Layer comes first, then the
 * entries are registered, then change() or changeAndSave() is called and the value, message and
 * log lines are compared. A failed CHILD_ check only adds text for the parent and doesn't stop the
 * body, so later checks may fail as a consequence.
 */
#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigTimeValue.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Exception.h>

#include <fstream>
#include <iterator>
#include <vector>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

// Registers an entry without a change callback and hands the same pointer back, so that a test can
// create, register and keep it in one expression. Nothing here deletes the entry; it lasts until
// the child ends.
template <typename T>
T* registered(T* entry)
{
    entry->registerValue(2, true, false, nullptr);
    return entry;
}

// What a single change answered: success, the message for the user, and whether a restart or a new
// session is needed for it to take effect.
struct Outcome
{
    bool ok;
    std::string message;
    bool restart;
    bool newSession;
};

// Runs one change the way a caller of the update does: it first asks what the setting needs, then
// passes those answers by reference, so that a callback can overrule them. Pass false for
// fromWebApi to take the internal path.
Outcome change(const std::string& key, const std::string& value, bool fromWebApi = true)
{
    // The lookup guards the two queries, because they log a line of their own for an unknown key;
    // an unknown key starts with false for both needs.
    Outcome outcome{false, "", KivBaseConfig::getConfigEntry(key) ? ServerConfig::updateRequiresRestart(key) : false,
                    KivBaseConfig::getConfigEntry(key) ? ServerConfig::updateRequiresNewSession(key) : false};
    outcome.ok =
        KivBaseConfig::updateConfigValue(key, value, outcome.message, outcome.restart, outcome.newSession, fromWebApi);
    return outcome;
}

// Claims success without storing anything, and reverses the restart need. The rewritten value lets
// the test see that the log line still names the value that was asked for.
bool callbackTrue(const std::string&, std::string& value, bool& restart, bool& newSession)
{
    value = "rewritten";
    restart = false;
    newSession = true;
    return true;
}

// Refuses without giving a reason and leaves both needs as they came in, so the caller has to fall
// back on its general message.
bool callbackFalse(const std::string&, std::string&, bool&, bool&)
{
    return false;
}

// Leaves its reason with refuseChange() before returning false; that text then replaces the
// general message.
bool callbackRefusesWithReason(const std::string& key, std::string&, bool&, bool&)
{
    KivBaseConfig::refuseChange("Config setting " + key + " is kept for a test");
    return false;
}

} // namespace

TEST(ConfigUpdate, RefusalsAndTheirMessages)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The numbers after the default 50 are the minimum and the maximum. A maximum of -42 sets
        // no upper limit, which is why 500000 is accepted below, while 5 fails against the minimum
        // 10.
        registered(new ConfigIntValue("Server.Upd.Low", 50, 10, -42, 2, 0));
        registered(new ConfigIntValue("Server.Upd.High", 50, -42, 100, 2, 0));
        registered(new ConfigStringValue("Server.Upd.Choice", "a", {"a", "b"}, 2, 0));
        registered(new ConfigBoolValue("Server.Upd.Switch", true, 2, 0));
        LogCapture capture("trace");

        Outcome o = change("Server.Upd.Missing", "1");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Can't find config key 'Server.Upd.Missing'");
        // The log line is the caller's message behind a fixed prefix, so both must be changed
        // together.
        CHILD_TRUE(checks,
                   capture.channel().contains("Update config value: Can't find config key 'Server.Upd.Missing'"));

        o = change("Server.Upd.Low", "5");
        CHILD_EQ(checks, o.message, "Value '5' is too low for 'Server.Upd.Low', min. allowed value is 10");
        CHILD_TRUE(checks, change("Server.Upd.Low", "500000").ok);

        o = change("Server.Upd.High", "200");
        CHILD_EQ(checks, o.message, "Value '200' is too high for 'Server.Upd.High', max. allowed value is 100");
        // This success sets up the next step: the refusal of 'abc' has to name -7 as the value
        // kept, not the default 50.
        CHILD_TRUE(checks, change("Server.Upd.High", "-7").ok);

        o = change("Server.Upd.High", "abc");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message,
                 "Illegal number syntax in value 'abc' for config setting Server.Upd.High.  Keeping value '-7'");

        o = change("Server.Upd.Choice", "c");
        CHILD_EQ(checks, o.message,
                 "Invalid value 'c' for key 'Server.Upd.Choice', only the following values are accepted: 'a', 'b'");

        // A word that is no boolean gets the general message, unlike the number and list cases
        // above, which name the cause.
        o = change("Server.Upd.Switch", "maybe");
        CHILD_EQ(checks, o.message, "Internal error occured setting key 'Server.Upd.Switch' to 'maybe'");
        CHILD_TRUE(checks,
                   capture.channel().contains(
                       "Update config value: Internal error occured setting key 'Server.Upd.Switch' to 'maybe'"));
    });
}

TEST(ConfigUpdate, SizeSuffixIsResolvedForIntegers)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The maximum of 4000000 is compared with the resolved number: "2m" is 2 * 1024 * 1024 =
        // 2097152 and fits.
        auto* size = registered(new ConfigIntValue("Server.Upd.Size", 0, -42, 4000000, 2, 0));
        auto* plain = registered(new ConfigIntValue("Server.Upd.Plain", 0, -42, -42, 2, 0));
        LogCapture capture("debug");
        CHILD_TRUE(checks, change("Server.Upd.Size", "2m").ok);
        CHILD_EQ(checks, size->get(), 2097152);
        // The line quotes the text as entered, not the number it stands for. The two blanks after
        // "modified" belong to the text.
        CHILD_TRUE(checks, capture.channel().contains("Successfully modified  'Server.Upd.Size' to value '2m'"));
        CHILD_TRUE(checks, change("Server.Upd.Plain", "3k").ok);
        // "3k" is 3 * 1024 = 3072. The refused "1.5" after it must leave exactly this number in
        // place.
        CHILD_EQ(checks, plain->get(), 3072);
        CHILD_FALSE(checks, change("Server.Upd.Plain", "1.5").ok);
        CHILD_EQ(checks, plain->get(), 3072);
    });
}

TEST(ConfigUpdate, TimeValueTakesSecondsOnTheWebPath)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* poll = new ConfigTimeValue("Server.Video.PollScreenSizeInterval", 6, KIV_COMP_VS, 2000, 1000, 36000);
        poll->registerValue(2, true, false, nullptr);
        CHILD_TRUE(checks, change("Server.Video.PollScreenSizeInterval", "2.5").ok);
        // The entry holds milliseconds: "2.5" is taken as seconds and gives 2500, while the "1500"
        // that follows is kept as 1500 and not multiplied to 1500000.
        CHILD_EQ(checks, poll->get(), 2500);
        CHILD_TRUE(checks, change("Server.Video.PollScreenSizeInterval", "1500").ok);
        CHILD_EQ(checks, poll->get(), 1500);
        Outcome o = change("Server.Video.PollScreenSizeInterval", "fast");
        CHILD_FALSE(checks, o.ok);
        // A text that is no number leaves the last accepted value, not the default.
        CHILD_EQ(checks, poll->get(), 1500);
    });
}

TEST(ConfigUpdate, OnlyExposedSettingsChangeFromTheWeb)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The constructor gets 1 where the changeable settings of the other tests get 2 or more;
        // the registration is the same. That number alone closes the setting to the web path.
        auto* internal = registered(new ConfigBoolValue("Server.Upd.Internal", true, 1, 0));
        Outcome o = change("Server.Upd.Internal", "false");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Changing config key 'Server.Upd.Internal' is not allowed");
        CHILD_TRUE(checks, internal->get());
        // The same change passes once fromWebApi is false, so the refusal above depends on where
        // the request comes from and not on the value.
        CHILD_TRUE(checks, change("Server.Upd.Internal", "false", false).ok);
        CHILD_FALSE(checks, internal->get());
    });
}

TEST(ConfigUpdate, CallbackDecidesAndReportsNeeds)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* withTrue = new ConfigStringValue("Server.Upd.CallTrue", "x", {}, 2, 0);
        withTrue->registerValue(2, true, false, callbackTrue);
        auto* withFalse = new ConfigStringValue("Server.Upd.CallFalse", "x", {}, 2, 0);
        withFalse->registerValue(2, true, false, callbackFalse);
        LogCapture capture("debug");
        Outcome o = change("Server.Upd.CallTrue", "y");
        CHILD_TRUE(checks, o.ok);
        // Both needs are the callback's answers; they replace what change() had asked for
        // beforehand.
        CHILD_FALSE(checks, o.restart);
        CHILD_TRUE(checks, o.newSession);
        // With a callback in place the update doesn't store the value itself: a callback that
        // returns true without calling setString() leaves the old text. The log then says
        // "configured" instead of "modified".
        CHILD_EQ(checks, withTrue->get(), "x");
        CHILD_TRUE(checks, capture.channel().contains("Successfully configured  'Server.Upd.CallTrue' to value 'y'"));
        // A refusing callback's reason is the message and the log line; one
        // without a reason after it does not inherit it.
        auto* withReason = new ConfigStringValue("Server.Upd.CallReason", "x", {}, 2, 0);
        withReason->registerValue(2, true, false, callbackRefusesWithReason);
        o = change("Server.Upd.CallReason", "y");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Config setting Server.Upd.CallReason is kept for a test");
        CHILD_TRUE(checks,
                   capture.channel().contains("Update config value: Config setting Server.Upd.CallReason is kept for "
                                              "a test"));
        // Has to run after the refusal with a reason; only in this order would a leftover reason
        // show up in this message.
        o = change("Server.Upd.CallFalse", "y");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Internal error occured changing key 'Server.Upd.CallFalse' with value 'y'");
        // callbackFalse doesn't touch the flags, so this is still the answer that change() got
        // from the registration.
        CHILD_TRUE(checks, o.restart);

        // Called directly, because change() skips these queries for an unknown key and their log
        // lines would never appear.
        CHILD_FALSE(checks, ServerConfig::updateRequiresRestart("Server.Upd.Nothing"));
        CHILD_FALSE(checks, ServerConfig::updateRequiresNewSession("Server.Upd.Nothing"));
        CHILD_TRUE(checks, capture.channel().contains("Checking restart: can't find config key 'Server.Upd.Nothing'"));
        CHILD_TRUE(checks,
                   capture.channel().contains("Checking session restart: can't find config key 'Server.Upd.Nothing'"));
    });
}

TEST(ConfigUpdate, PasswordNeverAppearsInALogLine)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* secret = registered(
            new ConfigPasswordValue("openSSL.server.privateKeyPassphraseHandler.options.password", "", 3, 0));
        LogCapture capture("trace");
        // Turns on the feature debugging for the configuration component, so that its extra lines
        // are searched for the password as well.
        KivLogger::m_featureDebug = KIV_COMP_CONF;
        Outcome o = change("openSSL.server.privateKeyPassphraseHandler.options.password", "s3cr3t-pass");
        CHILD_TRUE(checks, o.ok);
        // The entry itself keeps the plain text; only what is written to the log is masked.
        CHILD_EQ(checks, secret->value(), "s3cr3t-pass");
        // The dump and the direct entry update are further ways by which the value could reach the
        // log; their lines land in the same capture.
        KivBaseConfig::dumpVars();
        KivBaseConfig::updateConfigEntry("openSSL.server.privateKeyPassphraseHandler.options.password", "s3cr3t-2",
                                         false);
        bool modified = false;
        for (const std::string& text : capture.channel().texts())
        {
            // Searches for the beginning that both passwords share, so one test covers both
            // changes.
            CHILD_TRUE(checks, text.find("s3cr3t") == std::string::npos);
            modified = modified || text.find("Successfully modified  'openSSL.server.privateKeyPassphraseHandler."
                                             "options.password' to value '***'") != std::string::npos;
        }
        // Proves that the line about the change was captured and carries the mask; with an empty
        // capture the loop above would pass without checking anything.
        CHILD_TRUE(checks, modified);
    });
}

TEST(ConfigUpdate, EntryUpdatePassesTheValueToTheRegisteredEntry)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* first = registered(new ConfigIntValue("Server.Upd.Shared", 1, -42, -42, 2, 0));
        // A second object with the key of the registered one, itself not registered. Updating it
        // must also change the registered entry, or the two would disagree about one setting.
        ConfigIntValue local("Server.Upd.Shared", 1, -42, -42, 2, 0);
        local.m_loaded = true;
        CHILD_TRUE(checks, KivBaseConfig::updateConfigEntry(&local, "9"));
        CHILD_EQ(checks, local.get(), 9);
        CHILD_EQ(checks, first->get(), 9);
        CHILD_FALSE(checks, KivBaseConfig::updateConfigEntry(&local, "x"));
        CHILD_TRUE(checks, KivBaseConfig::revokeConfigEntry("Server.Upd.Shared"));
        // Revoking clears the mark that the value comes from the configuration; a key without an
        // entry gives false.
        CHILD_FALSE(checks, first->m_inConfig.load());
        CHILD_FALSE(checks, KivBaseConfig::revokeConfigEntry("Server.Upd.None"));
    });
}

TEST(ConfigUpdate, RefreshReadsTheFileAgain)
{
    // Made before the fork. The child leaves through _exit(), so the destructor of this object
    // runs once, in the parent.
    TempDir temp;
    const std::string folder = temp.path() + "/";
    {
        // The block closes the stream, so the text is on disk before the child reads it.
        std::ofstream out(folder + "tessel-desk.xml");
        out << "<config><Server><Refresh><Same>  42  </Same><Other>43</Other></Refresh></Server></config>";
    }
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        // The two properties together name the file: folder plus base name plus ".xml". The folder
        // needs its slash at the end because the parts are simply joined.
        Layer names = Layer::properties({{"application.configDir", folder}, {"application.baseName", "tessel-desk"}});
        auto* same = registered(new ConfigIntValue("Server.Refresh.Same", 42, -42, -42, 2, 0));
        auto* other = registered(new ConfigIntValue("Server.Refresh.Other", 42, -42, -42, 2, 0));
        auto* absent = registered(new ConfigIntValue("Server.Refresh.Absent", 42, -42, -42, 2, 0));
        ConfigIntValue unregistered("Server.Refresh.Other", 42, -42, -42, 2, 0);
        // refresh() tells whether the value changed. The file has 42 with blanks around it, which
        // reads as the current 42, so the answer is false.
        CHILD_FALSE(checks, same->refresh());
        CHILD_TRUE(checks, other->refresh());
        CHILD_EQ(checks, other->get(), 43);
        CHILD_FALSE(checks, absent->refresh());
        // The file has 43 for this key, so false can't mean "no difference" here: an entry that
        // isn't registered isn't refreshed.
        CHILD_FALSE(checks, unregistered.refresh());
        // The newer layer takes precedence and hides only the base name; the folder still comes
        // from the first layer. The path now leads to a file that doesn't exist.
        Layer missing = Layer::properties({{"application.baseName", "no-such-file"}});
        bool raised = false;
        try
        {
            same->refresh();
        }
        catch (const Poco::Exception&)
        {
            raised = true;
        }
        // An unreadable file must raise an exception and not look like "unchanged". An exception
        // of another type would leave the body and end the child with code 3.
        CHILD_TRUE(checks, raised);
    });
}

namespace {

// The values that recordingCallback received, in order. It is shared by the tests below, so each
// clears it right before the step whose calls it wants to count.
std::vector<std::string> s_calls;

// Reads the file byte for byte, without line-end conversion or skipping of blanks, so that two
// contents can be compared exactly. A file that can't be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Notes the value and then stores it, which a callback has to do itself. It sets the entry
// directly instead of going through the update again, which would lead back to this callback.
bool recordingCallback(const std::string& key, std::string& value, bool&, bool&)
{
    s_calls.push_back(value);
    ConfigEntry* entry = KivBaseConfig::getConfigEntry(key);
    return entry != nullptr && entry->setString(value);
}

} // namespace

// A value the file can't carry exactly is refused before anything changes,
// with the key and the reason; one the file can carry is kept exactly.
TEST(ConfigUpdate, OnlyTextTheFileCarriesExactlyIsTaken)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* text = new ConfigStringValue("Server.Upd.Text", "start", {}, 2, 0);
        text->registerValue(2, false, false, recordingCallback);
        const std::string prefix =
            "The value for config key 'Server.Upd.Text' can't be saved in the configuration file: ";
        // Positions in the messages count bytes from 1, so in "ab" plus three bad bytes the fault
        // is at byte 3. In the third row 0x7F passes and only the 0x1B after it is named. The
        // first row is put together from two literals because "\x01b" would be read as the single
        // character 0x1B, and the zero byte needs the counting constructor because a plain literal
        // would end there.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {std::string("a\x01") + "b", "it holds the control character U+0001 at byte 2"},
            {std::string(1, '\0'), "it holds the control character U+0000 at byte 1"},
            {"x\x7f\x1b", "it holds the control character U+001B at byte 3"},
            {"a\xff", "it holds the byte 0xFF at byte 2, which is not UTF-8"},
            {"\xed\xa0\x80", "it holds the encoded surrogate U+D800 at byte 1"},
            {"\xc0\xaf", "it holds an overlong UTF-8 form at byte 1"},
            {"\xe0\x80\xaf", "it holds an overlong UTF-8 form at byte 1"},
            {"ab\xef\xbf\xbf", "it holds the non-character U+FFFF at byte 3"},
            {"\xef\xbf\xbe", "it holds the non-character U+FFFE at byte 1"},
            {"\xf4\x90\x80\x80", "it holds U+110000 at byte 1, beyond the last code point"},
            {"caf\xc3", "it ends inside a UTF-8 sequence at byte 4"},
            {"\xe6\x9dx", "it holds the byte 0xE6 at byte 1 without the bytes UTF-8 needs after it"},
            {" \t\r\n ", "it holds only blanks, which the file reads back as an empty value"},
        };
        for (const auto& row : refused)
        {
            s_calls.clear();
            const Outcome o = change("Server.Upd.Text", row.first);
            CHILD_FALSE(checks, o.ok);
            CHILD_EQ(checks, o.message, prefix + row.second);
            CHILD_EQ(checks, text->get(), "start");
            // An empty list shows that the refusal comes before the callback, so nothing has to be
            // undone.
            CHILD_TRUE(checks, s_calls.empty());
        }
        // The empty text is accepted although blanks alone are refused: blanks would come back
        // from the file as empty, while an empty value comes back as itself. Blanks around other
        // text and a carriage return must survive too.
        for (const std::string& value : {std::string("tab\tand\nline"), std::string("  blanks around  "),
                                         std::string("Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac"), std::string("cr\r\nlf"),
                                         std::string("\xf0\x9f\x98\x80"), std::string()})
        {
            const Outcome o = change("Server.Upd.Text", value);
            CHILD_TRUE(checks, o.ok);
            CHILD_EQ(checks, text->get(), value);
        }
    });
}

// A save that fails keeps the old file and puts the running value back
// through the change callback, so that the next save does not write it.
TEST(ConfigUpdate, ARefusedSavePutsTheRunningValueBack)
{
    TempDir temp;
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        // Directs the save to saved.xml in the temporary folder.
        Layer paths =
            Layer::properties({{"application.configDir", temp.path() + "/"}, {"application.baseName", "saved"}});
        auto* changed = new ConfigStringValue("Server.Upd.Saved", "old", {}, 2, 0);
        changed->registerValue(2, false, false, recordingCallback);
        // Has no callback, and starts empty so that the first save succeeds.
        auto* spoiled = registered(new ConfigStringValue("Server.Upd.Spoiled", "", {}, 2, 0));
        std::string message;
        bool restart = false;
        bool newSession = false;
        CHILD_TRUE(checks, KivBaseConfig::changeAndSave("Server.Upd.Saved", "first", message, restart, newSession));
        const std::string file = temp.file("saved.xml");
        // The content after a good save, kept as the measure for the refused one.
        const std::string good = readFile(file);
        CHILD_TRUE(checks, good.find("<Saved>first</Saved>") != std::string::npos);

        // Another setting holds what the file can't carry (set past the
        // change path): the next save is refused and its change undone.
        spoiled->setString(std::string("x\x02"));
        s_calls.clear();
        CHILD_FALSE(checks, KivBaseConfig::changeAndSave("Server.Upd.Saved", "second", message, restart, newSession));
        CHILD_TRUE(checks, message.find("was kept as it was") != std::string::npos);
        // The message has two parts: the file is unchanged, and the setting named here was put
        // back.
        CHILD_TRUE(checks, message.find("The change of 'Server.Upd.Saved' was not made.") != std::string::npos);
        CHILD_EQ(checks, changed->get(), "first");
        // Two calls are expected: "second" for the attempt and "first" for the way back. Undoing
        // through the callback lets whatever it applied follow the value.
        CHILD_TRUE(checks, s_calls == (std::vector<std::string>{"second", "first"}));
        CHILD_EQ(checks, readFile(file), good);
        // Only saved.xml may be there, so the refused save must not leave a working file behind;
        // names that begin with a dot would not be counted.
        CHILD_EQ(checks, config_test::filesIn(temp.path()), 1);

        // A check that answers refuses before anything changes.
        spoiled->setString("");
        s_calls.clear();
        // The spoiled setting was emptied just above, so a save would work again and the refusal
        // can only come from the check. A non-empty text from the check refuses and becomes the
        // message word for word.
        CHILD_FALSE(checks, KivBaseConfig::changeAndSave("Server.Upd.Saved", "third", message, restart, newSession,
                                                         [] { return std::string("not now"); }));
        CHILD_EQ(checks, message, "not now");
        // No call at all, in contrast to the two calls of the failed save: the check runs before
        // the change, so there is nothing to put back.
        CHILD_TRUE(checks, s_calls.empty());
        CHILD_EQ(checks, changed->get(), "first");
    });
}
