// The program table, the program search with its cache, and the check of the
// folders programs may be started from.

#include "KivOSCmd.h"

#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

// Writes the file and then sets mode 0755 in a second step, because the search passes over a file
// without an execute bit. The returned full path is what the tests compare lookup results with.
std::string writeExecutable(const TempDir& dir, const std::string& name, const std::string& content)
{
    const std::string path = dir.write(name, content);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The code under test keeps process-wide state: the application path, the extra command folder and
// the cache of found paths. The fixture saves the application path, starts each test with both
// folders empty and puts the path back afterwards, so tests may change either one without
// affecting their neighbours.
class OSCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedAppPath = kiv::gAppPath;
        kiv::gAppPath.clear();
        // An empty string means that no extra folder is searched or allowed.
        kiv::setExtraCommandFolder("");
    }
    void TearDown() override
    {
        kiv::gAppPath = m_savedAppPath;
        kiv::setExtraCommandFolder("");
    }

    std::string m_savedAppPath;
};

TEST_F(OSCommand, NamesOfTheTableRowsThatCallersUse)
{
    const struct
    {
        kiv::KivOSCmd cmd;
        const char* name;
    } rows[] = {
        {kiv::OSCMD_PIDOF, "pidof"},           {kiv::OSCMD_EGREP, "egrep"},     {kiv::OSCMD_CUT, "cut"},
        {kiv::OSCMD_CAFFEINATE, "caffeinate"}, {kiv::OSCMD_SW_VERS, "sw_vers"}, {kiv::OSCMD_FINGER, "finger"},
        {kiv::OSCMD_XDG_OPEN, "xdg-open"},     {kiv::OSCMD_OPEN, "open"},       {kiv::OSCMD_DEFAULTS, "defaults"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kiv::getCommandName(row.cmd), row.name) << static_cast<int>(row.cmd);
    // The numbers are pinned because adding or removing an enumerator before one of these rows
    // would shift it. The last row is 27, so the count is 28, which is also the first value
    // outside the table in the next test.
    EXPECT_EQ(static_cast<int>(kiv::OSCMD_SW_VERS), 17);
    EXPECT_EQ(static_cast<int>(kiv::OSCMD_DEFAULTS), 27);
    EXPECT_EQ(static_cast<int>(kiv::OSCMD_COUNT), 28);
}

TEST_F(OSCommand, ValueOutsideTheTableGivesEmptyNameAndCriticalLine)
{
    LogCapture capture("information");
    // Both edges are tried: 28 is one past the last row and -1 lies below the first.
    for (const int value : {28, -1})
    {
        // Without this the line logged for 28 would still be there when the lines for -1 are
        // counted.
        capture.channel().clear();
        EXPECT_EQ(kiv::getCommandName(static_cast<kiv::KivOSCmd>(value)), "");
        // The lines are taken before getCommandPath runs, so whatever that call logs does not
        // disturb the count of one.
        const auto lines = capture.channel().lines();
        ASSERT_EQ(lines.size(), 1u);
        // Priority 2 is POCO's critical level.
        EXPECT_EQ(lines[0].priority, 2);
        EXPECT_EQ(lines[0].text, "Undefined request for os command, key value = " + std::to_string(value));
        EXPECT_EQ(kiv::getCommandPath(static_cast<kiv::KivOSCmd>(value)), "");
    }
}

TEST_F(OSCommand, SystemFolderListEndsWithEmptyEntry)
{
    const char* expected[] = {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/", ""};
    // Seven steps include the empty entry, which lets a loop over the list stop without knowing
    // its length. The folders end with a slash, so a program name can be appended directly.
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(kiv::osPathList[i], expected[i]) << i;
}

TEST_F(OSCommand, FirstSystemFolderWinsAndNonProgramsAreSkipped)
{
    if (::access("/bin/ls", X_OK) != 0 || ::access("/bin/cat", X_OK) != 0)
        TESSEL_SKIP("/bin/ls and /bin/cat are needed");
    // The extra folder is searched before the system folders, so these two entries are met first.
    // Only the search's own tests can make it pass over them and go on to /bin/.
    TempDir tools;
    tools.write("ls", "#!/bin/sh\n");                       // no execute bit
    // Mode 0755 gives the directory execute bits, so a bare access(X_OK) would accept it. The
    // search has to look at the file type as well.
    ASSERT_EQ(::mkdir(tools.file("cat").c_str(), 0755), 0); // a directory
    kiv::setExtraCommandFolder(tools.path());

    // Debian has /bin -> usr/bin, so both are in /bin/ and /usr/bin/: the first folder wins.
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_LS), "/bin/ls");
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_CAT), "/bin/cat");
}

// Pins the search order: extra folder, then application folder, then system folders. The name ls
// exists in more than one of them, so the result shows which folder won.
TEST_F(OSCommand, ToolFolderComesBeforeSystemFolders)
{
    TempDir app;
    const std::string ls = writeExecutable(app, "ls", "#!/bin/sh\n");
    const std::string swVers = writeExecutable(app, "sw_vers", "#!/bin/sh\n");
    kiv::gAppPath = app.path() + "/";
    // gAppPath is assigned directly, and the assignment cannot drop paths that were cached
    // earlier, so the cache is emptied by hand.
    kiv::clearCommandPathCache();
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_LS), ls);
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_SW_VERS), swVers);

    // The test folder comes first of all.
    TempDir extra;
    const std::string extraLs = writeExecutable(extra, "ls", "#!/bin/sh\n");
    // No clearCommandPathCache follows, although ls was cached a moment ago. Setting the folder
    // must itself make the old result void, or the next lookup would still return the
    // application's ls.
    kiv::setExtraCommandFolder(extra.path());
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_LS), extraLs);
}

TEST_F(OSCommand, FoundPathIsCachedMissingOneIsNot)
{
    TempDir tools;
    kiv::setExtraCommandFolder(tools.path());
    // The line about a missing program is below the information level, so the capture has to start
    // at debug.
    LogCapture capture("debug");

    // Not found: empty, a debug line, and nothing kept.
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_PBCOPY), "");
    EXPECT_TRUE(capture.channel().contains("Can't find executable 'pbcopy'"));
    const std::string pbcopy = writeExecutable(tools, "pbcopy", "#!/bin/sh\n");
    // Found without clearing the cache. Had the miss been kept, a program installed while the
    // process runs would stay invisible.
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_PBCOPY), pbcopy);

    // Found: the second lookup does not look at the file system again.
    ASSERT_EQ(::unlink(pbcopy.c_str()), 0);
    // The file is gone but its path still comes back, so a caller cannot take a returned path as
    // proof that the program exists now.
    EXPECT_EQ(kiv::getCommandPath(kiv::OSCMD_PBCOPY), pbcopy);
    kiv::clearCommandPathCache();
    EXPECT_NE(kiv::getCommandPath(kiv::OSCMD_PBCOPY), pbcopy);
}

TEST_F(OSCommand, ConcurrentLookupsAgree)
{
    TempDir tools;
    const std::string plutil = writeExecutable(tools, "plutil", "#!/bin/sh\n");
    kiv::setExtraCommandFolder(tools.path());
    // The threads only count mismatches. The one expectation runs on the main thread after the
    // joins, when the number is final.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        // Everything is captured by reference, so the joins below must finish before plutil and
        // wrong go out of scope. No lookup comes before the threads, so the first ones compete to
        // fill the cache entry.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
            {
                if (kiv::getCommandPath(kiv::OSCMD_PLUTIL) != plutil)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OSCommand, SystemFoldersAreComparedAtFolderBoundary)
{
    // The path is set but matches nothing here, so only the system folders can allow a row.
    kiv::gAppPath = "/nonexistent-app/";
    // The comparison includes the slash: "/usr/binx/tool" begins with "/usr/bin" but not with
    // "/usr/bin/". The row "/usr/bin/.." has the right beginning, yet it leads to /usr.
    const struct
    {
        const char* path;
        bool allowed;
    } rows[] = {
        {"/usr/bin/sw_vers", true},                                             // not there, but its folder is allowed
        {"/bin/sh", true},          {"/usr/binx/tool", false}, {"/bin", false}, // the folder itself is not a program in it
        {"/usr/bin/", false},       {"/usr/bin/..", false},    {"", false},     {"relative-name", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kiv::checkCommandPath(row.path), row.allowed) << row.path;
}

TEST_F(OSCommand, DotDotAndSymbolicLinksOutOfAllowedFoldersAreRefused)
{
    TempDir app;
    TempDir outside;
    const std::string outsideProgram = writeExecutable(outside, "tool", "#!/bin/sh\n");
    const std::string inside = writeExecutable(app, "inside", "#!/bin/sh\n");
    kiv::gAppPath = app.path() + "/";

    EXPECT_TRUE(kiv::checkCommandPath(inside));
    // A byte prefix of an allowed folder that climbs out again.
    EXPECT_FALSE(kiv::checkCommandPath("/usr/bin/../.." + outsideProgram));
    // Builds a path that starts in the application folder and ends at the outside program. With
    // app /tmp/a and program /tmp/b/tool, parent is /tmp and the result is /tmp/a/../b/tool.
    const std::string parent = app.path().substr(0, app.path().rfind('/'));
    // Both temp folders must share a parent, or the path built below would not name the outside
    // program and its refusal would prove nothing.
    ASSERT_EQ(outsideProgram.compare(0, parent.size(), parent), 0);
    EXPECT_FALSE(kiv::checkCommandPath(app.path() + "/.." + outsideProgram.substr(parent.size())));
    // A link in the application folder to a program outside.
    ASSERT_EQ(::symlink(outsideProgram.c_str(), app.file("link-out").c_str()), 0);
    EXPECT_FALSE(kiv::checkCommandPath(app.file("link-out")));
    // A link to an allowed program is judged by where it leads.
    ASSERT_EQ(::symlink("/bin/sh", app.file("link-sh").c_str()), 0);
    EXPECT_TRUE(kiv::checkCommandPath(app.file("link-sh")));
    ASSERT_EQ(::symlink(inside.c_str(), outside.file("link-to-app").c_str()), 0);
    EXPECT_TRUE(kiv::checkCommandPath(outside.file("link-to-app")));
    // A dangling link is not resolved through its folder.
    ASSERT_EQ(::symlink("/nonexistent/x", app.file("dangling").c_str()), 0);
    // A missing plain name in an allowed folder passes, as /usr/bin/sw_vers does in the test
    // above. A link whose target is missing must not be taken for that case.
    EXPECT_FALSE(kiv::checkCommandPath(app.file("dangling")));
    // A sibling whose name only begins like the application folder.
    const std::string twin = app.path() + "2";
    // With app /tmp/a this is /tmp/a2, which shares the text but not the folder. It lies beside
    // the temp folder and not in it, so the test removes it by hand at the end.
    ASSERT_EQ(::mkdir(twin.c_str(), 0755), 0);
    const std::string twinProgram = twin + "/tool";
    FILE* file = std::fopen(twinProgram.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_FALSE(kiv::checkCommandPath(twinProgram));
    ::unlink(twinProgram.c_str());
    ::rmdir(twin.c_str());
}

TEST_F(OSCommand, ApplicationPathNotSetIsReportedOnEveryOutsideCheck)
{
    LogCapture capture("information");
    TempDir app;
    const std::string program = writeExecutable(app, "tool", "#!/bin/sh\n");

    // A system folder settles the question without the application path, so no complaint is
    // logged.
    EXPECT_TRUE(kiv::checkCommandPath("/bin/sh"));
    EXPECT_FALSE(capture.channel().contains("Application path not set"));

    EXPECT_FALSE(kiv::checkCommandPath("/Applications/VirtualHere.app/Contents/MacOS/vhusbdosx"));
    EXPECT_FALSE(kiv::checkCommandPath(program));
    const auto lines = capture.channel().lines();
    // One line for each of the two refused checks: the message is repeated and not limited to the
    // first time.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
    {
        EXPECT_EQ(line.text, "Application path not set");
        EXPECT_EQ(line.priority, 2);
    }

    capture.channel().clear();
    kiv::gAppPath = app.path() + "/";
    EXPECT_TRUE(kiv::checkCommandPath(program));
    // The USB product's folders do not exist here, so nothing lies in them.
    EXPECT_FALSE(kiv::checkCommandPath("/Applications/VirtualHere.app/Contents/MacOS/vhusbdosx"));
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST_F(OSCommand, TestFolderIsAllowedOnlyWhileSet)
{
    TempDir tools;
    const std::string program = writeExecutable(tools, "tool", "#!/bin/sh\n");
    // A path that is set but useless makes the extra folder the only thing that changes between
    // the three checks.
    kiv::gAppPath = "/nonexistent-app/";
    EXPECT_FALSE(kiv::checkCommandPath(program));
    kiv::setExtraCommandFolder(tools.path());
    EXPECT_TRUE(kiv::checkCommandPath(program));
    kiv::setExtraCommandFolder("");
    // The same program is refused again at once, so an earlier approval is not remembered.
    EXPECT_FALSE(kiv::checkCommandPath(program));
}

} // namespace
