/*
 * Holds what is known of one display and brings it up to date from a freshly read entry.
 * updateDisplayEntry copies changed bounds and the sleep state out of the fresh entry, while the
 * size and offset getters read the same atomic fields, so they need no lock. outputName looks the
 * product name up through displayScreenName on first use, and gpuName passes the question on to
 * the adapter. toString puts all of this into one text.
 */
#include "MacOSDisplayEntry.h"

#include "DisplayConfig.h"
#include "DisplayHub.h"
#include "KivLogger.h"
#include "MacOSDisplayAdapterEntry.h"

#include <cstdio>
#include <vector>

int displayScreenName(char* buffer, int size, unsigned displayID)
{
    std::string name;
    const kiv::DisplayNameResult result = kiv::DisplayConfig::displayList().productName(displayID, name);
    // Stays 0 for both substitute texts, so a caller can tell them from a real product name.
    int found = 0;
    if (result == kiv::DisplayNameResult::ProductName)
        found = 1;
    else
        name = result == kiv::DisplayNameResult::NoProductName ? "Virtual/Headless Display" : "Offline";
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, static_cast<size_t>(size), "%s", name.c_str());
    return found;
}

namespace kiv {

MacOSDisplayEntry::MacOSDisplayEntry()
    : m_displayID(0), m_screenX(0), m_screenY(0), m_screenWidth(0), m_screenHeight(0), m_asleep(false)
{
}

MacOSDisplayEntry::~MacOSDisplayEntry() = default;

int MacOSDisplayEntry::width()
{
    return m_screenWidth;
}

int MacOSDisplayEntry::height()
{
    return m_screenHeight;
}

int MacOSDisplayEntry::xoffset()
{
    return m_screenX;
}

int MacOSDisplayEntry::yoffset()
{
    return m_screenY;
}

bool MacOSDisplayEntry::isLoginDisplay()
{
    return !m_uuid;
}

std::string MacOSDisplayEntry::outputName()
{
    // Held during the lookup as well, so two threads asking at once do not both fill m_outputName.
    std::lock_guard<std::mutex> lock(m_outputNameMutex);
    if (m_outputName.empty())
    {
        std::vector<char> buffer(2048, '\0');
        displayScreenName(buffer.data(), static_cast<int>(buffer.size()), m_displayID);
        m_outputName = buffer.data();
    }
    return m_outputName;
}

std::string MacOSDisplayEntry::gpuName()
{
    if (m_adapter == nullptr)
        return "unknown";
    return m_adapter->adapterIDString();
}

std::string MacOSDisplayEntry::toString(bool verbose)
{
    std::string text;
    if (verbose)
    {
        // Read once, because the atomics may change meanwhile: the size printed and the size
        // compared with the stream are then the same.
        const int w = width();
        const int h = height();
        text = "  display index " + std::to_string(m_displayIdx) + "\n" + "    screen: " + outputName() +
               ", w/h: " + std::to_string(w) + "/" + std::to_string(h);
        // The stream size appears only when it differs: a 2560x1440 screen streamed at 1280x720
        // gives "w/h: 2560/1440 (=> 1280/720)".
        if (m_streamWidth != w || m_streamHeight != h)
            text += " (=> " + std::to_string(m_streamWidth) + "/" + std::to_string(m_streamHeight) + ")";
        text += ", x/y-offsets: " + std::to_string(xoffset()) + "/" + std::to_string(yoffset());
    }
    else
        text = DisplayEntry::toString(false);
    // State 2 wins over the sleep flag, so an offline display is shown as neither asleep nor
    // active.
    if (m_state == 2)
        text += " (offline)";
    else
        text += m_asleep ? " (asleep)" : " (active)";
    if (m_uuid)
        text += ", id: " + m_uuid->toString();
    else
        text += ", login screen";
    return text;
}

// Returns true only when position or size changed; a change of the sleep state alone is stored but
// gives false. A null entry or one of another type changes nothing.
bool MacOSDisplayEntry::updateDisplayEntry(DisplayEntry* freshEntry)
{
    auto* fresh = dynamic_cast<MacOSDisplayEntry*>(freshEntry);
    if (fresh == nullptr)
        return false;
    struct Side
    {
        // A reference, so the assignment in the loop writes the member itself, while theirs is a
        // copy that stays the same from comparison to store.
        std::atomic<int32_t>& mine;
        int32_t theirs;
        const char* text;
    };
    // "Bottom" names the top edge: the log text keeps the established wording.
    Side sides[] = {{m_screenWidth, fresh->m_screenWidth, ": Width updated "},
                    {m_screenHeight, fresh->m_screenHeight, ": Height updated "},
                    {m_screenX, fresh->m_screenX, ": Left updated "},
                    {m_screenY, fresh->m_screenY, ": Bottom updated "}};
    bool changed = false;
    for (Side& side : sides)
    {
        if (side.mine == side.theirs)
            continue;
        KIV_DEBUG(m_label + side.text + std::to_string(side.mine) + " -> " + std::to_string(side.theirs));
        side.mine = side.theirs;
        changed = true;
    }
    // Runs once after all four values are stored. Going from 1920x1080 to 2560x1440 logs two
    // updates but adjusts the stream a single time.
    if (changed)
        adjustStreamParameter(false);
    const bool asleep = fresh->m_asleep;
    // Only the transition acts, so a display that stays asleep does not reset the keep-awake again
    // on each update.
    if (asleep != m_asleep)
    {
        if (asleep)
        {
            KIV_DEBUG(m_label + ": => asleep");
            if (DisplayHub::get()->clientCount() > 0)
                DisplayHub::get()->resetKeepAwake();
        }
        else
            KIV_DEBUG(m_label + ": => active");
        m_asleep = asleep;
    }
    return changed;
}

} // namespace kiv
