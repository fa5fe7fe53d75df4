#pragma once
// The encoding half of a native video source: one converted frame in, one
// encoded frame out.

#include <string>

namespace kiv {

class NativeVideoSource;
class VideoFrame;
class VideoQualitySpec;

/// Encoder base of a native video source. The source thread encodes; a
/// quality change may configure from another thread, which subclasses
/// serialise with their own lock.
class NativeVideoEncoder
{
public:
    /// name and spec are for the subclass, which sets its own name.
    NativeVideoEncoder(NativeVideoSource* source, std::string name, VideoQualitySpec* spec);
    virtual void doShutdown() = 0;
    virtual ~NativeVideoEncoder();
    NativeVideoEncoder(const NativeVideoEncoder&) = delete;
    NativeVideoEncoder& operator=(const NativeVideoEncoder&) = delete;

    virtual bool shutdown();
    /// Takes ownership of frame (and clears the pointer); returns an encoded
    /// frame, the frame itself when it is a marker, or null.
    virtual VideoFrame* encodeVideoFrame(VideoFrame*& frame) = 0;
    virtual bool configure(VideoQualitySpec* spec) = 0;
    virtual bool applyVQS() = 0;
    /// The next encoded picture is a key picture.
    virtual bool cmdGenerateIDF() = 0;
    /// Whether the last encodeVideoFrame gave no frame only because the
    /// encoder holds the picture back for now (not a failure).
    virtual bool pictureHeldBack() const { return false; }

    const std::string& name() const { return m_name; }

protected:
    NativeVideoSource* m_source;
    std::string m_name;
};

} // namespace kiv
