/*
 * Holds what is common to graphics adapters: index, label and the count of attached video sources.
 * It also decides which kind of video source a new source gets, with the login window taking
 * precedence over the configured kind. The encodings per device are kept in a list shared by the
 * whole process, under a mutex of its own.
 */
#include "DisplayAdapterEntry.h"

#include "DisplayHub.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"

#include <mutex>

namespace kiv {

namespace {

std::mutex s_deviceCapabilitiesMutex;
std::list<DeviceEncodeCap> s_deviceCapabilities;

} // namespace

// The index stays -1 and the label a placeholder until setDisplayAdapterIdx() is called.
DisplayAdapterEntry::DisplayAdapterEntry()
    : m_adapterIdx(-1), m_label("DisplayAdapter<?>"), m_attachedSources(0), m_state(1)
{
}

DisplayAdapterEntry::~DisplayAdapterEntry()
{
    // The registry owns the displays; the adapter only forgets them.
    m_displays.clear();
}

void DisplayAdapterEntry::lock() {}

void DisplayAdapterEntry::unlock() {}

void DisplayAdapterEntry::setDisplayAdapterIdx(int index)
{
    m_adapterIdx = index;
    m_label = "DisplayAdapter " + std::to_string(index);
}

void DisplayAdapterEntry::attach(const std::string& videoSourceName)
{
    // The result of the atomic step is logged, not a second read, so that each message shows the
    // count its own call produced.
    const int count = ++m_attachedSources;
    KIV_DEBUG(m_label + ": VideoSource '" + videoSourceName + "' attached, count " + std::to_string(count));
}

void DisplayAdapterEntry::detach(const std::string& videoSourceName)
{
    const int count = --m_attachedSources;
    KIV_DEBUG(m_label + ": VideoSource '" + videoSourceName + "' detached, count " + std::to_string(count));
}

std::string DisplayAdapterEntry::toString(bool /*verbose*/)
{
    return "Adapter [" + std::to_string(m_adapterIdx) + "] '" + adapterNameString() + "', id '" + adapterIDString() +
           "'";
}

VideoSourceTypes::VSType DisplayAdapterEntry::getCurrentVideoSourceType(const VideoQualitySpec* /*spec*/,
                                                                        DisplayEntry* /*display*/)
{
    if (DisplayHub::get()->atLoginWindow())
    {
        KIV_DEBUG("OSXLogin: Running on login screen");
        return VideoSourceTypes::OSXQuartzVideoSource;
    }
    KIV_DEBUG("OSXLogin: Running in regular session");
    const std::string type = getConfigVideoSourceType();
    if (type == VideoSourceTypes::OSXQuartzVideoSourceString)
        return VideoSourceTypes::OSXQuartzVideoSource;
    if (type == VideoSourceTypes::StreamVideoSourceString)
        return VideoSourceTypes::StreamVideoSource;
    KivLogger::critical("Can't find videosource definition, got '" + type + "'");
    return VideoSourceTypes::AutoDetect;
}

std::list<int> DisplayAdapterEntry::getSupportedEncodings(const std::string& deviceName)
{
    std::lock_guard<std::mutex> lock(s_deviceCapabilitiesMutex);
    // The list is copied out while the lock is held, so the caller's copy is unaffected by later
    // changes.
    for (const DeviceEncodeCap& cap : s_deviceCapabilities)
        if (cap.m_deviceName == deviceName)
            return cap.m_encodings;
    // A later call for this name finds the empty entry, so names are not added twice.
    s_deviceCapabilities.push_back(DeviceEncodeCap{deviceName, {}});
    return std::list<int>();
}

} // namespace kiv
