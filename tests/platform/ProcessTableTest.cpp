// The process table's user, group and argument area over /proc, and the
// stand-in launchd facts.

#include "LaunchDaemons.h"
#include "LinuxProcessTable.h"
#include "StandinLaunchDaemons.h"
#include "StandinRunningApplications.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kiv;

TEST(LinuxProcessTable, StatusGivesParentAndEffectiveIds)
{
    struct Row
    {
        std::string status;
        bool ok;
        int parent;
        int uid;
        int gid;
    };
    // The first row has real uid 1000 and effective uid 0 and expects 0, so the second column
    // counts. The second row ends without a newline. The last two lack the Gid or the PPid line
    // and must fail; their numbers are not compared.
    const Row rows[] = {
        {"Name:\tx\nPPid:\t7\nUid:\t1000\t0\t0\t0\nGid:\t100\t20\t20\t20\n", true, 7, 0, 20},
        {"PPid:\t1\nUid:\t5\t5\t5\t5\nGid:\t6\t6\t6\t6", true, 1, 5, 6},
        {"PPid:\t1\nUid:\t5\t5\t5\t5\n", false, 0, -1, -1},
        {"Uid:\t5\t5\t5\t5\nGid:\t6\t6\t6\t6\n", false, 0, -1, -1},
    };
    for (const Row& row : rows)
    {
        ProcessEntry entry;
        EXPECT_EQ(LinuxProcessTable::infoFromStatus(row.status, entry), row.ok) << row.status;
        if (!row.ok)
            continue;
        EXPECT_EQ(entry.parentPid, row.parent);
        EXPECT_EQ(entry.uid, row.uid);
        EXPECT_EQ(entry.gid, row.gid);
    }
}

TEST(LinuxProcessTable, SnapshotAndArgumentAreaOfAChild)
{
    const pid_t child = fork();
    if (child == 0)
    {
        // sleep adds its operands up, so the child lives for 31 seconds, well beyond the
        // five-second wait below.
        execl("/bin/sleep", "sleep", "30", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    LinuxProcessTable table;
    std::string area;
    // Until its exec the child still shows the test program's own arguments, so the area is polled
    // until it begins with the new name.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            area = table.argumentArea(child);
            // The explicit length 6 keeps the terminating zero, at which a plain literal would be
            // cut off.
            return area.compare(0, 6, std::string("sleep\0", 6)) == 0;
        },
        std::chrono::milliseconds(5000)));
    // The literal is split because "\0" directly followed by "30" would be read as a single octal
    // escape. The length is 6 + 3 + 2 = 11 bytes.
    EXPECT_EQ(area, std::string("sleep\0"
                                "30\0"
                                "1\0",
                                11));

    std::vector<ProcessEntry> entries;
    ASSERT_EQ(table.snapshot(entries), 0);
    bool found = false;
    for (const ProcessEntry& entry : entries)
    {
        if (entry.pid != child)
            continue;
        found = true;
        EXPECT_EQ(entry.parentPid, static_cast<int>(getpid()));
        EXPECT_EQ(entry.uid, static_cast<int>(geteuid()));
        EXPECT_EQ(entry.gid, static_cast<int>(getegid()));
        EXPECT_EQ(entry.executablePath, table.executablePath(child)) << table.executablePath(child);
        char resolved[4096];
        // /bin/sleep may be reached through symbolic links, while the table reports the resolved
        // file.
        ASSERT_NE(realpath("/bin/sleep", resolved), nullptr);
        EXPECT_EQ(entry.executablePath, resolved);
    }
    EXPECT_TRUE(found);
    kill(child, SIGKILL);
    // A killed child stays in /proc as a zombie until it is waited for, so the checks below need
    // this first.
    waitpid(child, nullptr, 0);
    // An ended process has no information and no argument area.
    ProcessEntry gone;
    EXPECT_FALSE(table.processInfo(child, gone));
    EXPECT_EQ(table.argumentArea(child), "");
}

TEST(StandinLaunchDaemons, FolderAndLaunchdPidFollowTheirSettings)
{
    tessel_test::TempDir standin;
    setenv("TESSEL_STANDIN_DIR", standin.path().c_str(), 1);
    unsetenv("TESSEL_LAUNCH_DAEMONS_DIR");
    const std::unique_ptr<LaunchDaemons> daemons = LaunchDaemons::create("/b/Contents/Resources/");
    // The trailing slash of the given folder is dropped.
    EXPECT_EQ(daemons->folder(), "/b/Contents/Resources");
    EXPECT_EQ(daemons->launchdPid(), 1);
    std::ofstream(standin.file("launchd-pid")) << "4242\n";
    EXPECT_EQ(daemons->launchdPid(), 4242);
    std::ofstream(standin.file("launchd-pid"), std::ios::trunc) << "abc\n";
    // Text that is not a number counts like a missing file and gives the default pid 1.
    EXPECT_EQ(daemons->launchdPid(), 1);
    setenv("TESSEL_LAUNCH_DAEMONS_DIR", "/etc/daemons", 1);
    EXPECT_EQ(daemons->folder(), "/etc/daemons");
    unsetenv("TESSEL_LAUNCH_DAEMONS_DIR");
    unsetenv("TESSEL_STANDIN_DIR");
}

TEST(StandinRunningApplications, ListAndActivation)
{
    tessel_test::TempDir standin;
    setenv("TESSEL_STANDIN_DIR", standin.path().c_str(), 1);
    StandinRunningApplications apps;
    EXPECT_TRUE(apps.applications().empty());
    // The first column is the identifier, with "-" for none, the second the pid and the last the
    // flags, which may be empty.
    std::ofstream(standin.file("running-apps")) << "a.b\t10\t/A.app\t/A.app/a\thidden,active\n"
                                                << "-\t11\t-\t-\trefuse\n"
                                                << "c.d\t12\t-\t-\t\n";
    const auto list = apps.applications();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].bundleIdentifier.value_or(""), "a.b");
    EXPECT_TRUE(list[0].hidden);
    EXPECT_TRUE(list[0].active);
    EXPECT_FALSE(list[1].bundleIdentifier.has_value());
    EXPECT_EQ(list[2].processIdentifier, 12);
    // Pid 11 is listed but marked refuse, 99 is not listed, and 12 can be activated, which takes
    // the active state away from a.b.
    EXPECT_FALSE(apps.activate(11));
    EXPECT_FALSE(apps.activate(99));
    EXPECT_TRUE(apps.activate(12));
    const auto after = apps.applications();
    EXPECT_FALSE(after[0].active);
    EXPECT_TRUE(after[2].active);
    unsetenv("TESSEL_STANDIN_DIR");
}
