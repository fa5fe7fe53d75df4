#pragma once
// The reference-counted handle through which capture sessions and the
// factory hold a video source, and the one place where a concrete source
// class is chosen.

#include "KivMutex.h"
#include "KivVideoStreamSpec.h"
#include "VideoQualitySpec.h"
#include "VideoSourceEvent.h"
#include "VideoSourceTypes.h"

#include <Poco/AutoPtr.h>

#include <string>

namespace kiv {

class MacOSDisplayEntry;
class VideoSource;

/// Owns one source; held through Poco::AutoPtr by the factory's list and by
/// each capture session. Reference counts of all handles change under
/// s_vsiEntityMutex; the last release hands the source to the factory, which
/// tears it down and deletes it on a job thread. m_handleMutex is for holders
/// that serialise their own work on the source.
class VideoSourceInterface
{
public:
    VideoSourceInterface();
    VideoSourceInterface(const VideoSourceInterface&) = delete;
    VideoSourceInterface& operator=(const VideoSourceInterface&) = delete;

    virtual bool updateVQS(VideoQualitySpec* spec);
    virtual bool applyVQS();

    void duplicate();
    void release();
    std::string id();
    int useCount(bool logIfGone);
    int acquireVS();
    int releaseVS();
    bool doStart();
    bool updateVideoSource(VideoSourceEvent event);
    VideoQualitySpec getVQS();
    int getConfigVersion();
    int refCount();

    /// The source; null before creation. Callers use it only while they hold
    /// a reference and a use of the source.
    VideoSource* videoSource() const { return m_videoSource; }

    std::string m_id;
    VideoSource* m_videoSource;
    KivMutex m_handleMutex;
    int m_refCount;

    static KivMutex s_vsiEntityMutex;

private:
    /// Only release() deletes a handle.
    virtual ~VideoSourceInterface();
};

/// A new handle (reference count 1, the caller's) with a new source of the
/// type; a source constructor's exception passes to the caller.
VideoSourceInterface* createVideoSourceInterface(VideoSourceTypes::VSType type, VideoQualitySpec& spec,
                                                 KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display);

/// Builds the native source for type 2; registered by the native video
/// source, which lives beside this folder's stream source. Without a
/// registered builder a type-2 request yields no handle.
typedef VideoSource* (*NativeVideoSourceBuilder)(VideoQualitySpec& spec, KivVideoStreamSpec streamSpec,
                                                 MacOSDisplayEntry* display);
void registerNativeVideoSourceBuilder(NativeVideoSourceBuilder builder);

} // namespace kiv
