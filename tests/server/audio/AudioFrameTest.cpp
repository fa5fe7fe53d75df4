// Audio frames: shared by reference between threads, freed once by the last holder.

#include "AudioFrame.h"

#include <Poco/AutoPtr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

// Exercises the reference counting and the contents of audio frames. One test has eight threads
// copy and drop references to a single frame, whose cleanup override adds to this counter; the
// other reads back what error and data frames report.
std::atomic<int> g_cleanups{0};

class CountingFrame : public AudioDataFrame
{
public:
    CountingFrame() : AudioDataFrame(1, 5, new unsigned char[8], 8) {}
    void do_cleanup() override
    {
        ++g_cleanups;
        AudioDataFrame::do_cleanup();
    }
};

} // namespace

TEST(AudioFrame, ManyThreadsHoldingOneFrameFreeItExactlyOnce)
{
    g_cleanups = 0;
    {
        Poco::AutoPtr<AudioFrame> frame(new CountingFrame());
        std::vector<std::thread> threads;
        // Capturing by value gives every thread its own reference, on top of the 2000 short-lived
        // copies it makes.
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([frame] {
                for (int i = 0; i < 2000; ++i)
                {
                    Poco::AutoPtr<AudioFrame> copy = frame;
                    ASSERT_EQ(copy->audioDataSize(), 8);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(g_cleanups.load(), 0);
        // Joined threads have destroyed their captures, so only the local pointer's reference is
        // left; closing this scope drops it and triggers the single cleanup.
        EXPECT_EQ(frame->m_refCount, 1);
    }
    EXPECT_EQ(g_cleanups.load(), 1);
}

TEST(AudioFrame, ErrorFrameHasNoDataAndDataFrameItsBytes)
{
    Poco::AutoPtr<AudioFrame> error(new ErrorAudioFrame());
    EXPECT_EQ(error->audioDataPtr(), nullptr);
    EXPECT_EQ(error->audioDataSize(), 0);
    EXPECT_EQ(error->m_errorFrame, 1);
    EXPECT_FALSE(static_cast<ErrorAudioFrame*>(error.get())->isValid());

    // The array is larger than the length passed on, so the size check below expects 4, not 16.
    unsigned char* bytes = new unsigned char[16]{1, 2, 3, 4};
    Poco::AutoPtr<AudioFrame> data(new AudioDataFrame(7, 1234, bytes, 4));
    EXPECT_EQ(data->audioDataPtr(), bytes);
    EXPECT_EQ(data->audioDataSize(), 4);
    EXPECT_EQ(data->m_captureTick, 1234u);
    EXPECT_EQ(data->m_errorFrame, 0);
    EXPECT_EQ(static_cast<AudioDataFrame*>(data.get())->m_sequenceNumber, 7);
}
