#pragma once
// Shared set-up of the video tests: displays in the current display
// configuration, the staged encoder stand-in, the encoder processes of this
// test process, a hub that records what the video sources ask of it.

#include "DisplayConfig.h"
#include "KivBaseConfig.h"
#include "KivOSCmd.h"
#include "MacOSDisplayEntry.h"
#include "ServerConfig.h"
#include "VideoHub.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tessel_test {

/// The process's configuration object, created on first use, so that the
/// settings' getters read it like a running server's.
inline Poco::Util::LayeredConfiguration& videoConfiguration()
{
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
    return kiv::KivBaseConfig::m_baseConfig.load()->m_config;
}

/// Sets a setting in memory for a test; loads it first, so that the cached
/// getter keeps the value set here.
template <typename Entry, typename Value>
void setVideoSetting(Entry& entry, Value value)
{
    videoConfiguration();
    entry.get();
    entry.m_value.store(value);
}

/// Adds a display to the current configuration for the life of the object.
class TestDisplay
{
public:
    TestDisplay(int index, int width, int height, int x = 0, int y = 0) : m_entry(new kiv::MacOSDisplayEntry())
    {
        m_entry->m_screenX = x;
        m_entry->m_screenY = y;
        m_entry->m_screenWidth = width;
        m_entry->m_screenHeight = height;
        m_entry->setDisplayIdx(index);
        m_entry->adjustStreamParameter(true);
        kiv::KivScopedLock lock(&kiv::DisplayConfig::m_configMutex);
        kiv::DisplayConfig::g_currentConfig.m_displays.push_back(m_entry.get());
    }
    ~TestDisplay()
    {
        kiv::KivScopedLock lock(&kiv::DisplayConfig::m_configMutex);
        kiv::DisplayConfig::g_currentConfig.m_displays.remove(m_entry.get());
    }
    kiv::MacOSDisplayEntry* get() const { return m_entry.get(); }
    void resize(int width, int height)
    {
        m_entry->m_screenWidth = width;
        m_entry->m_screenHeight = height;
        m_entry->adjustStreamParameter(true);
    }

private:
    std::unique_ptr<kiv::MacOSDisplayEntry> m_entry;
};

/// Points the application folder at the staged bundle's MacOS folder, where
/// the "ffmpeg" stand-in lies.
inline void useStagedTools()
{
    kiv::gAppPath = TESSEL_TEST_STAGE_MACOS;
}

/// Process ids of this process's children that run ffmpeg.
inline std::vector<int> encoderChildren()
{
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    const int self = ::getpid();
    while (dirent* entry = ::readdir(proc))
    {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ..."
        const size_t close = line.rfind(')');
        const size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && comm == "ffmpeg" && state != 'Z')
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

/// A hub that records the access limitation and the reports it gets.
class RecordingVideoHub : public kiv::VideoHub
{
public:
    RecordingVideoHub() { kiv::VideoHub::setInstance(this); }
    ~RecordingVideoHub() override { kiv::VideoHub::setInstance(nullptr); }

    bool isCapturingCursor() override { return m_cursor; }
    bool accessLimited(bool) override { return m_limited; }
    bool enableAccessLimitation(bool) override
    {
        ++m_enables;
        m_limited = true;
        return true;
    }
    bool disableAccessLimitation(bool) override
    {
        ++m_disables;
        m_limited = false;
        return true;
    }
    void postVideoSourceEvent(kiv::KivEvent::KivEventType type, const std::string&, int display) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.emplace_back(type, display);
    }

    std::vector<std::pair<kiv::KivEvent::KivEventType, int>> reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    bool m_cursor = true;
    bool m_limited = false;
    int m_enables = 0;
    int m_disables = 0;

private:
    std::mutex m_mutex;
    std::vector<std::pair<kiv::KivEvent::KivEventType, int>> m_reports;
};

} // namespace tessel_test
