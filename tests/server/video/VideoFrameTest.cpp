// Video frames: flags from the sequence number, text forms, picture layouts
// and reference counting.

#include "VideoFrame.h"

#include "TestSupport.h"

#include <Poco/AutoPtr.h>
#include <gtest/gtest.h>

using kiv::VideoFrame;

// Builds frames directly and reads their fields back. The sequence number given to the constructor
// decides the flags: 1 gives flags 3, while 2 gives 0. Picture memory comes later, from
// allocateImageDataBuffer or from initPacket, which also sets planes and strides; setupPlanes lays
// planes over a buffer that is already there. Frames are reference counted, so the tests hold them
// in AutoPtr, which takes over the reference a new frame starts with.
TEST(VideoFrameTest, TheFirstFrameOfARunIsAnIdAndStartFrame)
{
    Poco::AutoPtr<VideoFrame> first(new VideoFrame(1920, 1080, 1));
    Poco::AutoPtr<VideoFrame> second(new VideoFrame(1920, 1080, 2));
    EXPECT_EQ(3, first->m_flags);
    EXPECT_TRUE(first->isStartFrame());
    EXPECT_EQ(0, second->m_flags);
    EXPECT_FALSE(second->isStartFrame());
    first->allocateImageDataBuffer(35000);
    EXPECT_EQ("size 35000, #1, flags 3 id-frame start status-ok, 1920x1080", first->toString());
}

TEST(VideoFrameTest, MarkerFramesPrintTheirStatus)
{
    Poco::AutoPtr<VideoFrame> statusOnly(new VideoFrame(VideoFrame::FS_SIZE_CHANGED));
    // A status-only frame has -1 as its sequence number and as both sides. The number is printed
    // as an unsigned 32-bit value, hence 4294967295, while the sides keep their sign.
    EXPECT_EQ("size 0, #4294967295, flags 0 size-change, -1x-1", statusOnly->toString());
    Poco::AutoPtr<VideoFrame> error(new VideoFrame(-1, -1, -1, VideoFrame::FS_ERROR, 0));
    EXPECT_NE(std::string::npos, error->toString().find(" unknown-status"));
    EXPECT_FALSE(error->hasData());
    Poco::AutoPtr<VideoFrame> ticked(new VideoFrame(10, 10, 5, VideoFrame::FS_OK, 1234));
    EXPECT_EQ(1234, ticked->m_captureTick);
}

TEST(VideoFrameTest, PictureLayoutsFollowTheColourFormat)
{
    struct Case
    {
        unsigned long width, height;
        int format;
        uint64_t size;
        long offset1, offset2; // -1: no plane
        uint64_t stride0, stride1, stride2;
    };
    // For 3x3 in format 0 the first plane takes 9 bytes and each colour plane 2 x 2 = 4, so the
    // planes start at 0, 9 and 13 and end at 17. Format 6 has three full-size planes; format 125
    // packs three bytes per pixel into one, 4 x 3 = 12 per row.
    const Case cases[] = {
        {1920, 1080, 0, 3110400, 2073600, 2592000, 1920, 960, 960},
        // 4:2:0 colour planes hold the rounded-up halves of odd sides.
        {3, 3, 0, 17, 9, 13, 3, 2, 2},
        {640, 481, 0, 307840 + 2 * 77120, 307840, 307840 + 77120, 640, 320, 320},
        {641, 481, 0, 308321 + 2 * 77361, 308321, 308321 + 77361, 641, 321, 321},
        {1, 1, 0, 3, 1, 2, 1, 1, 1},
        {4, 2, 6, 24, 8, 16, 4, 4, 4},
        {4, 2, 125, 24, -1, -1, 12, 0, 0},
    };
    for (const Case& c : cases)
    {
        Poco::AutoPtr<VideoFrame> frame(new VideoFrame(static_cast<int>(c.width), static_cast<int>(c.height), 2));
        ASSERT_TRUE(frame->initPacket(c.width, c.height, c.format, 0)) << c.format;
        EXPECT_EQ(c.size, frame->m_imageDataSize) << c.format;
        EXPECT_EQ(c.format, frame->m_colorFormat);
        EXPECT_EQ(frame->m_imageData, frame->m_planes[0]);
        // An absent plane is a null pointer, so an offset is worked out only where the table
        // expects a plane.
        if (c.offset1 >= 0)
            EXPECT_EQ(c.offset1, frame->m_planes[1] - frame->m_imageData) << c.format;
        else
            EXPECT_EQ(nullptr, frame->m_planes[1]);
        if (c.offset2 >= 0)
            EXPECT_EQ(c.offset2, frame->m_planes[2] - frame->m_imageData) << c.format;
        else
            EXPECT_EQ(nullptr, frame->m_planes[2]);
        EXPECT_EQ(c.stride0, frame->m_strides[0]);
        EXPECT_EQ(c.stride1, frame->m_strides[1]);
        EXPECT_EQ(c.stride2, frame->m_strides[2]);
        EXPECT_EQ(nullptr, frame->m_planes[3]);
    }
}

TEST(VideoFrameTest, InitPacketRefusesCaptureFormatAndKeepsFrameWhenAsked)
{
    tessel_test::LogCapture capture("critical");
    Poco::AutoPtr<VideoFrame> frame(new VideoFrame(4, 4, 2));
    EXPECT_FALSE(frame->initPacket(4, 4, 146, 0));
    EXPECT_TRUE(capture.channel().contains("Unsupported color code 146"));
    EXPECT_EQ(nullptr, frame->m_imageData);
    // With 1 as the last argument the call succeeds but allocates nothing, so success alone does
    // not mean that there is picture memory.
    EXPECT_TRUE(frame->initPacket(4, 4, 0, 1));
    EXPECT_EQ(nullptr, frame->m_imageData);
}

TEST(VideoFrameTest, Nv12HasNoThirdPlane)
{
    Poco::AutoPtr<VideoFrame> frame(new VideoFrame(4, 4, 2));
    frame->allocateImageDataBuffer(24);
    frame->setupPlanes(4, 4, 30);
    // The 24 bytes are 16 of luma and 8 of interleaved colour, so both colour components share the
    // plane at 16.
    EXPECT_EQ(16, frame->m_planes[1] - frame->m_imageData);
    EXPECT_EQ(nullptr, frame->m_planes[2]);
    EXPECT_EQ(0u, frame->m_strides[2]);
}

TEST(VideoFrameTest, TheLastOfTwoHoldersFreesTheFrame)
{
    VideoFrame* frame = new VideoFrame(2, 2, 1);
    {
        Poco::AutoPtr<VideoFrame> first(frame);
        Poco::AutoPtr<VideoFrame> second(first);
        EXPECT_EQ(2, frame->refCount());
        // The raw pointer stays usable here only because the second holder still has its
        // reference; after the block it must not be touched.
        first = nullptr;
        EXPECT_EQ(1, frame->refCount());
    }
}
