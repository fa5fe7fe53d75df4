// The supervisor's configuration guard on real files: the copy of a file a
// start served with, putting it back after a start that ended with 77 or 78
// before it served, undoing a restore that did not help, and the cases that
// leave the file alone.

#include "kivConfigKeeper.h"
#include "ServiceTestBundle.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using tessel_test::fileExists;
using tessel_test::readWholeFile;

namespace {

// No server reads these texts: the tests pass the exit code to the keeper themselves, so it
// matters only that the two contents differ.
const std::string kGood = "<config>\n  <Server>\n    <Port>8443</Port>\n  </Server>\n</config>\n";
// XML 1.0 does not allow the control character 1. The literal is split after it because b is a hex
// digit, and "\x01b" would be read as one escape.
const std::string kRefused = "<config>\n  <Server>\n    <SignInCaption>a\x01"
                             "b</SignInCaption>\n  </Server>\n</config>\n";

// Uses lstat, so a link is reported as a link and not as its target. For a missing file the zeroed
// struct stays, and its mode passes neither S_ISREG nor S_ISLNK.
struct stat statOf(const std::string& path)
{
    struct stat info;
    std::memset(&info, 0, sizeof info);
    lstat(path.c_str(), &info);
    return info;
}

// Writes a file with its mode (and owner, when the test runs as root).
void writeFile(const std::string& path, const std::string& content, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    // Removing the name first and creating with O_EXCL gives a new file each time and never writes
    // through a link left at that path. A failed ASSERT leaves only this function, not the calling
    // test.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    // The umask can take bits from the mode given to open, so the exact mode is set afterwards.
    ASSERT_EQ(0, fchmod(fd, mode));
    // Changing the owner to another user needs root. Without it the file stays with the user of
    // the test run, and the owner checks in the tests are skipped too.
    if (geteuid() == 0)
    {
        ASSERT_EQ(0, fchown(fd, uid, gid));
    }
    close(fd);
}

// Each test gets its own temporary folder, but the rounds of a loop inside one test share it and
// have to remove old files themselves.
class ConfigKeeperTest : public ::testing::Test
{
protected:
    std::string config() const { return m_dir.file("tessel-desk.xml"); }

    // A start that served with the good file.
    void serveGood(ConfigurationKeeper& keeper)
    {
        writeFile(config(), kGood, 0640, 65534, 65534);
        // The order matters: noteStart looks at the file before the server runs, and startServed
        // keeps a copy only if the file is still the same then.
        keeper.noteStart();
        keeper.startServed();
    }

    void expectNoTemporaryFiles(const ConfigurationKeeper& keeper) const
    {
        EXPECT_FALSE(fileExists(keeper.configFile() + ".new"));
        EXPECT_FALSE(fileExists(keeper.copyFile() + ".new"));
        EXPECT_FALSE(fileExists(keeper.failedFile() + ".new"));
    }

    tessel_test::TempDir m_dir;
};

TEST_F(ConfigKeeperTest, TheFileOfAServedStartComesBackAfterAStartThatEndedWith77Or78)
{
    for (const int code : {77, 78})
    {
        SCOPED_TRACE(code);
        // A new keeper takes up a copy it finds on disk, so the files of the round with 77 must
        // not reach the round with 78.
        unlink((config() + ".last-good").c_str());
        unlink((config() + ".failed").c_str());
        ConfigurationKeeper keeper(config());
        serveGood(keeper);
        EXPECT_EQ(kGood, readWholeFile(keeper.copyFile()));
        EXPECT_EQ(0640u, statOf(keeper.copyFile()).st_mode & 07777) << "as private as the file itself";
        if (geteuid() == 0)
        {
            EXPECT_EQ(65534u, statOf(keeper.copyFile()).st_uid);
            EXPECT_EQ(65534u, statOf(keeper.copyFile()).st_gid);
        }

        // Changed behind the server's back, with an owner and mode of its own.
        writeFile(config(), kRefused, 0600);
        keeper.noteStart();
        EXPECT_EQ(ConfigurationKeeper::Outcome::Restored, keeper.startFailed(code));
        EXPECT_EQ(kGood, readWholeFile(config()));
        // Mode and owner travel with the content: the configuration is back at 0640 and 65534,
        // while the refused file keeps its 0600 and, under root, owner 0.
        EXPECT_EQ(0640u, statOf(config()).st_mode & 07777);
        EXPECT_EQ(kRefused, readWholeFile(keeper.failedFile())) << "the refused file is kept beside it";
        EXPECT_EQ(0600u, statOf(keeper.failedFile()).st_mode & 07777);
        if (geteuid() == 0)
        {
            EXPECT_EQ(65534u, statOf(config()).st_uid);
            EXPECT_EQ(0u, statOf(keeper.failedFile()).st_uid);
        }
        expectNoTemporaryFiles(keeper);
    }
}

TEST_F(ConfigKeeperTest, NothingIsPutBackWithoutAGoodCopyForOtherEndsForTheGoodFileItselfOrThroughALink)
{
    const std::string elsewhere = m_dir.file("elsewhere.xml");
    struct Case
    {
        const char* what;
        // Brings the keeper and the file to the failing start; gives the code.
        std::function<int(ConfigurationKeeper&)> prepare;
    };
    // Each case breaks one condition for a restore and keeps the others, so that the condition in
    // its name is what stops it.
    const Case cases[] = {
        {"the first start fails: no start served yet",
         [&](ConfigurationKeeper&) {
             // The code 78 would allow a restore, but without serveGood there is no copy to put
             // back.
             writeFile(config(), kRefused, 0600);
             return 78;
         }},
        {"an end with 70",
         [&](ConfigurationKeeper& keeper) {
             serveGood(keeper);
             writeFile(config(), kRefused, 0600);
             return 70;
         }},
        {"an end with 1 (a session change)",
         [&](ConfigurationKeeper& keeper) {
             serveGood(keeper);
             writeFile(config(), kRefused, 0600);
             return 1;
         }},
        {"the file is the one the last served start used",
         [&](ConfigurationKeeper& keeper) {
             // The code fits and a copy exists, but it equals the file, so putting it back could
             // not change the outcome.
             serveGood(keeper);
             return 77;
         }},
        {"the file is a link",
         [&](ConfigurationKeeper& keeper) {
             serveGood(keeper);
             writeFile(elsewhere, kRefused, 0600);
             unlink(config().c_str());
             // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda
             // returns an int.
             EXPECT_EQ(0, symlink(elsewhere.c_str(), config().c_str()));
             return 78;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        unlink(config().c_str());
        unlink((config() + ".last-good").c_str());
        unlink((config() + ".failed").c_str());
        ConfigurationKeeper keeper(config());
        const int code = c.prepare(keeper);
        // Read after prepare, so it holds what the failing start finds; through a link it is the
        // content of the target.
        const std::string before = readWholeFile(config());
        const bool link = S_ISLNK(statOf(config()).st_mode);
        keeper.noteStart();
        EXPECT_EQ(ConfigurationKeeper::Outcome::None, keeper.startFailed(code));
        EXPECT_EQ(before, readWholeFile(config()));
        // The content alone would not show a link replaced by a regular file with the same text.
        EXPECT_EQ(link, S_ISLNK(statOf(config()).st_mode));
        EXPECT_FALSE(fileExists(keeper.failedFile()));
        if (link)
        {
            EXPECT_EQ(kRefused, readWholeFile(elsewhere));
        }
        expectNoTemporaryFiles(keeper);
    }
}

TEST_F(ConfigKeeperTest, ARestoreThatDidNotHelpIsUndoneAndNotRepeatedUntilAStartServes)
{
    ConfigurationKeeper keeper(config());
    serveGood(keeper);
    writeFile(config(), kRefused, 0600);
    keeper.noteStart();
    ASSERT_EQ(ConfigurationKeeper::Outcome::Restored, keeper.startFailed(78));

    // The good file fails too (its port is taken meanwhile): the file was not
    // the cause, so the administrator's file comes back as it was.
    keeper.noteStart();
    // The second failure in a row, now with the good file in place, is what turns the restore
    // back. The code may differ from the first one, here 77 after 78.
    EXPECT_EQ(ConfigurationKeeper::Outcome::Undone, keeper.startFailed(77));
    EXPECT_EQ(kRefused, readWholeFile(config()));
    EXPECT_EQ(0600u, statOf(config()).st_mode & 07777);
    // The kept file has gone back to the configuration's name, so no second one stays behind.
    EXPECT_FALSE(fileExists(keeper.failedFile()));

    // No restore loop: the next failures start again on that file.
    for (int i = 0; i < 3; ++i)
    {
        keeper.noteStart();
        // The good copy still exists and differs from the file, and 78 would normally restore it.
        // Only the memory of the undone restore keeps the answer at None.
        EXPECT_EQ(ConfigurationKeeper::Outcome::None, keeper.startFailed(78));
        EXPECT_EQ(kRefused, readWholeFile(config()));
    }

    // A start that serves allows restores again, to its own file.
    const std::string served = "<config><Server><Port>9443</Port></Server></config>\n";
    // Different from kGood, so the checks below can tell a renewed copy from the first one.
    writeFile(config(), served, 0600);
    keeper.noteStart();
    keeper.startServed();
    EXPECT_EQ(served, readWholeFile(keeper.copyFile()));
    writeFile(config(), kRefused, 0600);
    keeper.noteStart();
    EXPECT_EQ(ConfigurationKeeper::Outcome::Restored, keeper.startFailed(78));
    EXPECT_EQ(served, readWholeFile(config()));
}

TEST_F(ConfigKeeperTest, AFileChangedWhileTheServerStartedIsNotKept)
{
    ConfigurationKeeper keeper(config());
    writeFile(config(), kGood, 0600);
    keeper.noteStart();
    // Which of the two the server read is unknown.
    writeFile(config(), kRefused, 0600);
    // The file no longer matches what noteStart saw, so no copy is made even though the start
    // served.
    keeper.startServed();
    EXPECT_FALSE(fileExists(keeper.copyFile()));
    keeper.noteStart();
    // Without a copy there is nothing to restore, although the code is 78.
    EXPECT_EQ(ConfigurationKeeper::Outcome::None, keeper.startFailed(78));
    EXPECT_EQ(kRefused, readWholeFile(config()));
}

TEST_F(ConfigKeeperTest, ACopyAnEarlierSupervisorKeptIsPutBackAlsoWhenTheFileIsGone)
{
    {
        // The inner block ends the first keeper before the second is made, so the copy on disk is
        // all that passes between them.
        ConfigurationKeeper earlier(config());
        serveGood(earlier);
    }
    ConfigurationKeeper keeper(config());
    unlink(config().c_str());
    keeper.noteStart();
    EXPECT_EQ(ConfigurationKeeper::Outcome::Restored, keeper.startFailed(78));
    EXPECT_EQ(kGood, readWholeFile(config()));
    EXPECT_FALSE(fileExists(keeper.failedFile())) << "there was no file to keep";

    // Undone, the file is gone again.
    keeper.noteStart();
    // The state before the restore was no file at all, so undoing it removes the restored file and
    // does not put one back.
    EXPECT_EQ(ConfigurationKeeper::Outcome::Undone, keeper.startFailed(78));
    EXPECT_FALSE(fileExists(config()));
}

TEST_F(ConfigKeeperTest, LinksAtTheCopysNamesAreReplacedNotFollowed)
{
    ConfigurationKeeper keeper(config());
    const std::string victim = m_dir.write("victim", "untouched");
    // The links take the names the keeper writes to: the copy, its temporary name and the failed
    // file. A write that followed one of them would change victim.
    ASSERT_EQ(0, symlink(victim.c_str(), keeper.copyFile().c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (keeper.copyFile() + ".new").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), keeper.failedFile().c_str()));
    serveGood(keeper);
    // statOf does not follow links, so this fails if the link is still there, even when its target
    // has the right content.
    EXPECT_TRUE(S_ISREG(statOf(keeper.copyFile()).st_mode));
    EXPECT_EQ(kGood, readWholeFile(keeper.copyFile()));

    writeFile(config(), kRefused, 0600);
    keeper.noteStart();
    EXPECT_EQ(ConfigurationKeeper::Outcome::Restored, keeper.startFailed(78));
    EXPECT_TRUE(S_ISREG(statOf(keeper.failedFile()).st_mode));
    EXPECT_EQ(kRefused, readWholeFile(keeper.failedFile()));
    // One check at the end covers the three links, as they all point to this file.
    EXPECT_EQ("untouched", readWholeFile(victim));
    expectNoTemporaryFiles(keeper);
}

TEST(ConfigKeeper, TheConfigurationFileLiesInTheBundlesResourcesAsTheServerFindsIt)
{
    struct Case
    {
        const char* program;
        const char* expected;
    };
    // The path is made plain first, then the program's folder is swapped for Resources beside it
    // and .xml is added to the name. For example, /opt/x/Contents/Other/../MacOS/other-name
    // becomes /opt/x/Contents/MacOS/other-name and gives /opt/x/Contents/Resources/other-name.xml.
    const Case cases[] = {
        {"/Applications/tessel-desk.app/Contents/MacOS/tessel-desk",
         "/Applications/tessel-desk.app/Contents/Resources/tessel-desk.xml"},
        {"/opt/x/Contents/MacOS/./tessel-desk", "/opt/x/Contents/Resources/tessel-desk.xml"},
        {"/opt/x/Contents/Other/../MacOS/other-name", "/opt/x/Contents/Resources/other-name.xml"},
        {"//opt//x/MacOS/prog", "/opt/x/Resources/prog.xml"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ConfigurationKeeper::configFileOf(c.program)) << c.program;

    char folder[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(folder, sizeof folder));
    const std::string cwd = folder;
    // A relative program counts from the working folder. In /a/b, ./MacOS/../prog is /a/b/prog, so
    // the result is /a/Resources/prog.xml. For a folder directly under the root, parent is empty
    // and the result starts with /Resources.
    const std::string parent = cwd.substr(0, cwd.rfind('/'));
    EXPECT_EQ((parent.empty() ? "" : parent) + "/Resources/prog.xml",
              ConfigurationKeeper::configFileOf("./MacOS/../prog"));
}

} // namespace
