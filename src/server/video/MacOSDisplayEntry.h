#pragma once
// A display of the machine with its system id, bounds, UUID and sleep state.

#include "DisplayEntry.h"
#include "DisplayList.h"

#include <memory>
#include <mutex>

extern "C" {
/// Writes the product name of the display with that id into buffer (at most
/// size bytes with the terminator): 1 with the product name, else 0 with
/// "Virtual/Headless Display" or "Offline".
__attribute__((visibility("default"))) int displayScreenName(char* buffer, int size, unsigned displayID);
}

namespace kiv {

/// The display entry of this platform; thread rule of DisplayEntry. The
/// output name is filled once, on first use, under its own mutex.
class MacOSDisplayEntry : public DisplayEntry
{
public:
    MacOSDisplayEntry();
    ~MacOSDisplayEntry() override;

    int width() override;
    int height() override;
    int xoffset() override;
    int yoffset() override;
    std::string outputName() override;
    std::string gpuName() override;
    std::string toString(bool verbose) override;
    bool updateDisplayEntry(DisplayEntry* fresh) override;
    bool isLoginDisplay() override;

    std::string m_outputName;
    uint32_t m_displayID;
    std::atomic<int32_t> m_screenX;
    std::atomic<int32_t> m_screenY;
    std::atomic<int32_t> m_screenWidth;
    std::atomic<int32_t> m_screenHeight;
    /// Null for the login-window entry.
    std::unique_ptr<DisplayUuid> m_uuid;
    std::atomic<bool> m_asleep;

private:
    std::mutex m_outputNameMutex;
};

} // namespace kiv
