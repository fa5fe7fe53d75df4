// The keyboard layout as the X keyboard extension reports it, the key
// mapper's change detection over it, and the keyboard's start, which asks the
// `defaults` tool with no lock held.

#include "TestSupport.h"
#include "XvfbDisplay.h"

#include "KivKeyMapper.h"
#include "KivMutex.h"
#include "KivOSCmd.h"
#include "OSSession.h"
#include "ServerKeyboard.h"
#include "StandinConsoleUser.h"
#include "X11KeyboardLayout.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace kiv;
using namespace std::chrono_literals;

// The lookup depends on both the section a line stands in and, for a variant, the layout named
// before the colon. An empty variant asks for the layout's own description. Whatever the listing
// does not hold comes back as an empty string, not as an error.
TEST(X11KeyboardLayout, DescribesLayoutsAndVariantsFromTheRulesListing)
{
    // The listing holds decoys: nodeadkeys stands under two layouts, and us comes again under the
    // option section. A search by name alone could return the wrong text.
    const std::string listing = "! model\n"
                                "  pc105           Generic 105-key PC\n"
                                "! layout\n"
                                "  us              English (US)\n"
                                "  de              German\n"
                                "! variant\n"
                                "  nodeadkeys      de: German (no dead keys)\n"
                                "  nodeadkeys      at: German (Austria, no dead keys)\n"
                                "! option\n"
                                "  us              not a layout\n";
    struct Case
    {
        const char* layout;
        const char* variant;
        const char* expected;
    };
    // The pair at and nodeadkeys is found although at has no line in the layout section, so a
    // variant line is enough by itself. For us with nodeadkeys the result is empty; it does not
    // fall back to "English (US)".
    const Case cases[] = {
        {"us", "", "English (US)"},
        {"de", "", "German"},
        {"de", "nodeadkeys", "German (no dead keys)"},
        {"at", "nodeadkeys", "German (Austria, no dead keys)"},
        {"us", "nodeadkeys", ""}, // a variant of another layout is not taken
        {"pc105", "", ""},        // a model is not a layout
        {"xx", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(X11KeyboardLayout::describe(listing, c.layout, c.variant), c.expected)
            << c.layout << "(" << c.variant << ")";
}

TEST(X11KeyboardLayout, WithoutADisplayNothingIsRead)
{
    const char* old = std::getenv("DISPLAY");
    // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
    // old serves only to tell whether the variable was set at all.
    const std::string saved = old != nullptr ? old : "";
    setenv("DISPLAY", ":65000", 1);
    // Both fields start filled, so the checks below prove that a failed read clears them and does
    // not leave an earlier layout behind.
    KeyboardInputSource source{"stale", "stale"};
    EXPECT_FALSE(X11KeyboardLayout().read(source));
    EXPECT_TRUE(source.identifier.empty());
    EXPECT_TRUE(source.localizedName.empty());
    // An unset variable is unset again, not set to an empty string, so that later tests in this
    // process find the environment as it was.
    if (old != nullptr)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST(KivKeyMapper, LanguageStringIsTheLastDottedPiece)
{
    tessel_test::LogCapture capture("warning");
    EXPECT_EQ(parseMacOSLanguageString("com.apple.keylayout.German"), "German");
    EXPECT_EQ(parseMacOSLanguageString("org.x.xkb.de(nodeadkeys)"), "de(nodeadkeys)");
    EXPECT_EQ(parseMacOSLanguageString("US"), "US");
    // A trailing dot leaves an empty last piece, which is returned without a warning. Only the
    // wholly empty input further down logs one, so the negative check has to come before that
    // call.
    EXPECT_EQ(parseMacOSLanguageString("ends.with."), "");
    EXPECT_FALSE(capture.channel().contains("No valid language string found"));
    EXPECT_EQ(parseMacOSLanguageString(""), "");
    EXPECT_TRUE(capture.channel().contains("No valid language string found"));
}

class KeyboardLayoutIntegration : public ::testing::Test
{
protected:
    // The display is built with the fixture object, and googletest makes a new one for each test.
    // It therefore exists before SetUp runs, and no layout carries over from one test to the next.
    tessel_test::XvfbDisplay display;

    void SetUp() override
    {
        if (!display.ok())
            TESSEL_SKIP("Xvfb could not be started");
    }
};

TEST_F(KeyboardLayoutIntegration, ReadsTheActiveLayoutWithItsVariant)
{
    struct Case
    {
        const char* layout;
        const char* variant;
        const char* identifier;
        const char* name;
    };
    const Case cases[] = {
        {"us", "", "org.x.xkb.us", "English (US)"},
        {"de", "nodeadkeys", "org.x.xkb.de(nodeadkeys)", "German (no dead keys)"},
        {"fr", "", "org.x.xkb.fr", "French"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(display.setKeyboardLayout(c.layout, c.variant)) << c.layout;
        // A new source for each case keeps the previous layout's values from satisfying the
        // checks. For de with nodeadkeys the identifier is the prefix org.x.xkb. followed by
        // de(nodeadkeys); without a variant there are no parentheses.
        KeyboardInputSource source;
        ASSERT_TRUE(X11KeyboardLayout().read(source)) << c.layout;
        EXPECT_EQ(source.identifier, c.identifier);
        EXPECT_EQ(source.localizedName, c.name);
    }
}

TEST_F(KeyboardLayoutIntegration, ActiveGroupOfSeveralLayoutsIsTheFirstAfterSetUp)
{
    // Two layouts are loaded as two groups, and the result must name the active one, not the whole
    // list de,us.
    ASSERT_TRUE(display.setKeyboardLayout("de,us"));
    KeyboardInputSource source;
    ASSERT_TRUE(KeyboardLayout::create()->read(source));
    EXPECT_EQ(source.identifier, "org.x.xkb.de");
    EXPECT_EQ(source.localizedName, "German");
}

TEST_F(KeyboardLayoutIntegration, MapperReportsEachChangeOnce)
{
    tessel_test::LogCapture capture("information");
    ASSERT_TRUE(display.setKeyboardLayout("us"));
    KivKeyMapper* mapper = KivKeyMapper::getMapper();
    // This records us as the state to compare with, so the first layoutChanged below returns
    // false. The mapper is shared by the whole process, and without this step the result would
    // depend on what it held before.
    mapper->setLayoutName();
    EXPECT_EQ(mapper->layoutName(), "us, English (US)(default)");
    EXPECT_EQ(mapper->layout(), "English (US)");
    EXPECT_FALSE(mapper->layoutChanged());

    ASSERT_TRUE(display.setKeyboardLayout("de"));
    // layoutChanged also stores what it finds: the first call after the switch returns true and
    // the second false, though the display still has de. The names checked below are already the
    // new ones, with no further setLayoutName.
    EXPECT_TRUE(mapper->layoutChanged());
    EXPECT_TRUE(capture.channel().contains("KeyboardLayout changed: us => de"));
    EXPECT_FALSE(mapper->layoutChanged());
    EXPECT_EQ(mapper->layoutName(), "de, German(default)");
    EXPECT_EQ(mapper->layout(), "German");
    EXPECT_TRUE(KivKeyMapper::changeLayout());
}

TEST(ServerKeyboardStart, AsksTheDefaultsToolWithNoLockHeld)
{
    // The threadsafe style starts the test program anew for the child, where a plain fork would
    // inherit a keyboard or mapper already made by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child of its own: the keyboard and its mapper are made once per
    // process, and a lock held while the tool starts aborts it.
    EXPECT_EXIT(
        {
            ::setenv("TESSEL_LOCK_CHECK", "abort", 1);
            bool asked = false;
            bool clean = false;
            {
                tessel_test::XvfbDisplay display;
                tessel_test::TempDir folder;
                const std::string mark = folder.file("asked");
                const std::string tool = folder.write("defaults", "#!/bin/sh\n"
                                                                  "echo asked > '" + mark + "'\n"
                                                                  "echo '    \"KeyboardLayout Name\" = U.S.;'\n");
                ::chmod(tool.c_str(), 0755);
                setExtraCommandFolder(folder.path());
                StandinConsoleUser::writeState(folder.path(),
                                               StandinConsoleUser::recordFor("tdxkeyboard", "", 4242));
                OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(folder.path()));
                OSSession::resetForTest();
                const uint64_t before = LockCheck::violations();
                ServerKeyboard::getKeyboard();
                clean = display.ok() && LockCheck::violations() == before;
                asked = ::access(mark.c_str(), F_OK) == 0;
                std::cerr << "display=" << display.ok() << " asked=" << asked << " clean=" << clean << std::endl;
                setExtraCommandFolder("");
            }
            std::_Exit(asked && clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
