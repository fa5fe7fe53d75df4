#pragma once
// Shared set-up of the display tests: a recording host in place of the
// server, a scripted display list, and a fresh display configuration.

#include "../../common/ConfigTestHelpers.h"
#include "DisplayConfig.h"
#include "DisplayHub.h"
#include "DisplayMonitorThread.h"
#include "FakeDisplayList.h"
#include "KivEvent.h"
#include "ServerDisplayEvent.h"
#include "VideoSourceFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace display_test {

/// An event type and display index as the hub would have received them.
using PostedEvent = std::pair<int, int>;

/// Thrown by RecordingDisplayHub::exitProcess instead of ending the process.
struct ExitRequested : std::runtime_error
{
    ExitRequested(int status, const std::string& reason) : std::runtime_error(reason), m_status(status) {}
    int m_status;
};

/// Records what the display code asks of the server; any thread.
class RecordingDisplayHub : public kiv::DisplayHub
{
public:
    void postToHub(kiv::BaseInternalEvent* event) override
    {
        auto* display = dynamic_cast<kiv::ServerDisplayEvent*>(event);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.emplace_back(static_cast<int>(event->m_type), display != nullptr ? display->m_display : -99);
        }
        event->release();
    }
    uint64_t clientCount() override { return m_clients.load(); }
    void resetKeepAwake() override { ++m_keepAwakeResets; }
    bool atLoginWindow() override { return m_loginWindow.load(); }
    [[noreturn]] void exitProcess(int status, const std::string& reason) override
    {
        throw ExitRequested(status, reason);
    }

    std::vector<PostedEvent> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void clearEvents()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

    std::atomic<uint64_t> m_clients{0};
    std::atomic<int> m_keepAwakeResets{0};
    std::atomic<bool> m_loginWindow{false};

private:
    std::mutex m_mutex;
    std::vector<PostedEvent> m_events;
};

/// Sets the maximum stream size in memory (no limit when either is 0).
inline void setStreamLimit(int width, int height)
{
    kiv::VideoSourceFactory::m_maxAllowedWidth.get();
    kiv::VideoSourceFactory::m_maxAllowedHeight.get();
    kiv::VideoSourceFactory::m_maxAllowedWidth.m_value.store(width);
    kiv::VideoSourceFactory::m_maxAllowedHeight.m_value.store(height);
}

/// Each test starts with an empty display configuration over scripted
/// displays, a recording host and no limit on the stream size.
class DisplayFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings read their cached values only once a configuration exists.
        config_test::layered();
        kiv::DisplayMonitorThread::resetForTest();
        kiv::DisplayConfig::resetForTest();
        m_displays = std::make_shared<tessel_test::FakeDisplays>();
        kiv::DisplayConfig::setDisplayList(
            std::unique_ptr<kiv::DisplayList>(new tessel_test::FakeDisplayList(m_displays)));
        kiv::DisplayHub::install(&m_host);
        setStreamLimit(0, 0);
    }

    void TearDown() override
    {
        kiv::DisplayMonitorThread::resetForTest();
        kiv::DisplayConfig::resetForTest();
        kiv::DisplayConfig::setDisplayList(nullptr);
        kiv::DisplayHub::install(nullptr);
        setStreamLimit(2560, 1440);
    }

    /// n side-by-side displays of 1920x1080, ids 1 to n, names "d1" to "dn".
    static std::vector<kiv::DisplayInfo> row(int n)
    {
        std::vector<kiv::DisplayInfo> displays;
        for (int i = 1; i <= n; ++i)
            displays.push_back(tessel_test::FakeDisplays::display("d" + std::to_string(i), static_cast<uint32_t>(i),
                                                                  (i - 1) * 1920, 0, 1920, 1080));
        return displays;
    }

    static kiv::DisplayConfig& config() { return kiv::DisplayConfig::g_currentConfig; }

    std::shared_ptr<tessel_test::FakeDisplays> m_displays;
    RecordingDisplayHub m_host;
};

} // namespace display_test
