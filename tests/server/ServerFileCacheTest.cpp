// The in-memory file cache of generated files.

#include "ServerFileCache.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

// Gives the non-const pointer that add() is called with. It is valid only while the string lives
// and is not resized; for an empty string it points at the terminator.
unsigned char* bytes(std::string& text)
{
    return reinterpret_cast<unsigned char*>(&text[0]);
}

// Builds the string from the stored size, so zero bytes do not cut it short. The entry must not be
// null.
std::string content(const FileCacheEntry* entry)
{
    return std::string(reinterpret_cast<const char*>(entry->m_data), entry->m_size);
}

} // namespace

// A second add under a taken name returns false and leaves the stored bytes alone. The cache is
// static and these tests never empty it, so they use different names.
TEST(ServerFileCache, FirstContentUnderANameStays)
{
    std::string first = "first content";
    std::string second = "second";
    EXPECT_TRUE(ServerFileCache::add("cache-test/a", bytes(first), static_cast<unsigned>(first.size())));
    EXPECT_FALSE(ServerFileCache::add("cache-test/a", bytes(second), static_cast<unsigned>(second.size())));
    const FileCacheEntry* entry = ServerFileCache::get("cache-test/a");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(content(entry), "first content");
    // A private copy: changing the source changes nothing.
    first[0] = 'X';
    EXPECT_EQ(content(ServerFileCache::get("cache-test/a")), "first content");
    EXPECT_TRUE(ServerFileCache::has("cache-test/a"));
}

// The misses differ from the stored name by the case of one letter, a missing last letter and a
// trailing blank.
TEST(ServerFileCache, NamesCompareExactly)
{
    std::string data = "x";
    ASSERT_TRUE(ServerFileCache::add("cache-test/Case.png", bytes(data), 1));
    EXPECT_EQ(ServerFileCache::get("cache-test/case.png"), nullptr);
    EXPECT_FALSE(ServerFileCache::has("cache-test/Case.pn"));
    EXPECT_FALSE(ServerFileCache::has("cache-test/Case.png "));
}

TEST(ServerFileCache, EmptyFileAndEmptyName)
{
    std::string nothing;
    // Null data with size 0 is accepted and gives a real entry, so an empty file can be told from
    // a missing one.
    ASSERT_TRUE(ServerFileCache::add("cache-test/empty", nullptr, 0));
    const FileCacheEntry* entry = ServerFileCache::get("cache-test/empty");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_size, 0u);
    // Comes before the add, to show that the empty name is an ordinary key: absent first, then
    // found.
    EXPECT_FALSE(ServerFileCache::has(""));
    EXPECT_TRUE(ServerFileCache::add("", bytes(nothing), 0));
    EXPECT_TRUE(ServerFileCache::has(""));
}

TEST(ServerFileCache, ManyShapesStayWhileReadersLookThemUp)
{
    tessel_test::LogCapture capture("debug");
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!done.load())
        {
            const FileCacheEntry* entry = ServerFileCache::get("cache-test/shape-0");
            // Null is allowed, since the reader may look before the first add. Only wrong bytes
            // count as a miss.
            if (entry != nullptr && content(entry) != "shape 0")
                misses.fetch_add(1);
        }
    });
    for (int i = 0; i < 500; ++i)
    {
        std::string data = "shape " + std::to_string(i);
        ASSERT_TRUE(ServerFileCache::add("cache-test/shape-" + std::to_string(i), bytes(data),
                                         static_cast<unsigned>(data.size())));
    }
    // Must come before the join, as the reader loops until it sees the flag.
    done.store(true);
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    for (int i = 0; i < 500; ++i)
    {
        const FileCacheEntry* entry = ServerFileCache::get("cache-test/shape-" + std::to_string(i));
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(content(entry), "shape " + std::to_string(i));
    }
    ServerFileCache::dump();
    // The text "shape 499" has 9 characters, hence size 9.
    EXPECT_TRUE(capture.channel().contains("File cached cache-test/shape-499, size 9"));
}
