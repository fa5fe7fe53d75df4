// The shared keep-awake process with the bundle's caffeinate stand-in,
// real child processes included.
#include "CaffeinateConnection.h"
#include "KivOSCmd.h"
#include "OSSession.h"
#include "ServerProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

using kiv::CaffeinateConnection;

namespace {

/// Points the command lookup at a folder holding the stand-in and its state
/// folder at a fresh one; undone at the end of the test.
class CaffeinateFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_standin = m_dir.path() + "/standin";
        ASSERT_TRUE(kiv::test::useStagedKeepAwake(m_dir.path()));
    }

    void TearDown() override
    {
        CaffeinateConnection::stop();
        unsetenv("TESSEL_STANDIN_DIR");
        kiv::setExtraCommandFolder("");
    }

    /// Lines "<pid> <args>" of every start, oldest first.
    std::vector<std::string> starts() const
    {
        std::vector<std::string> lines;
        std::istringstream in(kiv::test::readWholeFile(m_standin + "/caffeinate.log"));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    bool waitStarts(std::size_t count) const
    {
        return tessel_test::waitUntil([&] { return starts().size() >= count; }, std::chrono::seconds(10));
    }

    tessel_test::TempDir m_dir;
    std::string m_standin;
};

} // namespace

TEST_F(CaffeinateFixture, OneProcessSharedUntilTheLastHolderLeaves)
{
    std::unique_ptr<CaffeinateConnection> first(new CaffeinateConnection());
    std::unique_ptr<CaffeinateConnection> second(new CaffeinateConnection());
    first->activate();
    second->activate();
    // Activating twice counts once.
    first->activate();
    EXPECT_EQ(CaffeinateConnection::userCount(), 2);
    const int pid = CaffeinateConnection::processId();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitStarts(1));
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0], std::to_string(pid) + " -ud");
    EXPECT_TRUE(kiv::test::processAlive(pid));

    first.reset();
    EXPECT_EQ(CaffeinateConnection::userCount(), 1);
    EXPECT_TRUE(kiv::test::processAlive(pid));
    // stop with a holder left leaves it running.
    CaffeinateConnection::stop();
    EXPECT_TRUE(kiv::test::processAlive(pid));

    second.reset();
    EXPECT_EQ(CaffeinateConnection::userCount(), 0);
    EXPECT_EQ(CaffeinateConnection::processId(), 0);
    EXPECT_FALSE(kiv::test::processAlive(pid));
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(CaffeinateFixture, HoldersArrivingTogetherShareOneStart)
{
    // The tool starts outside the lock: holders that arrive while the first
    // one starts it wait for that start instead of starting their own.
    constexpr int kHolders = 8;
    std::vector<std::unique_ptr<CaffeinateConnection>> holders;
    for (int i = 0; i < kHolders; ++i)
        holders.emplace_back(new CaffeinateConnection());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (auto& holder : holders)
        threads.emplace_back([&ready, &holder] {
            ++ready;
            while (ready.load() < kHolders)
                std::this_thread::yield();
            holder->activate();
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(CaffeinateConnection::userCount(), kHolders);
    const int pid = CaffeinateConnection::processId();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitStarts(1));
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0], std::to_string(pid) + " -ud");
    holders.clear();
    EXPECT_EQ(CaffeinateConnection::userCount(), 0);
    EXPECT_FALSE(kiv::test::processAlive(pid));
}

TEST_F(CaffeinateFixture, ResetRestartsWithItsOwnArguments)
{
    // Without any tool running, reset starts one.
    CaffeinateConnection::reset();
    const int firstPid = CaffeinateConnection::processId();
    ASSERT_GT(firstPid, 0);
    ASSERT_TRUE(waitStarts(1));
    EXPECT_EQ(starts()[0], std::to_string(firstPid) + " -u -s -d");
    EXPECT_EQ(CaffeinateConnection::userCount(), 0);

    // The first holder replaces the unheld tool: still one process.
    CaffeinateConnection holder;
    holder.activate();
    const int heldPid = CaffeinateConnection::processId();
    ASSERT_GT(heldPid, 0);
    EXPECT_FALSE(kiv::test::processAlive(firstPid));
    ASSERT_TRUE(waitStarts(2));
    EXPECT_EQ(starts()[1], std::to_string(heldPid) + " -ud");

    // With a holder: reset kills the old process and starts a new one.
    CaffeinateConnection::reset();
    const int secondPid = CaffeinateConnection::processId();
    ASSERT_GT(secondPid, 0);
    EXPECT_NE(secondPid, heldPid);
    EXPECT_FALSE(kiv::test::processAlive(heldPid));
    ASSERT_TRUE(waitStarts(3));
    EXPECT_EQ(starts()[2], std::to_string(secondPid) + " -u -s -d");
    EXPECT_EQ(CaffeinateConnection::userCount(), 1);
}

TEST_F(CaffeinateFixture, ToolThatEndedByItselfIsOnlyReaped)
{
    CaffeinateConnection holder;
    holder.activate();
    const int pid = CaffeinateConnection::processId();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return !kiv::test::processAlive(pid); }, std::chrono::seconds(5)));
    CaffeinateConnection::reset();
    EXPECT_GT(CaffeinateConnection::processId(), 0);
    EXPECT_NE(CaffeinateConnection::processId(), pid);
}

TEST_F(CaffeinateFixture, MissingToolLeavesNoHold)
{
    kiv::setExtraCommandFolder(m_dir.path());
    kiv::clearCommandPathCache();
    if (!kiv::getCommandPath(kiv::OSCMD_CAFFEINATE).empty())
        TESSEL_SKIP("a caffeinate program is installed in a system folder");
    CaffeinateConnection connection;
    EXPECT_ANY_THROW(connection.activate());
    EXPECT_FALSE(connection.active());
    EXPECT_EQ(CaffeinateConnection::userCount(), 0);
}

TEST_F(CaffeinateFixture, KilledWithTheServersChildrenAtExit)
{
    // The process shutdown kills every child of the server; the keep-awake
    // process is one of them even while a connection still holds it.
    CaffeinateConnection holder;
    holder.activate();
    const int pid = CaffeinateConnection::processId();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitStarts(1));
    kiv::killProcessGroup(getpid());
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !kiv::test::processAlive(pid); }, std::chrono::seconds(5)));
}
