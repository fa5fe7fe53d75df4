#pragma once
// The video source factory: which source serves a capture session (share,
// refuse with a user-message code, or create), the process-wide list of
// active sources, deferred deletion, the stalled-source monitor, the maximum
// stream size and the screen-size checks.

#include "ConfigIntValue.h"
#include "KivEventThread.h"
#include "KivMutex.h"
#include "KivVideoStreamSpec.h"
#include "VideoQualitySpec.h"
#include "VideoSourceInterface.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace kiv {

class KivAsyncParamJob;
class MacOSDisplayEntry;
class VideoSource;

/// All state is static. The one object is the event thread "VSCtrl", created
/// by the first sendMonitorEvent (hub thread), which runs the source monitor
/// and reaps deletion jobs; stopMonitor() stops and joins it when the hub ends. Acquires and releases come from capture-session
/// threads and hold s_activeVideoSourcesListMutex as a whole; start-up
/// operations run on the main thread before any source exists.
class VideoSourceFactory : public KivEventThread
{
public:
    VideoSourceFactory();
    ~VideoSourceFactory() override;

    void work() override;
    void monitorVideoSources();

    static Poco::AutoPtr<VideoSourceInterface> acquireVideoSource(VideoQualitySpec spec, bool shareRunning,
                                                                  MacOSDisplayEntry* display, int& errorCode);
    static void releaseVS(std::string who, Poco::AutoPtr<VideoSourceInterface>& handle, bool enforce);

    static Poco::AutoPtr<VideoSourceInterface> lookupVSBySpec(VideoQualitySpec spec, KivVideoStreamSpec streamSpec,
                                                              MacOSDisplayEntry* display);
    static Poco::AutoPtr<VideoSourceInterface> lookupVSByDisplay(KivVideoStreamSpec streamSpec,
                                                                 MacOSDisplayEntry* display);
    static Poco::AutoPtr<VideoSourceInterface> lookupVSByDisplayIdx(int displayIndex);
    static Poco::AutoPtr<VideoSourceInterface>
    lookupBestMatchingVSbySpec(VideoQualitySpec spec, KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display);
    static bool lookupEncodingOnDisplay(KivVideoStreamSpec& streamSpec, int from, MacOSDisplayEntry* display);
    static void addVSToList(Poco::AutoPtr<VideoSourceInterface> handle);
    static void removeVSFromList(Poco::AutoPtr<VideoSourceInterface> handle, bool enforce);
    static void lockVideoSources();
    static void logActiveVideoSources();
    /// The number of active sources.
    static int activeVideoSourceCount();

    static void deleteVS(VideoSource* source);
    static bool deleteVSJob(void* source);
    static void cleanVSDeleteVSJob();
    /// Deletion jobs not yet reaped.
    static int pendingDeleteJobCount();
    static void sendMonitorEvent();
    /// Stops and joins "VSCtrl" if it runs; a later sendMonitorEvent starts a
    /// new one. Called by the hub's thread as it ends, so that the thread never
    /// outlives the statics it locks.
    static void stopMonitor();

    static int maxVideoSourceNumber();
    static void configureInstance();
    static bool configureVideoSourceFactory();
    static void logSettings();
    static bool logVideoDrivers();
    static bool streamVideoSourceSelected();

    // Maximum stream size and screen-size checks.
    static bool configureScreenSize();
    static bool checkSystemResolution(bool atStartup);
    static bool readSystemScreenSize();

    static std::atomic<VideoSourceFactory*> m_monitorInstance;
    static std::atomic<int64_t> m_lastTimeVSMonitored;
    static ConfigIntValue m_maxVideoSourceNumber;
    static ConfigIntValue m_vsRestartInactiveVSTimeout;
    static ConfigIntValue m_maxAllowedWidth;  ///< "Server.Video.MaxWidth"
    static ConfigIntValue m_maxAllowedHeight; ///< "Server.Video.MaxHeight"
    /// 0 ignore, 1 warn, 2 warn and scale, 3 limit access, 4 terminate.
    static std::atomic<int> m_maxSceenSizeExceededAction;

    static std::list<Poco::AutoPtr<VideoSourceInterface>> s_activeVideoSources;
    static KivMutex s_activeVideoSourcesListMutex;
    static std::list<KivAsyncParamJob*> s_vsCleanJobs;
    static KivMutex s_vsfVSDeleteListMutex;
};

} // namespace kiv
