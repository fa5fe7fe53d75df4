/*
 * Finds a name for the graphics adapter and describes it together with its displays.
 * displayAdapterName asks the display list for the GPU model and turns the answer into text plus a
 * status; adapterIDString calls it when no id is stored yet and keeps the text in m_adapterID.
 * toString uses that id when verbose and appends the description of every display in m_displays.
 */
#include "MacOSDisplayAdapterEntry.h"

#include "DisplayConfig.h"
#include "DisplayList.h"
#include "KivLogger.h"
#include "MacOSDisplayEntry.h"

#include <cstdio>
#include <vector>

int displayAdapterName(char* buffer, int size)
{
    std::string text;
    const int result = kiv::DisplayConfig::displayList().gpuModel(text);
    if (result == 0)
        text = "Generic GPU";
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
    return result;
}

namespace kiv {

MacOSDisplayAdapterEntry::MacOSDisplayAdapterEntry() : m_adapterName("Display") {}

MacOSDisplayAdapterEntry::~MacOSDisplayAdapterEntry() = default;

std::string MacOSDisplayAdapterEntry::adapterNameString()
{
    return m_adapterName;
}

std::string MacOSDisplayAdapterEntry::adapterIDString()
{
    std::lock_guard<std::mutex> lock(m_adapterIDMutex);
    if (m_adapterID.empty())
    {
        std::vector<char> buffer(4096, '\0');
        const int result = displayAdapterName(buffer.data(), static_cast<int>(buffer.size()));
        // Only a negative status is a failure: status 0 comes with "Generic GPU" in the buffer,
        // and that text is cached like a real model.
        if (result < 0)
        {
            // Not cached: the next call asks again.
            KivLogger::error(buffer.data());
            return std::string();
        }
        m_adapterID = buffer.data();
    }
    return m_adapterID;
}

std::string MacOSDisplayAdapterEntry::toString(bool verbose)
{
    std::string text;
    if (verbose)
        text = "Display adapter " + std::to_string(m_adapterIdx) + "\n" + "  device : '" + adapterIDString() + "'";
    else
        text = DisplayAdapterEntry::toString(false);
    for (MacOSDisplayEntry* display : m_displays)
        text += "\n" + display->toString(verbose);
    return text;
}

} // namespace kiv
