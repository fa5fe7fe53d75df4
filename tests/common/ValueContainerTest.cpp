/*
 * Checks a fixed-capacity ring of numbers: addValue drops the oldest value once the ring is full,
 * getValue counts back from the newest at index 0, and averages are formed in double. Each test
 * builds its own rings, so no state passes between tests. Calls expected to fail go through
 * expectRingError, which compares the whole exception text, so a changed wording fails a test.
 */
#include "ValueContainer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kiv;

namespace {

// Another exception type is not caught here and fails the test through GoogleTest.
void expectRingError(const std::function<void()>& call, const std::string& text)
{
    try
    {
        call();
        ADD_FAILURE() << "no exception, expected '" << text << "'";
    }
    catch (const ValueContainerException& e)
    {
        EXPECT_STREQ(e.what(), text.c_str());
    }
}

} // namespace

TEST(ValueContainer, NewestFirstAndWrapAround)
{
    ValueContainer<int> ring(3);
    for (int v : {10, 20, 30, 40})
        ring.addValue(v);
    // 40 has replaced 10, and index 3 wraps to 3 % 3 = 0, the newest again.
    EXPECT_EQ(ring.getValue(0), 40);
    EXPECT_EQ(ring.getValue(1), 30);
    EXPECT_EQ(ring.getValue(2), 20);
    EXPECT_EQ(ring.getValue(3), 40);
    EXPECT_EQ(ring.getValue(4), 30);
    EXPECT_EQ(ring.getCount(), 3);
    EXPECT_EQ(ring.getCapacity(), 3);
}

TEST(ValueContainer, IndicesWrapOverStoredValuesOnly)
{
    ValueContainer<long> ring(5);
    ring.addValue(7);
    EXPECT_EQ(ring.getCount(), 1);
    EXPECT_EQ(ring.getValue(0), 7);
    // The wrap uses the count, not the capacity: 4 % 1 = 0.
    EXPECT_EQ(ring.getValue(4), 7);

    ring.addValue(8);
    EXPECT_EQ(ring.getValue(0), 8);
    EXPECT_EQ(ring.getValue(1), 7);
    EXPECT_EQ(ring.getValue(2), 8);
}

TEST(ValueContainer, LongRunKeepsTheLastValues)
{
    ValueContainer<long long> ring(4);
    // Products reach 10^12, so an element cut to 32 bits would show.
    for (long long v = 1; v <= 1000; ++v)
        ring.addValue(v * 1000000000LL);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ring.getValue(i), (1000 - i) * 1000000000LL) << i;
}

TEST(ValueContainer, StoreAtOverwritesEntry)
{
    ValueContainer<long> ring(3);
    ring.addValue(1);
    ring.addValue(2);
    ring.addValue(3);
    // Index 1 is the 2; the later add drops the 1 and moves 99 to index 2.
    ring.storeAt(99, 1);
    EXPECT_EQ(ring.getValue(0), 3);
    EXPECT_EQ(ring.getValue(1), 99);
    EXPECT_EQ(ring.getValue(2), 1);
    ring.addValue(4);
    EXPECT_EQ(ring.getValue(1), 3);
    EXPECT_EQ(ring.getValue(2), 99);
}

TEST(ValueContainer, EmptyRingErrors)
{
    ValueContainer<double> ring(3);
    expectRingError([&] { ring.getValue(2); }, "Not enough entries present to retrieve value @ 2");
    expectRingError([&] { ring.storeAt(1.0, 0); }, "Not enough entries present to store value @ 0");
    expectRingError([&] { ring.getAvgDbl(1, false); }, "Not enough entries present");
    expectRingError([&] { ring.getAvgDbl(0, false); }, "Not enough entries present");
}

TEST(ValueContainer, Averages)
{
    ValueContainer<double> ring(4);
    for (double v : {3.0, -1.0, 5.0}) // newest first: 5, -1, 3
        ring.addValue(v);
    // The flag leaves negatives out of both sum and divisor: 5, -1 gives 5 / 1, without it 4 / 2.
    // A count of -1 or above 3 takes all three values.
    EXPECT_DOUBLE_EQ(ring.getAvgDbl(2, true), 5.0);
    EXPECT_DOUBLE_EQ(ring.getAvgDbl(2, false), 2.0);
    EXPECT_DOUBLE_EQ(ring.getAvgDbl(-1, false), 7.0 / 3.0);
    EXPECT_DOUBLE_EQ(ring.getAvgDbl(100, false), 7.0 / 3.0);
    EXPECT_DOUBLE_EQ(ring.getAvgDbl(3, true), 4.0);
    // Zero entries reuse the text about positive values even with the flag off.
    expectRingError([&] { ring.getAvgDbl(0, false); }, "Not enough positive values in interval");

    ValueContainer<double> negatives(2);
    negatives.addValue(-1.0);
    negatives.addValue(-2.0);
    expectRingError([&] { negatives.getAvgDbl(-1, true); }, "Not enough positive values in interval");
    // Zero counts as a positive value.
    negatives.addValue(0.0);
    EXPECT_DOUBLE_EQ(negatives.getAvgDbl(-1, true), 0.0);
}

TEST(ValueContainer, IntRingSumsInIntegersDividesInDouble)
{
    ValueContainer<int> ring(3);
    ring.addValue(2);
    ring.addValue(1);
    // 3 / 2 in integers would give 1.
    EXPECT_DOUBLE_EQ(ring.getAvgDbl(-1, false), 1.5);
}

TEST(ValueContainer, NamedRings)
{
    ValueContainerInt ints(3);
    ints.addValue(-4);
    EXPECT_EQ(ints.getValue(0), -4);

    ValueContainerTick ticks(64);
    ticks.addValue(5000000000LL);
    ticks.addValue(5000000016LL);
    EXPECT_EQ(ticks.getValue(1), 5000000000LL);
    EXPECT_DOUBLE_EQ(ticks.getAvgDbl(-1, true), 5000000008.0);
}

TEST(ValueContainer, CopyIsIndependent)
{
    ValueContainer<int> ring(2);
    ring.addValue(1);
    ValueContainer<int> copy(ring);
    copy.addValue(2);
    EXPECT_EQ(ring.getValue(0), 1);
    EXPECT_EQ(ring.getCount(), 1);
    EXPECT_EQ(copy.getValue(0), 2);

    ValueContainer<int> assigned(5);
    assigned = copy;
    // Assignment replaces the capacity too, 5 by 2.
    EXPECT_EQ(assigned.getCapacity(), 2);
    EXPECT_EQ(assigned.getValue(1), 1);
}

TEST(ValueContainer, RefusesWhatWouldLeaveTheArray)
{
    expectRingError([] { ValueContainer<int> ring(0); }, "Illegal capacity 0");
    expectRingError([] { ValueContainer<int> ring(-3); }, "Illegal capacity -3");
    // The ring is filled first, so the index error cannot be mistaken for the one about missing
    // entries.
    ValueContainer<int> ring(3);
    ring.addValue(1);
    expectRingError([&] { ring.getValue(-1); }, "Illegal index @ -1");
    expectRingError([&] { ring.storeAt(5, -2); }, "Illegal index @ -2");
}
