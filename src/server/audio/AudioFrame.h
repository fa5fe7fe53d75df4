#pragma once
// Captured PCM on its way from the one audio source thread to every client
// that plays audio: filled once, then shared by reference, never copied.

#include <Poco/Mutex.h>

#include <cstdint>

namespace kiv {

/// A reference-counted audio frame, held through Poco::AutoPtr. Any thread
/// may duplicate or release; the holder that brings the count to 0 frees it.
class AudioFrame
{
public:
    AudioFrame() = default;
    virtual ~AudioFrame() = default;
    AudioFrame(const AudioFrame&) = delete;
    AudioFrame& operator=(const AudioFrame&) = delete;

    /// The PCM bytes; null in a frame without data.
    virtual unsigned char* audioDataPtr() const { return nullptr; }
    virtual int32_t audioDataSize() const { return 0; }
    /// Frees what the frame owns; runs once, right before the frame is deleted.
    virtual void do_cleanup() {}
    virtual void release();
    virtual void duplicate();

    uint64_t m_captureTick = 0;
    int32_t m_errorFrame = 0;
    int32_t m_refCount = 1;

    /// Guards the count of every frame.
    static Poco::Mutex s_audioFramePtrMutex;
};

/// One block of whole sample frames as the capture program wrote them; owns
/// its buffer (array new), which may be larger than m_size.
class AudioDataFrame : public AudioFrame
{
public:
    AudioDataFrame(int32_t sequenceNumber, uint64_t captureTick, unsigned char* data, int32_t size);

    unsigned char* audioDataPtr() const override { return m_data; }
    int32_t audioDataSize() const override { return m_size; }
    void do_cleanup() override;

    int32_t m_sequenceNumber;
    unsigned char* m_data;
    int32_t m_size;
};

/// A read that ended without data; its empty data stops the audio source thread.
class ErrorAudioFrame : public AudioFrame
{
public:
    ErrorAudioFrame() { m_errorFrame = 1; }
    virtual bool isValid() const { return false; }
};

} // namespace kiv
