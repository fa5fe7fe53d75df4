/*
 * Answers display queries from a scripted set of facts instead of a real screen. Each query locks
 * the shared FakeDisplays and reads the facts as they are at that moment, so an edit from another
 * thread shows up between two calls and not within one. The queries for the list, the main display
 * and its image size fail while the facts say the displays are unreachable.
 */
#include "FakeDisplayList.h"

namespace tessel_test {

// The UUID depends on the name alone, so two displays made with the same name share it even when
// their ids differ.
kiv::DisplayInfo FakeDisplays::display(const std::string& name, uint32_t id, int x, int y, int width, int height)
{
    kiv::DisplayInfo info;
    info.name = name;
    info.id = id;
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    info.uuid = kiv::DisplayUuid::fromName("fake " + name);
    return info;
}

bool FakeDisplayList::onlineDisplays(std::vector<kiv::DisplayInfo>& displays)
{
    std::lock_guard<std::mutex> lock(m_displays->m_mutex);
    ++m_displays->m_reads;
    // The read is counted and the list emptied before the reachability check, so a failed read
    // counts too and leaves no old entries.
    displays.clear();
    if (!m_displays->m_facts.reachable)
        return false;
    displays = m_displays->m_facts.displays;
    return true;
}

bool FakeDisplayList::mainDisplay(uint32_t& id, int& width, int& height)
{
    std::lock_guard<std::mutex> lock(m_displays->m_mutex);
    const FakeDisplayFacts& facts = m_displays->m_facts;
    if (!facts.reachable)
        return false;
    // A scripted main display wins and need not be in the list. With a width of 0, the first
    // listed display is used.
    if (facts.mainWidth > 0)
    {
        id = facts.mainId;
        width = facts.mainWidth;
        height = facts.mainHeight;
        return true;
    }
    if (facts.displays.empty())
        return false;
    id = facts.displays.front().id;
    width = static_cast<int>(facts.displays.front().width);
    height = static_cast<int>(facts.displays.front().height);
    return true;
}

bool FakeDisplayList::mainDisplayImageSize(int& width, int& height)
{
    std::lock_guard<std::mutex> lock(m_displays->m_mutex);
    const FakeDisplayFacts& facts = m_displays->m_facts;
    if (!facts.reachable || !facts.imageAvailable || facts.imageWidth <= 0 || facts.imageHeight <= 0)
        return false;
    width = facts.imageWidth;
    height = facts.imageHeight;
    return true;
}

kiv::DisplayNameResult FakeDisplayList::productName(uint32_t id, std::string& name)
{
    std::lock_guard<std::mutex> lock(m_displays->m_mutex);
    name.clear();
    const auto it = m_displays->m_facts.productNames.find(id);
    // An entry in productNames is looked up first and works even for an id that is not listed.
    // Without one, the display list decides between a nameless display and no display.
    if (it != m_displays->m_facts.productNames.end())
    {
        name = it->second;
        return name.empty() ? kiv::DisplayNameResult::NoProductName : kiv::DisplayNameResult::ProductName;
    }
    for (const kiv::DisplayInfo& info : m_displays->m_facts.displays)
        if (info.id == id)
            return kiv::DisplayNameResult::NoProductName;
    return kiv::DisplayNameResult::NoDisplay;
}

void FakeDisplayList::captureDevices(std::vector<std::string>& video, std::vector<std::string>& muxed)
{
    std::lock_guard<std::mutex> lock(m_displays->m_mutex);
    video = m_displays->m_facts.videoDevices;
    muxed = m_displays->m_facts.muxedDevices;
}

int FakeDisplayList::gpuModel(std::string& text)
{
    std::lock_guard<std::mutex> lock(m_displays->m_mutex);
    text = m_displays->m_facts.gpuText;
    return m_displays->m_facts.gpuResult;
}

} // namespace tessel_test
