// Interval statistics: bytes counted per medium, intervals closed into rings,
// the bandwidth lines and their thresholds, and the elapsed-time text.

#include "ServerTestSupport.h"

#include "KivConversions.h"
#include "KivServerGlobals.h"
#include "QoSIntervalStats.h"
#include "Server.h"
#include "ServerIntervalType.h"

#include <gtest/gtest.h>

#include <climits>

using namespace kiv;

namespace {

/// Sets the server's client count for the life of the object.
class ClientCount
{
public:
    // The member initialiser saves the current count before the body overwrites it. In the reverse
    // order the destructor would put back the test's own value.
    explicit ClientCount(uint64_t count) : m_old(Server::m_clientListSize.load())
    {
        Server::m_clientListSize.store(count);
    }
    // Runs also when an assertion or an exception leaves the scope early, so the next test starts
    // from the count this one found.
    ~ClientCount() { Server::m_clientListSize.store(m_old); }

private:
    // The count found at construction, which the destructor writes back.
    uint64_t m_old;
};

/// Closes intervals of the given video and audio bytes, oldest first.
void fill(QoSIntervalStats& stats, const std::vector<int>& videoBytes, const std::vector<int>& audioBytes)
{
    // The video list sets the number of intervals. Audio entries beyond its length are not used,
    // and a shorter audio list is filled up with -1.
    for (std::size_t i = 0; i < videoBytes.size(); ++i)
    {
        // A value of -1 reports nothing for that medium.
        stats.reportSendIntervalBytes(videoBytes[i], i < audioBytes.size() ? audioBytes[i] : -1);
        // Each report is closed at once, so every list entry becomes an interval of its own and
        // the last one ends up at ring index 0.
        stats.storePreviousValues();
    }
}

} // namespace

// Follows 100 video and 30 audio bytes through the counters: 800 + 240 = 1040 bits are current,
// move to index 0 of the rings on closing, and stay counted as 130 bytes.
TEST(QoSIntervalStats, BytesCountPerMediumAndIntervalsClose)
{
    QoSIntervalStats stats(4, 12);
    // Two times -1 must leave both the byte and the bit counters at zero, not lower them.
    stats.reportSendIntervalBytes(-1, -1);
    EXPECT_EQ(stats.totalBytes(), 0);
    EXPECT_EQ(stats.currentTotalBits(), 0);
    stats.reportSendIntervalBytes(100, -1);
    EXPECT_EQ(stats.currentTotalBits(), 800);
    EXPECT_EQ(stats.currentVideoBits(), 800);
    EXPECT_EQ(stats.currentAudioBits(), 0);
    EXPECT_EQ(stats.totalBytes(), 100);
    EXPECT_EQ(stats.videoBytes(), 100);
    EXPECT_EQ(stats.audioBytes(), 0);
    stats.reportSendIntervalBytes(-1, 30);
    EXPECT_EQ(stats.currentTotalBits(), 1040);
    EXPECT_EQ(stats.currentAudioBits(), 240);

    // Moves the clock after construction. A start interval still kept from construction would now
    // be one behind and fail the comparison below.
    incrGlobalIntervalCount();
    stats.storePreviousValues();
    EXPECT_EQ(stats.startInterval(), getGlobalIntervalCount());
    // Closing an interval resets the running bits, while the byte counters carry on.
    EXPECT_EQ(stats.currentTotalBits(), 0);
    EXPECT_EQ(stats.totalRing().getValue(0), 1040);
    EXPECT_EQ(stats.videoRing().getValue(0), 800);
    EXPECT_EQ(stats.audioRing().getValue(0), 240);
    EXPECT_EQ(stats.totalBytes(), 130) << "bytes since construction are kept";

    // An interval without reports pushes zeros; the rings keep 4, 4 and 12.
    for (int i = 0; i < 20; ++i)
        stats.storePreviousValues();
    // With this call 21 intervals have been closed, more than either size, so the counts show the
    // limits given to the constructor: 4 for total and video, 12 for audio.
    EXPECT_EQ(stats.totalRing().getCount(), 4);
    EXPECT_EQ(stats.videoRing().getCount(), 4);
    EXPECT_EQ(stats.audioRing().getCount(), 12);
    // Index 0 is the newest interval, here one of the empty ones. The 1040 from before has long
    // been pushed out of the 4 places.
    EXPECT_EQ(stats.totalRing().getValue(0), 0);

    // More than 2^31 bits in one interval do not wrap.
    QoSIntervalStats busy(4, 12);
    // Three times INT_MAX bytes is 51539607528 bits, which needs 64 bits in the running counter.
    for (int i = 0; i < 3; ++i)
        busy.reportSendIntervalBytes(INT_MAX, -1);
    // The leading 3LL makes the whole product 64 bits wide. With a plain 3 the expected value
    // itself would overflow an int.
    EXPECT_EQ(busy.currentTotalBits(), 3LL * 8 * INT_MAX);
    busy.storePreviousValues();
    // The ring has to keep the same width as the running counter.
    EXPECT_EQ(busy.totalRing().getValue(0), 3LL * 8 * INT_MAX);
}

// Closing an interval without any earlier report must still add one entry with defined values.
TEST(QoSIntervalStats, RightAfterConstructionAnIntervalPushesZeros)
{
    QoSIntervalStats stats(4, 12);
    stats.storePreviousValues();
    EXPECT_EQ(stats.totalRing().getCount(), 1);
    EXPECT_EQ(stats.totalRing().getValue(0), 0);
    EXPECT_EQ(stats.videoRing().getValue(0), 0);
    EXPECT_EQ(stats.audioRing().getValue(0), 0);
}

TEST(QoSIntervalStats, BandwidthLinesAndTheirThresholds)
{
    server_test::configuration();
    struct Case
    {
        const char* name;
        // Stored in Server::m_clientListSize for the case. With 0 no line is written, even for
        // 5000 bytes in each interval.
        uint64_t clients;
        std::vector<int> video; ///< bytes per interval, 4 intervals
        std::vector<int> audio; ///< bytes per interval (12 kept)
        // Whether the total line is expected. 51 bytes are 408 bits, or 102 on average over 4
        // intervals, and give no line; 52 bytes average 104 and give one.
        bool total;
        // Whether the separate video and audio lines are expected; they come as a pair. Both audio
        // cases have the same video, so the audio average alone decides: 153 * 8 / 12 = 102, but
        // 154 * 8 / 12 = 102.67.
        bool split;
    };
    // Bits are whole bytes times 8: over 4 intervals the total average is 2 x
    // the byte sum, over 12 the audio average is 2/3 of it.
    const Case cases[] = {
        {"nothing sent", 1, {}, {}, false, false},
        {"average 102 bits", 1, {51, 0, 0, 0}, {}, false, false},
        {"average 104 bits", 1, {52, 0, 0, 0}, {}, true, false},
        {"no client", 0, {5000, 5000, 5000, 5000}, {}, false, false},
        {"audio 102.0 (+0.49 is 102)", 1, {5000, 0, 0, 0}, {153, 0, 0, 0}, true, false},
        {"audio 102.67 (+0.49 is 103)", 1, {5000, 0, 0, 0}, {154, 0, 0, 0}, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClientCount clients(c.clients);
        QoSIntervalStats stats(4, 12);
        stats.setID("Client_3: Stats");
        // The audio ring keeps 12: close 8 empty intervals first so it holds them all.
        if (!c.video.empty())
            for (int i = 0; i < 8; ++i)
                stats.storePreviousValues();
        fill(stats, c.video, c.audio);
        // Starts after the intervals are filled, so the text searched below comes from
        // logBandwidth.
        tessel_test::LogCapture capture("debug");
        stats.logBandwidth();
        std::string log;
        for (const std::string& line : capture.channel().texts())
            log += line + "\n";
        if (c.total)
        {
            // Rebuilds the expected average and maximum from the table instead of reading them
            // from the rings.
            long long sum = 0, largest = 0;
            for (int bytes : c.video)
                largest = std::max<long long>(largest, 8LL * bytes);
            for (std::size_t i = 0; i < c.video.size(); ++i)
            {
                // The total of an interval joins both media, with missing audio as 0. In the last
                // case the first interval holds 5154 bytes, thus 41232 bits, and the average is
                // 41232 / 4 = 10308.
                const long long bits = 8LL * (c.video[i] + (i < c.audio.size() ? c.audio[i] : 0));
                sum += bits;
                largest = std::max(largest, bits);
            }
            const std::string line = "Client_3: Stats: Bandwidth: avg " +
                                     bitrateToString(static_cast<long long>(sum / 4.0 + 0.49), false) + ", max " +
                                     bitrateToString(largest, false) + ", total bytes send " +
                                     BYTETOSTD(static_cast<unsigned long long>(stats.totalBytes()));
            EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
        }
        else
        {
            // The word is part of all three lines, so this also rules out the video and audio
            // ones.
            EXPECT_EQ(log.find("Bandwidth"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("Bandwidth (video): avg ") != std::string::npos, c.split) << log;
        EXPECT_EQ(log.find("Bandwidth (audio): avg ") != std::string::npos, c.split) << log;
        if (c.split)
        {
            // 102.67 + 0.49 is cut to 103. The maximum is the one interval with audio, 8 * 154 =
            // 1232 bits.
            const std::string audio = "Client_3: Stats: Bandwidth (audio): avg " + bitrateToString(103, false) +
                                      ", max " + bitrateToString(8 * 154, false) + ", total bytes send " +
                                      BYTETOSTD(154);
            EXPECT_NE(log.find(audio), std::string::npos) << audio << "\nin:\n" << log;
        }
    }
}

TEST(ServerIntervalType, ElapsedTimeText)
{
    // Far enough into the count for every start below to lie in the past.
    while (getGlobalIntervalCount() < 400000)
        incrGlobalIntervalCount();
    // One interval counts as one second. The hours appear from 3600 on and are not limited to two
    // digits, as 360000 shows.
    const struct
    {
        uint64_t elapsed;
        const char* text;
    } cases[] = {{0, "00:00"},       {5, "00:05"},        {59, "00:59"},       {61, "01:01"},
                 {599, "09:59"},     {600, "10:00"},      {3599, "59:59"},     {3600, "01:00:00"},
                 {3601, "01:00:01"}, {35999, "09:59:59"}, {36000, "10:00:00"}, {360000, "100:00:00"}};
    for (const auto& c : cases)
    {
        // The subtraction is unsigned and would wrap if the clock were behind c.elapsed. The loop
        // above prevents this, as 400000 is beyond the largest row, 360000.
        const ServerIntervalType start(getGlobalIntervalCount() - c.elapsed);
        EXPECT_EQ(start.toString(), c.text) << c.elapsed;
        EXPECT_EQ(start.elapsed(), static_cast<int64_t>(c.elapsed));
    }
    // A start ahead of the clock reads as no time at all.
    const ServerIntervalType ahead(getGlobalIntervalCount() + 10);
    EXPECT_EQ(ahead.toString(), "00:00");
    EXPECT_EQ(ahead.elapsed(), 0);
    // A default start does not stand for count 0: with the clock at 400000 or more that would read
    // at least 111:06:40.
    EXPECT_EQ(ServerIntervalType().toString(), "00:00");
}
