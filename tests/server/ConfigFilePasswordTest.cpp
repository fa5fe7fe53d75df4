// The interactive change of a stored shadow password, through the server's
// one-shot password options on a pseudo terminal: what is refused, what is
// stored, and that the stored value is a hash of the new password.
#include "ConfigFilePassword.h"
#include "ServerProcess.h"
#include "Sha512Crypt.h"
#include "TestServers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/XMLConfiguration.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

using kiv::test::readWholeFile;
using kiv::test::runServerOnTerminal;
using kiv::test::ServerBundle;
using kiv::test::ServerProcess;

namespace {

using Answers = std::vector<std::pair<std::string, std::string>>;

// Returns the opening elements that each test puts before its own sections. The port is looked up
// anew on each call, so every test server gets a loopback port that was free at that moment.
std::string plainConfig()
{
    return "    <Port>" + std::to_string(tessel_test::unusedLoopbackPort()) +
           "</Port>\n    <Secure>false</Secure>\n    <RedirectHTTPPort>false</RedirectHTTPPort>";
}

// Wraps inner in one element without escaping it, which lets callers pass ready-made XML. Text
// holding a bare < or & would break the file.
std::string section(const std::string& name, const std::string& inner)
{
    return "\n    <" + name + ">" + inner + "</" + name + ">";
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// The value of a key of the written configuration file ("" when absent).
std::string storedValue(const ServerBundle& bundle, const std::string& key)
{
    // The file is parsed afresh on each call, so a test sees what the server process wrote, not an
    // earlier copy. Poco leaves the root element out of its keys, hence keys such as
    // Server.Auth.ShadowPassword. An element that is present but empty gives "" just like an
    // absent one.
    Poco::AutoPtr<Poco::Util::XMLConfiguration> xml(new Poco::Util::XMLConfiguration(bundle.configFile()));
    return xml->getString(key, "");
}

/// True when value is a "$6$" shadow password with a 16-character salt that
/// verifies against password.
::testing::AssertionResult isShadowOf(const std::string& value, const std::string& password)
{
    static const std::string kSaltChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
    // The length is 3 for "$6$", 16 for the salt, 1 for the closing "$" and 86 for the hash, 106
    // in all. The salt takes indexes 3 to 18, so its closing "$" sits at 19. The size is tested
    // first, which keeps the later indexing within the string.
    if (value.size() != 106 || value.compare(0, 3, "$6$") != 0 || value[19] != '$')
        return ::testing::AssertionFailure() << "not a $6$ shadow password with a 16-character salt: " << value;
    if (value.substr(3, 16).find_first_not_of(kSaltChars) != std::string::npos)
        return ::testing::AssertionFailure() << "salt outside the crypt alphabet: " << value;
    // The whole stored value is passed as the setting: crypt takes the salt from it and ignores
    // the hash part. The right password therefore reproduces the value exactly, and another
    // password gives a different ending.
    if (kiv::sha512CryptString(password, value) != value)
        return ::testing::AssertionFailure() << "does not verify against '" << password << "': " << value;
    return ::testing::AssertionSuccess();
}

const char* const kWeakWarning =
    "Warning: A stronger password consisting of 8 or more upper and lowercase letters, numbers, and symbols is "
    "recommended.";

} // namespace

// Covers the full successful change. The old shadow password is made in the test process, the
// server process checks the typed old password against it, and the file it leaves behind is read
// back here.
TEST(ConfigFilePasswordIntegration, RightOldPasswordStoresAHashOfTheNewOne)
{
    const std::string oldPassword = "Old-Pass-12x";
    const std::string newPassword = "Brand-New-Pass-34z";
    kiv::ConfigFilePassword maker;
    const std::string oldShadow = maker.genShadowPassword(oldPassword);
    // Checks the starting value first. If the generator made a bad value, the run below would fail
    // for a reason that has nothing to do with the password change.
    ASSERT_TRUE(isShadowOf(oldShadow, oldPassword));

    ServerBundle bundle;
    bundle.writeConfig(plainConfig() +
                       section("Auth", "<Username>admin</Username><ShadowPassword>" + oldShadow + "</ShadowPassword>"));
    std::string transcript;
    // The pairs are prompt and answer, in the order the server asks. The transcript is streamed
    // after the comparison, so a failure shows what the terminal displayed during this run.
    ASSERT_EQ(runServerOnTerminal(bundle, {"--passwd", "--logFile=" + bundle.logFile()},
                                  {{"Enter Old Password: ", oldPassword},
                                   {"Enter New Password: ", newPassword},
                                   {"Re-Enter New Password: ", newPassword}},
                                  &transcript),
              0)
        << transcript;
    EXPECT_FALSE(contains(transcript, oldPassword)) << "no echo";
    EXPECT_FALSE(contains(transcript, newPassword)) << "no echo";

    const std::string stored = storedValue(bundle, "Server.Auth.ShadowPassword");
    EXPECT_TRUE(isShadowOf(stored, newPassword));
    // Hashes the old password with the new salt. A result equal to the stored value would mean
    // that the old password still opens the account.
    EXPECT_NE(kiv::sha512CryptString(oldPassword, stored), stored);
    // The first 20 characters are "$6$", the 16-character salt and its closing "$", so this
    // compares the salts and leaves the hashes out.
    EXPECT_NE(stored.substr(0, 20), oldShadow.substr(0, 20)) << "a new salt for every shadow password";
    EXPECT_EQ(storedValue(bundle, "Server.Auth.Username"), "admin") << "the rest of the file is kept";

    const std::string file = readWholeFile(bundle.configFile());
    EXPECT_FALSE(contains(file, newPassword)) << file;
    // With a start position of 0, rfind can match at the very beginning only, which makes this a
    // test of how the file starts.
    EXPECT_EQ(file.rfind("<?xml", 0), 0u) << "written with an XML declaration: " << file;
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "New password successfully saved to ")) << log;
    EXPECT_TRUE(contains(log, "tessel-desk-bin.xml")) << log;
    EXPECT_TRUE(contains(log, "Password updated.")) << log;
}

// The typed password differs from the right one in its last character alone, so a comparison of
// just a part of it would show up here as an accepted password.
TEST(ConfigFilePasswordIntegration, WrongOldPasswordChangesNothingAfterAPause)
{
    const std::string oldShadow = kiv::ConfigFilePassword().genShadowPassword("Old-Pass-12x");
    ServerBundle bundle;
    bundle.writeConfig(plainConfig() +
                       section("Auth", "<Username>admin</Username><ShadowPassword>" + oldShadow + "</ShadowPassword>"));
    // Taken after writeConfig and before the server runs, so the later comparison is byte for byte
    // and would also catch a file rewritten with the same values.
    const std::string before = readWholeFile(bundle.configFile());

    std::string transcript;
    // The steady clock does not jump when the system time is set. The measured span includes the
    // start of the server process, so the check below sets a lower bound and no upper one.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(runServerOnTerminal(bundle, {"--passwd", "--logFile=" + bundle.logFile()},
                                  {{"Enter Old Password: ", "Old-Pass-12y"}}, &transcript),
              1)
        << transcript;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a wrong guess costs 2 seconds";
    EXPECT_FALSE(contains(transcript, "Enter New Password: ")) << transcript;
    EXPECT_EQ(readWholeFile(bundle.configFile()), before);
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, "Incorrect password.  If you don't remember your password, clear the value of "
                              "Server.Auth.ShadowPassword in the xml config file and try again."))
        << log;
    EXPECT_TRUE(contains(log, "Password update attempt failed.")) << log;
}

TEST(ConfigFilePasswordIntegration, RefusalsSaveNothing)
{
    // One refusal: elements go into the configuration, option starts the change, answers are typed
    // at the prompts, and message must appear in the log. An empty answers list means that the
    // refusal has to come before any prompt.
    struct Case
    {
        const char* what;
        std::string elements;
        std::string option;
        Answers answers;
        std::string message;
    };
    // Drops the 20 characters of "$6$", salt and "$" and keeps the 86 of the hash. The rounds case
    // below puts it behind another salt; it need not verify, since that value is refused for its
    // form.
    const std::string hash = kiv::ConfigFilePassword().genShadowPassword("Old-Pass-12x").substr(20);
    // The first two cases fail on the typed password: "Ab1!x" has 5 characters, one below the
    // minimum of 6, while the one with a tab has 10, so its length cannot be the cause. The rounds
    // value splits at "$" into 6, rounds=5000, the salt and the hash, one piece more than the
    // format allows.
    const Case cases[] = {
        {"too short for the minimum length",
         section("Auth", "<Username>admin</Username><ShadowPassword/>"),
         "--passwd",
         {{"Enter New Password: ", "Ab1!x"}, {"Re-Enter New Password: ", "Ab1!x"}},
         "Can't update password: Password is too short.  Minimum password length is 6."},
        {"a tab is not a password character",
         section("Auth", "<Username>admin</Username><ShadowPassword/>"),
         "--passwd",
         {{"Enter New Password: ", "Ab1!\tdefgh"}, {"Re-Enter New Password: ", "Ab1!\tdefgh"}},
         "Can't update password: Passwords can only have mixed case letters, numbers, and symbols."},
        {"a stored value with a rounds part has four pieces",
         section("Auth", "<Username>admin</Username><ShadowPassword>$6$rounds=5000$abcdefghijklmnop$" + hash +
                             "</ShadowPassword>"),
         "--passwd",
         {},
         "Server.Auth.ShadowPassword requires format: $6$<salt>$<hashed password>$.  Clear the value of "
         "Server.Auth.ShadowPassword in the xml config file and try again."},
        {"no user name for the configuration-file user",
         section("Auth", "<ShadowPassword/>"),
         "--passwd",
         {},
         "Can't update password because 'Server.Auth.Username' element is missing from xml config file.  Create a "
         "Server.Auth.Username tag (example: '<Username>admin</Username>') within Server.Auth and try again."},
        {"no user name for the broker",
         section("Broker", "<ShadowPassword/>"),
         "--broker-passwd",
         {},
         "Can't update password because 'Server.Broker.Username' element is missing from xml config file.  Create a "
         "Server.Broker.Username tag (example: '<Username>broker</Username>') within Server.Broker and try again."},
    };
    for (const Case& c : cases)
    {
        // A new bundle for each case keeps the log and the configuration of one refusal out of the
        // checks of the next.
        ServerBundle bundle;
        bundle.writeConfig(plainConfig() + c.elements);
        const std::string before = readWholeFile(bundle.configFile());
        std::string transcript;
        EXPECT_EQ(runServerOnTerminal(bundle, {c.option, "--logFile=" + bundle.logFile()}, c.answers, &transcript), 1)
            << c.what << "\n"
            << transcript;
        if (c.answers.empty())
        {
            // The old, new and repeated prompts all end in "Password: ", so this one search covers
            // the three of them.
            EXPECT_FALSE(contains(transcript, "Password: ")) << c.what << ": nothing is asked\n" << transcript;
        }
        EXPECT_EQ(readWholeFile(bundle.configFile()), before) << c.what;
        const std::string log = readWholeFile(bundle.logFile());
        EXPECT_TRUE(contains(log, c.message)) << c.what << "\n" << log;
        EXPECT_FALSE(contains(log, "New password successfully saved")) << c.what;
    }
}

// "abcdef" has exactly the minimum of 6 characters, so it is accepted, but it is shorter than 8
// and all lowercase, which brings the warning. The exit code is still 0.
TEST(ConfigFilePasswordIntegration, WeakPasswordIsSavedWithAWarning)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig() + section("Auth", "<Username>admin</Username><ShadowPassword/>"));
    std::string transcript;
    ASSERT_EQ(runServerOnTerminal(bundle, {"--passwd", "--logFile=" + bundle.logFile()},
                                  {{"Enter New Password: ", "abcdef"}, {"Re-Enter New Password: ", "abcdef"}},
                                  &transcript),
              0)
        << transcript;
    EXPECT_TRUE(isShadowOf(storedValue(bundle, "Server.Auth.ShadowPassword"), "abcdef"));
    const std::string log = readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(log, kWeakWarning)) << log;
}

TEST(ConfigFilePasswordIntegration, BrokerPasswordGoesToTheBrokerKeyOnly)
{
    const std::string authShadow = kiv::ConfigFilePassword().genShadowPassword("Auth-Pass-12x");
    ServerBundle bundle;
    // The Auth section holds a real password and the Broker section an empty one. A change that
    // read or wrote the wrong section would ask for an old password or alter authShadow.
    bundle.writeConfig(
        plainConfig() +
        section("Auth", "<Username>admin</Username><ShadowPassword>" + authShadow + "</ShadowPassword>") +
        section("Broker", "<Username>broker</Username><ShadowPassword></ShadowPassword>"));
    const std::string password = "Broker-Pass-56w";
    std::string transcript;
    ASSERT_EQ(runServerOnTerminal(bundle, {"--broker-passwd", "--logFile=" + bundle.logFile()},
                                  {{"Enter New Password: ", password}, {"Re-Enter New Password: ", password}},
                                  &transcript),
              0)
        << transcript;
    EXPECT_FALSE(contains(transcript, "Enter Old Password: ")) << "an empty broker password asks for no old one";
    EXPECT_TRUE(isShadowOf(storedValue(bundle, "Server.Broker.ShadowPassword"), password));
    EXPECT_EQ(storedValue(bundle, "Server.Auth.ShadowPassword"), authShadow);
    EXPECT_TRUE(contains(readWholeFile(bundle.logFile()), "Broker password updated."));
}

TEST(ConfigFilePasswordIntegration, WithoutATerminalNothingIsAskedOrSaved)
{
    ServerBundle bundle;
    bundle.writeConfig(plainConfig() + section("Auth", "<Username>admin</Username><ShadowPassword/>"));
    const std::string before = readWholeFile(bundle.configFile());
    // The two lines are supplied as ready input instead of being typed on a terminal. They match
    // and are long enough, so a server that accepted them would save a password and change the
    // file.
    ServerProcess process(bundle, {"--passwd", "--logFile=" + bundle.logFile()}, "Typed-Pass-78v\nTyped-Pass-78v\n");
    int code = -1;
    // The exit code means something only once the process has ended, so a time-out stops the test
    // here.
    ASSERT_TRUE(process.waitExit(std::chrono::seconds(60), code));
    EXPECT_NE(code, 0);
    EXPECT_EQ(readWholeFile(bundle.configFile()), before);
    // Joins both output streams and the log, so the check holds whichever of them carries the
    // message.
    const std::string seen = process.out() + process.err() + readWholeFile(bundle.logFile());
    EXPECT_TRUE(contains(seen, "Unable to turn off terminal echo (1)")) << seen;
}
