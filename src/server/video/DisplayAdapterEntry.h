#pragma once
// The graphics device that drives the displays, and the choice of the video
// source kind for a new source.

#include "VideoSourceTypes.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace kiv {

class MacOSDisplayEntry;
class DisplayEntry;
class VideoQualitySpec;

/// The encodings one device can encode; nothing fills the list yet.
struct DeviceEncodeCap
{
    std::string m_deviceName;
    std::list<int> m_encodings;
};

/// Abstract adapter record: index, label, attached video sources and its
/// displays (not owned). Changed by the display registry under the display
/// lock; the source count is atomic.
class DisplayAdapterEntry
{
public:
    DisplayAdapterEntry();
    virtual ~DisplayAdapterEntry();
    DisplayAdapterEntry(const DisplayAdapterEntry&) = delete;
    DisplayAdapterEntry& operator=(const DisplayAdapterEntry&) = delete;

    virtual std::string adapterNameString() = 0;
    virtual std::string adapterIDString() = 0;
    virtual std::string toString(bool verbose);
    virtual void lock();
    virtual void unlock();

    /// Sets the index and the label "DisplayAdapter <index>".
    void setDisplayAdapterIdx(int index);
    void attach(const std::string& videoSourceName);
    void detach(const std::string& videoSourceName);

    /// The kind of video source for a new source:
    /// the Quartz source at the login window, else the configured kind; 0
    /// for an unknown setting. The arguments are not consulted.
    static VideoSourceTypes::VSType getCurrentVideoSourceType(const VideoQualitySpec* spec, DisplayEntry* display);
    /// The encodings of the named device; adds an empty entry for a new name.
    static std::list<int> getSupportedEncodings(const std::string& deviceName);

    int32_t m_adapterIdx;
    std::string m_label;
    std::atomic<int32_t> m_attachedSources;
    int32_t m_state; ///< 1 online, 2 offline
    std::list<MacOSDisplayEntry*> m_displays;
};

} // namespace kiv
