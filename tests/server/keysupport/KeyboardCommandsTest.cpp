// The keyboard debug commands and the user mappings read from the
// configuration.

#include "KeyboardTestSupport.h"

#include "KivBaseConfig.h"
#include "KivUserKeyMapEntry.h"
#include "ServerConfig.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace kiv;

namespace {

/// The trace lines of the keyboard logger that one command writes.
std::vector<std::string> commandOutput(const std::string& command)
{
    // The capture has to exist before the command runs, and it lives only as long as this
    // function. Returning the texts by value lets the caller keep them after the capture is gone.
    keyboard_test::KeyboardLogCapture capture("trace");
    KivKeyMapper::executeCommand(command);
    return capture.channel().texts();
}

// A plain, case-sensitive substring search in each line; an empty list gives false.
bool anyContains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

// Runs against the process-wide mapper and compares the text each command logs, so the
// expectations hold for a macOS key table, with names such as "Left Option (Left Alt)". A listing
// is one multi-line message, which is why the sizes checked below count messages and not keys.
TEST(KeyboardCommands, HelpAndListings)
{
    // Building the mapper here keeps its own log lines out of the first capture, where the exact
    // comparison with the help text would fail on them.
    KivKeyMapper::getMapper();
    // The whole help text: one line per command, the word padded to 27.
    const std::vector<std::string> expectedHelp = {
        "help                        - This list",
        "show-layout                 - Basic information about the current keyboard layout",
        "show-keys                   - Information about control keys, e.g. 'shift', 'home', ...",
        "show-mapped-keys            - Information about mapped control keys",
        "show-not-mapped-keys        - Information about not mapped control keys",
        "show-unsupported-keys       - Information about unsupported control keys",
        "show-chars                  - Information about character keys, e.g. 'a', '1', '+', ...",
        "show-mapped-chars           - Information about mapped character keys",
        "show-not-mapped-chars       - Information about not mapped character keys",
        "show-dead-keys              - Information about dead keys",
        "show-mapped-dead-keys       - Information about mapped dead keys",
        "show-not-mapped-dead-keys   - Information about not mapped dead keys",
        "show-modifiers              - Information about modifier setting",
        "show-mapped-modifiers       - Information about currently mapped modifier setting",
        "show-composite-chars        - Information about available character composition",
        "show-server-mappings        - Information about predefined symbol mapping",
        "show-user-mappings          - Information about user defined symbol mapping",
    };
    // A level after the equals sign is accepted but changes nothing for this command.
    EXPECT_EQ(commandOutput("help=3"), expectedHelp);
    EXPECT_EQ(commandOutput("help"), expectedHelp);
    // Checks the padding by number: 4 letters plus 23 blanks make 27, and the separator " - "
    // follows.
    EXPECT_EQ(expectedHelp[0], "help" + std::string(23, ' ') + " - This list");

    // The composition listing shows the mapped compositions only.
    const auto composite = commandOutput("show-composite-chars");
    // ASSERT rather than EXPECT, because indexing an empty result would be undefined; the test
    // stops here instead.
    ASSERT_EQ(composite.size(), 1u);
    // Finding the text at position 0 makes this a prefix check, so the compositions after the
    // heading are left open.
    EXPECT_EQ(composite[0].rfind("KeyMapper: Composite keys mapped:\n", 0), 0u);

    const auto all = commandOutput("show-keys");
    // One message for the mapped keys and one for those not mapped.
    ASSERT_EQ(all.size(), 2u);
    // Entries in byte order of their codes.
    EXPECT_EQ(
        all[0].rfind("KeyMapper: Keys mapped\n  Key: Add, keyCode 69/0x45 [all], osCode 69/0x45, keyName \"Add\"\n"
                     "  Key: AltLeft, keyCode 58/0x3a [all], osCode 58/0x3a, keyName \"Left Option (Left Alt)\" (mod), "
                     "flags \"alt\"\n",
                     0),
        0u);
    // A built-in key counts as mapped although its entry has no keyCode or osCode.
    EXPECT_NE(all[0].find("  Key: PrintScreen build-in, keyName \"PrintScreen\"\n"), std::string::npos);
    // With nothing left unmapped, a single sentence takes the place of the second list.
    EXPECT_EQ(all[1], "KeyMapper: All keys mapped");
    // A level that is no number lists all levels, like no level at all.
    EXPECT_EQ(commandOutput("show-keys = nothing"), all);
    // Blanks around the word and the level are dropped in this form, and -1 also selects all
    // levels.
    EXPECT_EQ(commandOutput(" show-keys = -1 "), all);
    // Every control key has its code at level AltGr too.
    EXPECT_EQ(commandOutput("show-mapped-keys=2")[0], all[0]);

    const auto unsupported = commandOutput("show-unsupported-keys");
    ASSERT_EQ(unsupported.size(), 1u);
    // The newline in front ties the match to the start of an entry, and the text shows that an
    // unsupported key is listed by name alone, without codes.
    EXPECT_NE(unsupported[0].find("\n  Key: ZoomToggle, keyName \"ZoomToggle\"\n"), std::string::npos);

    const auto server = commandOutput("show-server-mappings");
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0], "KeyMapper: OS related mappings:\nMapping 'OSLeft/* => MetaLeft/*'\n"
                         "Mapping 'OSRight/* => MetaRight/*'\nMapping 'Alphanumeric/* => Eisu/*'\n"
                         "Mapping 'AltGraph/* => AltRight/*'\nMapping 'ZenkakuHankaku/* => Eisu/*'\n");

    const auto modifiers = commandOutput("show-modifiers");
    ASSERT_EQ(modifiers.size(), 2u);
    // Only the start of each entry is compared. Shift is expected in the first message and
    // caps_lock in the second, so the two are not interchangeable.
    EXPECT_NE(modifiers[0].find("\n shift [0] Left Shift (56/0x38 [all]), flags \"shift\""), std::string::npos);
    EXPECT_NE(modifiers[1].find("\n caps_lock [0] CapsLock (57/0x39 [all])"), std::string::npos);

    // The word is case sensitive, and nothing may be missing on either side of the equals sign. A
    // leading blank is refused when no level follows, unlike in " show-keys = -1 " above.
    for (const char* unknown : {"Show-Keys", " show-keys", "show-keys=", "=2"})
    {
        const auto lines = commandOutput(unknown);
        ASSERT_EQ(lines.size(), 2u) << unknown;
        // The command is echoed exactly as given, including its blank or equals sign.
        EXPECT_EQ(lines[0], std::string("Unknown command ") + unknown);
        EXPECT_EQ(lines[1], "Use \"help\" for list of options");
    }
    // The layout's name depends on the machine, so just the fixed beginning is looked for, in
    // whichever message has it.
    EXPECT_TRUE(anyContains(commandOutput("show-layout"), "KeyMapper: Layout "));
}

// Four entries go in and two come out: the MacOS variant of Swap wins over the generic one,
// WindowsOnly is left out, and Plain is used because it names no system. The expected result
// therefore holds on macOS only.
TEST(KeyboardCommands, UserMappingsFromTheConfiguration)
{
    // Built first: building sets the keyboard logger's level.
    KivKeyMapper::getMapper();
    const std::string xml = "<config><Server><Keyboard><Mappings>"
                            "<Swap OS=\"MacOS\"><Key>q</Key><Code>KeyQ</Code><LocalKey>a</LocalKey>"
                            "<LocalCode>KeyA</LocalCode><Modifiers>+SHIFT</Modifiers></Swap>"
                            "<Swap><Key>generic</Key></Swap>"
                            "<WindowsOnly OS=\"Windows\"><Key>w</Key></WindowsOnly>"
                            "<Plain><Code>Insert</Code><LocalCode>Help</LocalCode><ClientOS>macos</ClientOS></Plain>"
                            "</Mappings></Keyboard></Server></config>";
    std::istringstream in(xml);
    // Static, so that the configuration handed over by reference below outlives this test.
    static Poco::AutoPtr<Poco::Util::LayeredConfiguration> s_config(new Poco::Util::LayeredConfiguration());
    // Into the process's configuration, also when another test made it first.
    ServerConfig::initInstance(*s_config);
    // The XML is parsed in the constructor, so the local stream is not needed afterwards. The root
    // element's name is not part of the keys, which start at "Server".
    KivBaseConfig::m_baseConfig.load()->m_config.add(new Poco::Util::XMLConfiguration(in));

    // The messages about which variant was chosen are checked further down, hence the debug level
    // and a capture opened before loading.
    tessel_test::LogCapture capture("debug");
    EXPECT_TRUE(KivUserKeyMapEntry::loadConfigFile());
    std::vector<std::string> texts;
    for (const KivUserKeyMapEntry& entry : KivUserKeyMapEntry::m_userKeyMapping)
        texts.push_back(entry.toString());
    // The order follows the configuration. A part that is not set prints as "*", as with Plain,
    // which has codes but no keys, and unset modifiers or client systems are left out.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"q/KeyQ => a/KeyA, modifiers: +SHIFT", "*/Insert => */Help, client os macos"}));
    EXPECT_TRUE(capture.channel().contains("Using OS specific value of Server.Keyboard.Mappings.Swap[@OS=MacOS]"));
    EXPECT_TRUE(capture.channel().contains("Using generic value of Plain"));
    // The path of a system-specific entry keeps its [@OS=...] selector, while a generic one is
    // found by its bare name. Only the presence of the entries is checked, not their values.
    EXPECT_NE(KivBaseConfig::getConfigEntry("Server.Keyboard.Mappings.Swap[@OS=MacOS].LocalCode"), nullptr);
    EXPECT_NE(KivBaseConfig::getConfigEntry("Server.Keyboard.Mappings.Plain.Code"), nullptr);

    const auto listing = commandOutput("show-user-mappings");
    // The reload's own lines come first.
    ASSERT_FALSE(listing.empty());
    // Still two mappings after the second load: reloading replaces the list and does not append to
    // it.
    EXPECT_EQ(listing.back(), "KeyMapper: User defined mappings:\nMapping 'q/KeyQ => a/KeyA, modifiers: +SHIFT'\n"
                              "Mapping '*/Insert => */Help, client os macos'\n");
    // The list is static and shared by the whole process, so it is emptied to keep these mappings
    // out of later tests.
    KivUserKeyMapEntry::m_userKeyMapping.clear();
}
