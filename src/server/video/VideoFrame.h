#pragma once
// The one record that carries a picture through the video path: a captured
// or converted picture, an encoded H.264 access unit, or a marker that
// reports a capture error or a change of the screen size.

#include "KivVideoStreamSpec.h"

#include <Poco/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

/// Width or height of a 4:2:0 colour plane for a picture side: the halves
/// are rounded up, as libswscale and x264 lay them out.
inline unsigned long chromaSide(unsigned long side)
{
    return (side + 1) / 2;
}

/// A reference-counted frame; Poco::AutoPtr holders call duplicate() and
/// release(). The producer fills it before handing it on; afterwards only the
/// reference count changes, always under s_videoFramePtrMutex, so any thread
/// may hold and read a frame.
class VideoFrame
{
public:
    enum FrameStatus : int32_t
    {
        FS_OK = 0,
        FS_ERROR = 1,
        FS_SIZE_CHANGED = 2
    };

    // Flag bits.
    static constexpr int32_t FLAG_ID_FRAME = 1;
    static constexpr int32_t FLAG_START = 2;
    static constexpr int32_t FLAG_REFRESH = 4;

    VideoFrame(int width, int height);
    VideoFrame(int width, int height, int sequence);
    explicit VideoFrame(FrameStatus status);
    /// A nonzero capture tick replaces the construction time.
    VideoFrame(int width, int height, int sequence, FrameStatus status, long long captureTick);
    VideoFrame(int width, int height, int sequence, unsigned char* data, int size);
    ~VideoFrame();
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    void duplicate();
    /// Frees the frame when this was the last reference.
    void release();

    /// Picture buffers come from a small pool: a captured 1080p picture is
    /// 8 MB, and a fresh allocation of that size per frame costs the page
    /// faults of mapping it anew. Buffers of kPooledBufferBytes or more go
    /// back to the pool (at most kPooledBuffers are kept); smaller ones, the
    /// encoded frames, are freed.
    static unsigned char* allocImageBuffer(unsigned long size);
    static void freeImageBuffer(unsigned char*& buffer);
    static constexpr unsigned long kPooledBufferBytes = 256UL * 1024UL;
    static constexpr std::size_t kPooledBuffers = 8;
    struct PoolCounts
    {
        uint64_t allocated; ///< pool-sized buffers allocated afresh
        uint64_t reused;    ///< pool-sized buffers taken from the pool
        std::size_t held;   ///< buffers waiting in the pool
    };
    static PoolCounts poolCounts();
    /// The frame owns the buffer from now on.
    void setImageData(unsigned char* data, unsigned int size);
    unsigned char* allocateImageDataBuffer(unsigned long size);
    void setImageDataSize(unsigned int size);
    void allocAndCopyImageData(unsigned char* data, unsigned int size);
    void copyImageData(unsigned char* data, unsigned int size);

    /// Bytes a picture's buffer has behind its m_imageDataSize: libswscale's
    /// vector row code reads past the last row of the picture it converts (a
    /// captured one) and writes past the last row of the one it fills.
    static constexpr unsigned long kConversionSlack = 64;
    /// A buffer for a picture of size bytes that goes through the conversion,
    /// with kConversionSlack behind it; the frame owns it.
    unsigned char* allocatePictureBuffer(unsigned long size);
    /// The bytes a buffer from allocImageBuffer holds.
    static std::size_t bufferCapacity(const unsigned char* buffer);

    /// Prepares a fresh frame for a converted picture; false for a colour
    /// format it cannot lay out.
    bool initPacket(unsigned long width, unsigned long height, KivColorFormat format, unsigned long keep);
    void setupPlanes(unsigned long width, unsigned long height, KivColorFormat format);

    bool isStartFrame() const { return (m_flags & FLAG_START) != 0; }
    bool hasData() const { return m_imageData != nullptr && m_imageDataSize > 0; }
    int refCount() const;
    std::string toString() const;

    int32_t m_flags;
    int64_t m_width;
    int64_t m_height;
    KivColorFormat m_colorFormat;
    int64_t m_captureTick;
    int32_t m_refCount;
    FrameStatus m_status;
    uint32_t m_sequence;
    /// The encoder process that made the frame (0: not tracked). A source
    /// that starts a new encoder for a new output size or stream spec sends
    /// nothing of the encoders started before it.
    uint32_t m_encoderGeneration;
    unsigned char* m_imageData;
    uint64_t m_imageDataSize;
    unsigned char* m_planes[4];
    uint64_t m_strides[4];

    /// Guards the reference counts of all frames.
    static Poco::FastMutex s_videoFramePtrMutex;

private:
    void initCommon();
};

/// Always 0: the system keeps no frame counter.
int getCurrentVideoFrameCount();

} // namespace kiv
