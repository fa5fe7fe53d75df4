/*
 * Counts the holders of a frame under one mutex shared by all frames; the release that brings the
 * count to zero frees the buffer and then the object.
 */
#include "AudioFrame.h"

namespace kiv {

Poco::Mutex AudioFrame::s_audioFramePtrMutex;

void AudioFrame::duplicate()
{
    Poco::Mutex::ScopedLock lock(s_audioFramePtrMutex);
    ++m_refCount;
}

void AudioFrame::release()
{
    int32_t remaining = 0;
    {
        Poco::Mutex::ScopedLock lock(s_audioFramePtrMutex);
        remaining = --m_refCount;
    }
    // The count computed under the lock decides, so exactly one holder deletes.
    if (remaining == 0)
    {
        // Must come before the delete: the destructor is defaulted and does not free the buffer.
        do_cleanup();
        delete this;
    }
}

AudioDataFrame::AudioDataFrame(int32_t sequenceNumber, uint64_t captureTick, unsigned char* data, int32_t size)
    : m_sequenceNumber(sequenceNumber), m_data(data), m_size(size)
{
    m_captureTick = captureTick;
}

void AudioDataFrame::do_cleanup()
{
    delete[] m_data;
    m_data = nullptr;
}

} // namespace kiv
