#pragma once
// The configuration record of the native pipeline's threads: output size,
// frame rate and colour format, counted by a version that travels with
// every captured frame.

#include "KivMutex.h"
#include "KivVideoStreamSpec.h"

#include <atomic>
#include <cstdint>

namespace kiv {

class VideoQualitySpec;

/// Configuration record of the colour-conversion thread. configure may come
/// from any thread; the owning thread holds m_mutex while it works with the
/// values. Version and frame rate are also read without the lock.
class NativeVideoOutStreamInfo
{
public:
    /// Filled from spec without counting a version.
    explicit NativeVideoOutStreamInfo(VideoQualitySpec* spec);
    NativeVideoOutStreamInfo(const NativeVideoOutStreamInfo&) = delete;
    NativeVideoOutStreamInfo& operator=(const NativeVideoOutStreamInfo&) = delete;

    /// Takes the requested output size, frame rate and colour format and counts
    /// the version up.
    virtual bool configure(VideoQualitySpec* spec);

    KivMutex m_mutex;
    std::atomic<uint64_t> m_configVersion{0};
    unsigned long m_outWidth = 0;
    unsigned long m_outHeight = 0;
    std::atomic<unsigned int> m_frameRate{0};
    KivColorFormat m_outColorFormat = 0;

protected:
    ~NativeVideoOutStreamInfo() = default;
    void takeOutput(VideoQualitySpec* spec);
};

} // namespace kiv
