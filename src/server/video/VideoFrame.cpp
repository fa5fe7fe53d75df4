/*
 * Manages a frame's life: construction, reference counting, image memory and the layout of colour
 * planes. Image memory comes from allocImageBuffer, which hides a 64-byte header in front of the
 * picture, so it has to go back through freeImageBuffer and not through free or delete. The
 * release that drops the last reference deletes the frame, and its buffer then returns to the pool
 * or the heap. For a converted picture initPacket sizes and allocates the buffer before
 * setupPlanes points into it. Reference counts and pool have separate locks, and neither is held
 * while the other is taken.
 */
#include "VideoFrame.h"

#include "KivLogger.h"
#include "KivSystemHelpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace kiv {

Poco::FastMutex VideoFrame::s_videoFramePtrMutex;

// The count starts at 1, so the creator already holds a reference. The null image pointer lets the
// destructor run on a frame that never got a buffer.
void VideoFrame::initCommon()
{
    m_flags = 0;
    m_width = 0;
    m_height = 0;
    m_colorFormat = kFormatListEnd;
    m_captureTick = static_cast<int64_t>(getTickCount());
    m_refCount = 1;
    m_status = FS_OK;
    m_sequence = 0;
    m_encoderGeneration = 0;
    m_imageData = nullptr;
    m_imageDataSize = 0;
    for (int i = 0; i < 4; ++i)
    {
        m_planes[i] = nullptr;
        m_strides[i] = 0;
    }
}

VideoFrame::VideoFrame(int width, int height)
{
    initCommon();
    m_width = width;
    m_height = height;
}

VideoFrame::VideoFrame(int width, int height, int sequence)
{
    initCommon();
    m_width = width;
    m_height = height;
    m_sequence = static_cast<uint32_t>(sequence);
    // Sequence 1 makes isStartFrame() true from construction on; with another number the flags
    // stay 0 until someone sets them.
    if (sequence == 1)
        m_flags = FLAG_ID_FRAME | FLAG_START;
}

// Builds a marker without a picture: hasData() stays false, so a reader has to look at m_status to
// learn what it reports.
VideoFrame::VideoFrame(FrameStatus status)
{
    initCommon();
    m_width = -1;
    m_height = -1;
    m_sequence = 0xFFFFFFFFu;
    m_status = status;
}

VideoFrame::VideoFrame(int width, int height, int sequence, FrameStatus status, long long captureTick)
    : VideoFrame(width, height, sequence)
{
    if (captureTick != 0)
        m_captureTick = captureTick;
    m_status = status;
}

VideoFrame::VideoFrame(int width, int height, int sequence, unsigned char* data, int size)
    : VideoFrame(width, height, sequence)
{
    // The delegated constructor has finished by now, so if the allocation throws, the destructor
    // still runs and finds a null pointer. A size of 0 or less gives a frame without data.
    if (size > 0)
    {
        m_imageData = allocImageBuffer(static_cast<unsigned long>(size));
        m_imageDataSize = static_cast<uint64_t>(size);
        memcpy_s(m_imageData, m_imageDataSize, data, static_cast<size_t>(size));
    }
}

VideoFrame::~VideoFrame()
{
    freeImageBuffer(m_imageData);
}

void VideoFrame::duplicate()
{
    Poco::FastMutex::ScopedLock lock(s_videoFramePtrMutex);
    ++m_refCount;
}

void VideoFrame::release()
{
    int before = 0;
    {
        Poco::FastMutex::ScopedLock lock(s_videoFramePtrMutex);
        before = m_refCount--;
    }
    // Lowering the count under the lock lets exactly one caller see 1. The delete waits until the
    // lock is gone, so returning a buffer to the pool does not hold up the counting of other
    // frames.
    if (before == 1)
        delete this;
}

int VideoFrame::refCount() const
{
    Poco::FastMutex::ScopedLock lock(s_videoFramePtrMutex);
    return m_refCount;
}

namespace {

// Every buffer starts with a header that records its capacity, so that a
// freed picture-sized buffer can go back to the pool. The header keeps the
// picture 64-byte aligned.
constexpr std::size_t kHeaderBytes = 64;

struct BufferPool
{
    std::mutex mutex;
    std::vector<unsigned char*> free; // header addresses
    std::atomic<uint64_t> reused{0};
    std::atomic<uint64_t> allocated{0};
};

BufferPool& pool()
{
    static BufferPool* instance = new BufferPool(); // outlives frames freed at exit
    return *instance;
}

std::size_t capacityOf(const unsigned char* header)
{
    std::size_t capacity = 0;
    std::memcpy(&capacity, header, sizeof capacity);
    return capacity;
}

} // namespace

// Large requests take the first waiting buffer that fits; otherwise a new one is allocated. The
// bytes are not cleared, so a reused buffer still shows an older picture.
unsigned char* VideoFrame::allocImageBuffer(unsigned long size)
{
    if (size >= kPooledBufferBytes)
    {
        BufferPool& buffers = pool();
        std::lock_guard<std::mutex> lock(buffers.mutex);
        for (auto it = buffers.free.begin(); it != buffers.free.end(); ++it)
        {
            // For a request of 1,000,000 bytes a capacity from 1,000,000 to 1,250,000 is taken and
            // 1,250,001 is passed over. The subtraction is unsigned, which is why the test for a
            // large enough buffer comes before it.
            const std::size_t capacity = capacityOf(*it);
            // A buffer much larger than asked for would hold memory for nothing.
            if (capacity >= size && capacity - size <= size / 4)
            {
                unsigned char* header = *it;
                buffers.free.erase(it);
                ++buffers.reused;
                return header + kHeaderBytes;
            }
        }
    }
    // aligned_alloc wants a multiple of the alignment: 100 bytes give (64 + 100 + 63) / 64 * 64 =
    // 192.
    const std::size_t total = (kHeaderBytes + size + 63) / 64 * 64;
    auto* header = static_cast<unsigned char*>(std::aligned_alloc(64, total));
    if (header == nullptr)
        throw std::bad_alloc();
    // Records the size asked for, not the rounded one: 100 in the example, although 128 bytes
    // follow the header.
    const std::size_t capacity = size;
    std::memcpy(header, &capacity, sizeof capacity);
    if (size >= kPooledBufferBytes)
        ++pool().allocated;
    return header + kHeaderBytes;
}

// Clears the caller's pointer, so a second call with the same variable does nothing. The capacity
// in the header decides between pool and heap, by the same threshold that allocImageBuffer uses.
void VideoFrame::freeImageBuffer(unsigned char*& buffer)
{
    if (buffer == nullptr)
        return;
    unsigned char* header = buffer - kHeaderBytes;
    buffer = nullptr;
    if (capacityOf(header) >= kPooledBufferBytes)
    {
        BufferPool& buffers = pool();
        std::lock_guard<std::mutex> lock(buffers.mutex);
        if (buffers.free.size() < kPooledBuffers)
        {
            buffers.free.push_back(header);
            return;
        }
        // Full: the oldest goes, so that a new picture size takes over.
        std::free(buffers.free.front());
        buffers.free.erase(buffers.free.begin());
        buffers.free.push_back(header);
        return;
    }
    std::free(header);
}

// The lock covers the list's size. The allocated counter is raised outside that lock, which is why
// the counters are atomic.
VideoFrame::PoolCounts VideoFrame::poolCounts()
{
    BufferPool& buffers = pool();
    std::lock_guard<std::mutex> lock(buffers.mutex);
    return {buffers.allocated.load(), buffers.reused.load(), buffers.free.size()};
}

// The destructor passes this pointer to freeImageBuffer, so it has to come from allocImageBuffer.
void VideoFrame::setImageData(unsigned char* data, unsigned int size)
{
    m_imageData = data;
    m_imageDataSize = size;
}

unsigned char* VideoFrame::allocateImageDataBuffer(unsigned long size)
{
    m_imageData = allocImageBuffer(size);
    m_imageDataSize = size;
    return m_imageData;
}

// The slack is left out of m_imageDataSize: a 1920x1080 picture in 4:2:0 reports 3,110,400 bytes,
// while its buffer holds at least 3,110,464.
unsigned char* VideoFrame::allocatePictureBuffer(unsigned long size)
{
    m_imageData = allocImageBuffer(size + kConversionSlack);
    m_imageDataSize = size;
    return m_imageData;
}

// Reads the header 64 bytes before the pointer, so the start of the buffer must be passed, not a
// plane inside it. A reused buffer may report more than was asked for.
std::size_t VideoFrame::bufferCapacity(const unsigned char* buffer)
{
    return buffer == nullptr ? 0 : capacityOf(buffer - kHeaderBytes);
}

void VideoFrame::setImageDataSize(unsigned int size)
{
    m_imageDataSize = size;
}

void VideoFrame::allocAndCopyImageData(unsigned char* data, unsigned int size)
{
    allocateImageDataBuffer(size);
    memcpy_s(m_imageData, m_imageDataSize, data, size);
}

// Keeps the buffer when m_imageDataSize covers the data. Otherwise the old one is given back
// before the copy, so data must not point into this frame's own buffer.
void VideoFrame::copyImageData(unsigned char* data, unsigned int size)
{
    if (m_imageDataSize < size)
    {
        freeImageBuffer(m_imageData);
        m_imageData = allocImageBuffer(size);
        m_imageDataSize = size;
    }
    memcpy_s(m_imageData, m_imageDataSize, data, size);
}

// A nonzero keep leaves the frame untouched and counts as success.
bool VideoFrame::initPacket(unsigned long width, unsigned long height, KivColorFormat format, unsigned long keep)
{
    if (keep != 0)
        return true;
    const unsigned long n = width * height;
    unsigned long size = 0;
    // At 5 by 3, n is 15. Format 0 adds two colour planes of 3 * 2 = 6 bytes, 27 in all; formats 6
    // and 125 take 45.
    switch (format)
    {
    case 0:
        // The colour planes hold the rounded-up halves: odd sides still get
        // a chroma sample for their last column and row.
        size = n + 2 * chromaSide(width) * chromaSide(height);
        break;
    case 6:
    case 125:
        size = 3 * n;
        break;
    default:
        KivLogger::critical("Unsupported color code " + std::to_string(format));
        return false;
    }
    allocatePictureBuffer(size);
    setupPlanes(width, height, format);
    return true;
}

// Only computes pointers into m_imageData, so the buffer must be in place and large enough.
// Formats 30 and 146 are laid out here but refused by initPacket; their buffers have to be set
// another way.
void VideoFrame::setupPlanes(unsigned long width, unsigned long height, KivColorFormat format)
{
    m_colorFormat = format;
    const unsigned long n = width * height;
    unsigned char* base = m_imageData;
    for (int i = 1; i < 4; ++i)
    {
        m_planes[i] = nullptr;
        m_strides[i] = 0;
    }
    m_planes[0] = base;
    switch (format)
    {
    case 0:
        m_planes[1] = base + n;
        // For 5 by 3 the planes start at 0, 15 and 21, with strides 5, 3 and 3. This has to match
        // the size computed in initPacket.
        m_planes[2] = base + n + chromaSide(width) * chromaSide(height);
        m_strides[0] = width;
        m_strides[1] = chromaSide(width);
        m_strides[2] = chromaSide(width);
        break;
    case 6:
        m_planes[1] = base + n;
        m_planes[2] = base + 2 * n;
        m_strides[0] = width;
        m_strides[1] = width;
        m_strides[2] = width;
        break;
    case 30:
        m_planes[1] = base + n;
        m_strides[0] = width;
        m_strides[1] = width;
        break;
    case 125:
        m_strides[0] = 3 * width;
        break;
    case 146:
        m_strides[0] = 4 * width;
        break;
    default:
        KivLogger::critical("Undefined color format in VideoFrame::setupPlanes");
        m_strides[0] = width;
        break;
    }
}

std::string VideoFrame::toString() const
{
    std::string text = "size " + std::to_string(m_imageDataSize) + ", #" + std::to_string(m_sequence) + ", flags " +
                       std::to_string(m_flags);
    if ((m_flags & FLAG_ID_FRAME) != 0)
        text += " id-frame";
    if ((m_flags & FLAG_START) != 0)
        text += " start";
    if ((m_flags & FLAG_REFRESH) != 0)
        text += " refresh";
    if (m_status == FS_OK)
        text += " status-ok";
    else if (m_status == FS_SIZE_CHANGED)
        text += " size-change";
    else
        text += " unknown-status";
    return text + ", " + std::to_string(m_width) + "x" + std::to_string(m_height);
}

int getCurrentVideoFrameCount()
{
    return 0;
}

} // namespace kiv
