// The native pipeline's pieces without a display: the latest-frame slot and
// the colour-conversion thread fed by hand.

#include "EncodeVideoFrameEvent.h"
#include "NativeVideoScraper.h"
#include "NativeVideoSourceColorConv.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kiv;

namespace {

/// A scraper without threads: the test is the producer.
class SlotOnlyScraper : public NativeVideoScraper
{
public:
    // The three null arguments stand in for the objects a real pipeline passes; the tests only use
    // the slot, start and shutdown.
    SlotOnlyScraper() : NativeVideoScraper(nullptr, nullptr, nullptr) { scraperSetId("test scraper"); }
    bool doConfigure(VideoQualitySpec*) override { return true; }
    void doStart() override {}
    void doShutdown() override {}
    VideoFrame* scrapeNextVideoFrameInternal() override { return nullptr; }
    bool scraperIsRunning() override { return false; }
    // Counts calls instead of starting a thread, so a test can check that start() got as far as
    // this hook.
    void scraperStartThread() override { ++starts; }
    void scraperSetIsShuttingDown() override {}
    void scraperStopThread() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

// The sequence number is the only thing that tells these frames apart. A frame goes to addFrame
// for good; the test releases only what getNextVideoFrame hands back.
VideoFrame* frameNumbered(int sequence)
{
    return new VideoFrame(16, 16, sequence);
}

} // namespace

TEST(NativeLatestFrameSlot, TheNewerOfTwoFramesIsTakenAndTheOlderDropped)
{
    SlotOnlyScraper scraper;
    scraper.addFrame(frameNumbered(5));
    // Nothing takes frame 5 in between, so this call finds the slot full and has to replace it.
    scraper.addFrame(frameNumbered(6));
    VideoFrame* taken = scraper.getNextVideoFrame();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->m_sequence, 6U);
    taken->release();
}

TEST(NativeLatestFrameSlot, AWaitingConsumerWakesForAFrameAndForAShutdown)
{
    SlotOnlyScraper scraper;
    VideoFrame* taken = nullptr;
    // The consumer may reach the slot before or after addFrame; either order must yield frame 7.
    // The join makes reading taken safe.
    std::thread consumer([&]() { taken = scraper.getNextVideoFrame(); });
    scraper.addFrame(frameNumbered(7));
    consumer.join();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->m_sequence, 7U);
    taken->release();

    // A non-null start value, so that the null checked below can only have come from
    // getNextVideoFrame.
    VideoFrame* sentinel = frameNumbered(1);
    taken = sentinel;
    std::thread waiting([&]() { taken = scraper.getNextVideoFrame(); });
    scraper.shutdown();
    waiting.join();
    EXPECT_EQ(taken, nullptr);
    sentinel->release();
    EXPECT_EQ(scraper.stops, 1);
}

TEST(NativeLatestFrameSlot, ARestartAfterShutdownDeliversFramesAgain)
{
    SlotOnlyScraper scraper;
    scraper.shutdown();
    // Frames arriving while shut down are dropped.
    scraper.addFrame(frameNumbered(3));
    // Has to return at once: no other thread is there to wake this one if it waited.
    EXPECT_EQ(scraper.getNextVideoFrame(), nullptr);
    ASSERT_TRUE(scraper.start());
    EXPECT_EQ(scraper.starts, 1);
    scraper.addFrame(frameNumbered(4));
    VideoFrame* taken = scraper.getNextVideoFrame();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->m_sequence, 4U);
    taken->release();
}
