#pragma once
// The single display adapter of this platform, named "Display".

#include "DisplayAdapterEntry.h"

#include <mutex>

extern "C" {
/// Writes the GPU model into buffer (at most size bytes with the terminator)
/// and returns 1; "Generic GPU" and 0 when there is none; an error text and
/// -1 when the device list cannot be read.
__attribute__((visibility("default"))) int displayAdapterName(char* buffer, int size);
}

namespace kiv {

/// Adapter entry with the GPU model as its id, read once on first use under
/// its own mutex; otherwise the thread rule of DisplayAdapterEntry.
class MacOSDisplayAdapterEntry : public DisplayAdapterEntry
{
public:
    MacOSDisplayAdapterEntry();
    ~MacOSDisplayAdapterEntry() override;

    std::string adapterNameString() override;
    std::string adapterIDString() override;
    std::string toString(bool verbose) override;

    std::string m_adapterName;
    std::string m_adapterID;

private:
    std::mutex m_adapterIDMutex;
};

} // namespace kiv
