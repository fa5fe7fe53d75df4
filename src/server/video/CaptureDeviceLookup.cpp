/*
 * Translates a screen number into the index under which AVFoundation lists that screen for
 * capture. There are two ways: reading the listing that the encoder program prints, or counting
 * the devices in process, where screens come after the video and muxed devices. deviceIndexOf()
 * puts a memory in front of the first way, keyed by program and screen and valid only while the
 * online displays read the same. forgetDeviceIndex() drops an entry that proved useless, so that
 * the next call asks the program again.
 */
#include "CaptureDeviceLookup.h"

#include "DisplayConfig.h"
#include "DisplayList.h"
#include "KivExecuteCmd.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"

#include <Poco/NumberParser.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// One reading of the system's devices. Screens are merely counted, because their names are built
// from their number.
struct DeviceLists
{
    std::vector<std::string> video;
    std::vector<std::string> muxed;
    size_t screens = 0;
};

// Reads the system anew on each call, so two calls can differ when a device comes or goes between
// them.
DeviceLists readDeviceLists()
{
    DeviceLists lists;
    kiv::DisplayList& list = kiv::DisplayConfig::displayList();
    list.captureDevices(lists.video, lists.muxed);
    std::vector<kiv::DisplayInfo> displays;
    list.onlineDisplays(displays);
    lists.screens = displays.size();
    return lists;
}

// A screen's capture-device index as last looked up, and the online
// displays it was looked up with.
struct RememberedIndex
{
    int index;
    std::string displays;
};

// Guards sRemembered only. It is released while the encoder program is queried, so a slow query
// does not hold up other threads' lookups.
std::mutex sRememberedMutex;
// By encoder program and screen number.
std::map<std::pair<std::string, int>, RememberedIndex> sRemembered;

// The online displays in a form that changes when one is added, removed,
// renumbered or moved (a move can change which display is the main one,
// and with it the order of the screens' devices); sizes are left out.
std::string onlineDisplays()
{
    kiv::KivScopedLock lock(&kiv::DisplayConfig::m_configMutex);
    std::string text;
    for (kiv::MacOSDisplayEntry* display : kiv::DisplayConfig::g_currentConfig.m_displays)
    {
        // Offline entries can stay in the list until the configuration is cleaned up; they must
        // not count as present.
        if (display->m_state == 2)
            continue;
        // Two displays side by side might read "0/1@0,0;1/2@1920,0;": number, system id and
        // position.
        text += std::to_string(display->m_displayIdx) + "/" + std::to_string(display->m_displayID) + "@" +
                std::to_string(display->m_screenX.load()) + "," + std::to_string(display->m_screenY.load()) + ";";
    }
    return text;
}

} // namespace

// Walks the three lists as if they were one, taking off the length of each list passed. With 2
// video devices, 1 muxed and 2 screens, position 4 becomes 2, then 1, and gives "Capture screen 1"
// with index 2 + 1 + 1 = 4. A null buffer still yields the index; a long name is cut to fit.
int getVideoDevice(char* buffer, int size, unsigned position)
{
    const DeviceLists lists = readDeviceLists();
    auto write = [buffer, size](const std::string& name) {
        if (buffer != nullptr && size > 0)
            std::snprintf(buffer, static_cast<size_t>(size), "%s", name.c_str());
    };
    size_t at = position;
    if (at < lists.video.size())
    {
        write(lists.video[at]);
        return static_cast<int>(at);
    }
    at -= lists.video.size();
    if (at < lists.muxed.size())
    {
        write(lists.muxed[at]);
        return static_cast<int>(lists.video.size() + at);
    }
    at -= lists.muxed.size();
    if (at < lists.screens)
    {
        write("Capture screen " + std::to_string(at));
        return static_cast<int>(lists.video.size() + lists.muxed.size() + at);
    }
    return -1;
}

int getAVIndexForScreen(unsigned screen)
{
    const DeviceLists lists = readDeviceLists();
    // The test for zero comes first: screens is unsigned, and 0 - 1 would wrap to a huge limit
    // that lets any screen through.
    if (lists.screens == 0 || screen > lists.screens - 1)
        return -1;
    return static_cast<int>(lists.video.size() + lists.muxed.size() + screen);
}

namespace kiv {

const char* const CaptureDeviceLookup::kQueryName = "Query AVFoundation Video Devices";

int CaptureDeviceLookup::parseDeviceIndex(const std::string& listing, int screen, bool* named)
{
    if (named != nullptr)
        *named = false;
    const std::string search = "Capture screen " + std::to_string(screen);
    size_t start = 0;
    // Only text closed by a newline is taken as a line; a tail without one is not searched.
    for (size_t end = listing.find('\n'); end != std::string::npos; start = end + 1, end = listing.find('\n', start))
    {
        const std::string line = listing.substr(start, end - start);
        const size_t at = line.find(search);
        if (at == std::string::npos)
            continue;
        // Screen 1 must not match the line of screen 10.
        if (at + search.size() != line.size())
        {
            KIV_DEBUG("Got " + line + " spos " + std::to_string(at) + ", line len " + std::to_string(line.size()) +
                      ", searchString len " + std::to_string(search.size()));
            continue;
        }
        // "[context] [index] name": the index sits in the second brackets.
        const size_t first = line.find('[');
        // In "[AVFoundation indev @ 0x7f] [3] Capture screen 0" the second pair holds 3. A missing
        // bracket carries npos through to close, which skips the line.
        const size_t second = first == std::string::npos ? std::string::npos : line.find('[', first + 1);
        const size_t close = second == std::string::npos ? std::string::npos : line.find(']', second + 1);
        if (close == std::string::npos)
            continue;
        int index = -1;
        if (!Poco::NumberParser::tryParse(line.substr(second + 1, close - second - 1), index, ','))
        {
            KivLogger::error(std::string(kQueryName) + ": Unreadable device index in '" + line + "'");
            continue;
        }
        if (index >= 0)
        {
            if (named != nullptr)
                *named = true;
            return index;
        }
        break;
    }
    KivLogger::error(std::string(kQueryName) + ": Can't find AVFoundation video device index for screen " +
                     std::to_string(screen));
    KIV_DEBUG(std::string(kQueryName) + ": Query result:\n" + listing);
    // This is a guess, marked by named staying false. For a screen of 0 or more it is not
    // negative, so getAvFoundationDevice() accepts it without another attempt, but deviceIndexOf()
    // does not remember it.
    return screen;
}

int CaptureDeviceLookup::getAvFoundationDeviceFFmpeg(const std::string& programPath, int screen, bool* named)
{
    std::string output;
    executeCmd(kQueryName, programPath, "-f avfoundation -list_devices true -i \"\" ", output, true);
    return parseDeviceIndex(output, screen, named);
}

int CaptureDeviceLookup::getAvFoundationDevice(const std::string& sourceId, const std::string& programPath, int screen,
                                               bool* named)
{
    KIV_DEBUG(sourceId + ": Seaching for AvIndex: Capture screen " + std::to_string(screen));
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int index = getAvFoundationDeviceFFmpeg(programPath, screen, named);
        if (index >= 0)
        {
            KIV_DEBUG(sourceId + ": Seaching for AvIndex: Using index " + std::to_string(index) +
                      " for capture screen " + std::to_string(screen));
            return index;
        }
        // The pause follows the last attempt as well, so giving up takes about six seconds.
        sleepMS(2000);
        KIV_DEBUG(sourceId + ": Seaching for AvIndex: Capture screen " + std::to_string(screen) + ", retrying");
    }
    KivLogger::error(sourceId + ": Seaching for AvIndex: Can't find AVFoundation video device index for screen " +
                     std::to_string(screen));
    return -1;
}

int CaptureDeviceLookup::deviceIndexOf(const std::string& sourceId, const std::string& programPath, int screen,
                                       bool& remembered)
{
    const std::pair<std::string, int> key(programPath, screen);
    // Taken before the lookup: displays that change during it make the
    // index found stale at once, and the next set-up looks again.
    const std::string displays = onlineDisplays();
    {
        // The inner block frees the lock before the query. Two threads may therefore look up the
        // same screen at once; the later one to finish decides the entry.
        std::lock_guard<std::mutex> lock(sRememberedMutex);
        const auto found = sRemembered.find(key);
        if (found != sRemembered.end() && found->second.displays == displays)
        {
            remembered = true;
            KIV_DEBUG(sourceId + ": Using the remembered index " + std::to_string(found->second.index) +
                      " for capture screen " + std::to_string(screen));
            return found->second.index;
        }
    }
    remembered = false;
    listAVVideoDevices(false);
    bool named = false;
    const int index = getAvFoundationDevice(sourceId, programPath, screen, &named);
    std::lock_guard<std::mutex> lock(sRememberedMutex);
    // Only an index read from the listing is kept. After a guess or a failure the old entry goes
    // too, since it belonged to other displays.
    if (named && index >= 0)
        sRemembered[key] = RememberedIndex{index, displays};
    else
        sRemembered.erase(key);
    return index;
}

void CaptureDeviceLookup::forgetDeviceIndex(const std::string& programPath, int screen, int index)
{
    std::lock_guard<std::mutex> lock(sRememberedMutex);
    const auto found = sRemembered.find(std::make_pair(programPath, screen));
    // The index is compared because another thread may have stored a newer one: a failed start
    // with 3 must not remove an entry that now says 4.
    if (found != sRemembered.end() && found->second.index == index)
        sRemembered.erase(found);
}

int CaptureDeviceLookup::getAvFoundationDeviceAvFoundation(int screen)
{
    // A negative screen is sorted out before the cast to unsigned.
    const int index = screen >= 0 ? getAVIndexForScreen(static_cast<unsigned>(screen)) : -1;
    if (index >= 0)
        return index;
    KivLogger::error("Video: Can't find AVFoundation video device index for screen " + std::to_string(screen));
    listAVVideoDevices(true);
    return screen;
}

void CaptureDeviceLookup::listAVVideoDevices(bool informationLevel)
{
    // Leaves early when nothing would be logged, because every position below reads the device
    // lists again.
    if (!informationLevel && !KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    std::vector<char> name(2048, '\0');
    for (unsigned position = 0; position < 128; ++position)
    {
        const int index = getVideoDevice(name.data(), static_cast<int>(name.size()), position);
        if (index < 0)
            break;
        const std::string text =
            "Video: Device '" + std::string(name.data()) + "' at index '" + std::to_string(index) + "'";
        if (informationLevel)
            KivLogger::information(text);
        else
            KivLogger::debug(text);
    }
}

} // namespace kiv
