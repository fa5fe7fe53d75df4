/*
 * Exercises a list of files that is marked and swept: setTestFlag() marks the entries, setState()
 * gives chosen ones a new state, and removeStale() drops those still marked and returns how many
 * went. The mark is part of the state value, so the order of these calls decides what survives.
 * Lookups need path and size to agree and stop at the first match.
 */
#include "FileInfoList.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kiv;

namespace {

std::vector<std::string> paths(const FileInfoList& list)
{
    std::vector<std::string> result;
    for (const FileInfoEntry& entry : list)
        result.push_back(entry.fullPath);
    return result;
}

} // namespace

TEST(FileInfoList, EntryFields)
{
    const FileInfoEntry entry("/Users/a/Downloads/report.pdf", 1234, 2);
    EXPECT_EQ(entry.fullPath, "/Users/a/Downloads/report.pdf");
    EXPECT_EQ(entry.fileName, "report.pdf");
    EXPECT_EQ(entry.size, 1234u);
    EXPECT_EQ(entry.state, 2);
    EXPECT_EQ(entry.key, "");

    EXPECT_EQ(FileInfoEntry("/Users/a/Downloads/", 0, 0).fileName, "");
    EXPECT_EQ(FileInfoEntry("plain.txt", 0, 0).fileName, "plain.txt");
    // 5 GiB is 5368709120, more than 32 bits hold; the ULL suffix keeps the multiplication itself
    // from overflowing int.
    const unsigned long big = 5ULL * 1024 * 1024 * 1024;
    EXPECT_EQ(FileInfoEntry("/big.iso", big, 0).size, big);
}

TEST(FileInfoList, MarkAndSweep)
{
    FileInfoList list;
    list.push_back(FileInfoEntry("/d/a", 1, 1));
    list.push_back(FileInfoEntry("/d/b", 2, 2));
    list.push_back(FileInfoEntry("/d/c", 3, 4));
    EXPECT_EQ(list.setTestFlag(), 3u);
    // The mark is bit 0x80 on top of the old state: 1 becomes 0x81 and 4 becomes 0x84.
    EXPECT_EQ(list.getState("/d/a", 1), 0x81);
    EXPECT_EQ(list.getState("/d/c", 3), 0x84);
    // The new state 12 (0x0c) replaces 0x82 as a whole and so drops the mark; only this entry
    // outlives the sweep.
    EXPECT_TRUE(list.setState("/d/b", 2, 12));
    EXPECT_EQ(list.removeStale(), 2u);
    EXPECT_EQ(paths(list), std::vector<std::string>{"/d/b"});
    EXPECT_EQ(list.getState("/d/b", 2), 12);
}

TEST(FileInfoList, SweepRemovesAdjacentMarkedEntries)
{
    FileInfoList list;
    list.push_back(FileInfoEntry("/d/a", 1, 0));
    list.push_back(FileInfoEntry("/d/b", 2, 0));
    list.push_back(FileInfoEntry("/d/c", 3, 0));
    list.push_back(FileInfoEntry("/d/e", 4, 0));
    list.setTestFlag();
    // /d/a and /d/b stay marked side by side: a sweep that steps on after erasing one would skip
    // its neighbour.
    list.setState("/d/c", 3, 1);
    EXPECT_EQ(list.removeStale(), 3u);
    EXPECT_EQ(paths(list), std::vector<std::string>{"/d/c"});

    EXPECT_EQ(FileInfoList().setTestFlag(), 0u);
    EXPECT_EQ(FileInfoList().removeStale(), 0u);
}

TEST(FileInfoList, PathAndSizeIdentifyAnEntry)
{
    FileInfoList list;
    list.push_back(FileInfoEntry("/d/report.pdf", 100, 1));
    EXPECT_TRUE(list.contains("/d/report.pdf", 100));
    EXPECT_FALSE(list.contains("/d/report.pdf", 101));
    // 0 is also the answer for no match, so only contains() tells a missing entry from one whose
    // state is 0.
    EXPECT_EQ(list.getState("/d/report.pdf", 101), 0);
    EXPECT_FALSE(list.contains("/d/Report.pdf", 100));
    EXPECT_FALSE(list.setState("/d/report.pdf", 101, 2));
    EXPECT_FALSE(list.remove("/d/report.pdf", 101));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.remove("/d/report.pdf", 100));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.remove("/d/report.pdf", 100));
}

TEST(FileInfoList, OperationsActOnTheFirstMatch)
{
    FileInfoList list;
    list.push_back(FileInfoEntry("/d/x", 5, 1));
    list.push_back(FileInfoEntry("/d/x", 5, 2));
    EXPECT_EQ(list.getState("/d/x", 5), 1);
    EXPECT_TRUE(list.setState("/d/x", 5, 7));
    EXPECT_EQ(list.front().state, 7);
    EXPECT_EQ(list.back().state, 2);
    EXPECT_TRUE(list.remove("/d/x", 5));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().state, 2);
}

TEST(FileInfoList, SetStateKeepsTheGivenMark)
{
    FileInfoList list;
    list.push_back(FileInfoEntry("/d/a", 1, 0));
    list.push_back(FileInfoEntry("/d/b", 2, 0));
    list.setTestFlag();
    // 0x81 is stored with its mark, so /d/a is still swept, while 0x01 clears the mark of /d/b.
    EXPECT_TRUE(list.setState("/d/a", 1, 0x81));
    EXPECT_TRUE(list.setState("/d/b", 2, 0x01));
    EXPECT_EQ(list.getState("/d/a", 1), 0x81);
    EXPECT_EQ(list.removeStale(), 1u);
    EXPECT_EQ(paths(list), std::vector<std::string>{"/d/b"});
}
