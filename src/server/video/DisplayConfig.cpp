/*
 * Keeps the record of adapters and displays in step with the system. A load fills a configuration
 * from the display backend; updateConfig() loads a second one and merges the differences into
 * g_currentConfig, matching displays by UUID. Entries are not freed, nor those in use renumbered,
 * while video sources are registered: they are marked offline or given a pending number, and
 * garbageCollection() finishes the work once the user count is zero. The shared record is guarded
 * by m_configMutex, which must be recursive because locked methods call one another.
 */
#include "DisplayConfig.h"

#include "DisplayHub.h"
#include "DisplayList.h"
#include "KivLogger.h"
#include "MacOSDisplayAdapterEntry.h"
#include "MacOSDisplayEntry.h"
#include "ServerDisplayEvent.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace kiv {

DisplayConfig DisplayConfig::g_currentConfig;
KivMutex DisplayConfig::m_configMutex;

namespace {

/// The most displays a configuration takes.
constexpr int kMaxDisplays = 64;

// Set once a session kind has been noted; it chooses between "Started in" and "Changed to" in the
// log.
std::atomic<bool> s_first{false};
// Each of these two flags is cleared when the other kind of session is loaded, so going back is
// announced again while repeated loads stay quiet.
std::atomic<bool> s_loggedRegularSession{false};
std::atomic<bool> s_loggedLoginSession{false};
std::atomic<bool> s_firstTime{false};

// Guards the pointer only, not the use of the backend: displayList() hands out a reference that
// outlives the lock.
std::mutex s_displayListMutex;
std::unique_ptr<DisplayList> s_displayList;

bool debugLogging()
{
    return KivLogger::debugOn(KivLogger::m_kivPocoLogger);
}

/// The UUID that stands in for a missing one: a fixed prefix, then the id in
/// decimal, padded to twelve digits, read as hexadecimal digits.
DisplayUuid uuidFromDisplayID(uint32_t id)
{
    // The id is made signed first: 5 gives 000000000005, 0xFFFFFFFF gives 0000000000-1. A signed
    // 32-bit number has at most eleven characters, so the padded text is exactly twelve long.
    std::string digits = std::to_string(static_cast<int32_t>(id));
    if (digits.size() < 12)
        digits.insert(0, 12 - digits.size(), '0');
    DisplayUuid uuid;
    // When the text is refused, the UUID is derived from it as a name. Either way the same id
    // gives the same input on every load, which matching by UUID depends on.
    if (!DisplayUuid::fromString("98726600-0000-0000-0000-" + digits, uuid))
        uuid = DisplayUuid::fromName("display id " + digits);
    return uuid;
}

bool uuidMissing(const DisplayUuid& uuid)
{
    // Six leading 0xFF bytes are enough to count as missing; the other ten are not looked at.
    return std::all_of(uuid.bytes.begin(), uuid.bytes.begin() + 6, [](uint8_t b) { return b == 0xFF; });
}

/// A display query that failed only for want of a file descriptor tells
/// nothing about the displays: the load fails instead of finding none.
void throwWhenOutOfDescriptors()
{
    // Callers set errno to 0 just before their query; otherwise an EMFILE left by an earlier call
    // would be blamed on this one.
    if (errno == EMFILE)
        throw Poco::SystemException("No file descriptor left to reach the displays");
}

// A display of -1 means that the event concerns no single display.
void postDisplayEvent(KivEvent::KivEventType type, int display)
{
    DisplayHub::get()->postToHub(new ServerDisplayEvent(type, display));
}

} // namespace

DisplayConfig::DisplayConfig()
    : m_displayUsers(0), m_gcPending(false), m_displaysAdded(false), m_displaysOffline(false), m_displaysUpdated(false),
      m_indexChanged(false)
{
}

DisplayConfig::~DisplayConfig()
{
    clear();
}

// m_displays owns the displays and the adapters merely point to them, so each display is deleted
// once, through the second loop. A display taken out of m_displays is no longer freed here.
void DisplayConfig::clear()
{
    for (MacOSDisplayAdapterEntry* adapter : m_adapters)
        delete adapter;
    m_adapters.clear();
    for (MacOSDisplayEntry* display : m_displays)
        delete display;
    m_displays.clear();
}

DisplayList& DisplayConfig::displayList()
{
    std::lock_guard<std::mutex> lock(s_displayListMutex);
    // The backend is created on first use, unless setDisplayList() has supplied one.
    if (!s_displayList)
    {
        s_displayList = DisplayList::create();
        KIV_DEBUG("Display backend: " + s_displayList->describe());
    }
    return *s_displayList;
}

void DisplayConfig::setDisplayList(std::unique_ptr<DisplayList> list)
{
    std::lock_guard<std::mutex> lock(s_displayListMutex);
    // The earlier backend is destroyed here, so references obtained from displayList() before this
    // call must no longer be used. After a null list the next displayList() call creates a backend
    // again.
    s_displayList = std::move(list);
}

// Returns the shared configuration and the log flags to their starting values; the backend in use
// stays.
void DisplayConfig::resetForTest()
{
    KivScopedLock lock(&m_configMutex);
    g_currentConfig.clear();
    g_currentConfig.m_displayUsers = 0;
    g_currentConfig.m_gcPending = false;
    g_currentConfig.m_displaysAdded = false;
    g_currentConfig.m_displaysOffline = false;
    g_currentConfig.m_displaysUpdated = false;
    g_currentConfig.m_indexChanged = false;
    s_first = false;
    s_loggedRegularSession = false;
    s_loggedLoginSession = false;
    s_firstTime = false;
}

// --- loading -----------------------------------------------------------------

bool DisplayConfig::loadGlobalConfig(bool quiet)
{
    return g_currentConfig.loadConfig(quiet);
}

// Adds to the lists without emptying them, so it expects a configuration that has not been loaded
// yet. Any exception, such as running out of file descriptors, becomes false.
bool DisplayConfig::loadConfig(bool quiet)
{
    try
    {
        loadDisplayAdapters(quiet);
        loadSystemDisplays(quiet);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

bool DisplayConfig::loadSystemDisplays(bool /*quiet*/)
{
    return true;
}

int DisplayConfig::loadDisplayAdapters(bool quiet)
{
    auto* adapter = new MacOSDisplayAdapterEntry();
    adapter->setDisplayAdapterIdx(0);
    // Linked before the queries below, which may throw: the configuration then already owns the
    // adapter, and clear() frees it.
    m_adapters.push_back(adapter);

    std::vector<DisplayInfo> online;
    errno = 0;
    // A failure for another reason goes on with what the list holds; if that is nothing, the login
    // screen path below is taken.
    if (!displayList().onlineDisplays(online))
        throwWhenOutOfDescriptors();
    int count = static_cast<int>(online.size());
    if (count == 0 || DisplayHub::get()->atLoginWindow())
        return addLoginScreenDisplay(adapter, quiet);

    if (!s_loggedRegularSession)
    {
        if (debugLogging())
            KivLogger::debug(std::string(s_first ? "Changed to" : "Started in") + " MacOS X regular session, " +
                             std::to_string(count) + " display(s) found");
        s_first = true;
    }
    if (count > kMaxDisplays)
    {
        KivLogger::warning("Found " + std::to_string(count) + " but only " + std::to_string(kMaxDisplays) +
                           " are supported");
        // The limit applies to the system's list, before mirrored displays are dropped.
        count = kMaxDisplays;
    }

    int index = 0;
    bool mirrorTaken = false;
    for (int i = 0; i < count; ++i)
    {
        const DisplayInfo& info = online[static_cast<size_t>(i)];
        // Only the first display of any mirror set stands for the set.
        if (info.inMirrorSet)
        {
            if (mirrorTaken)
                continue;
            mirrorTaken = true;
        }
        auto* display = new MacOSDisplayEntry();
        // index counts the displays kept, not the loop steps: with two mirrored displays followed
        // by a separate one, the first gets 0, the second is skipped and the third gets 1.
        display->setDisplayIdx(index);
        display->m_outputName.clear();
        display->m_screenX = static_cast<int32_t>(info.x);
        display->m_screenY = static_cast<int32_t>(info.y);
        display->m_screenWidth = static_cast<int32_t>(info.width);
        display->m_screenHeight = static_cast<int32_t>(info.height);
        display->m_displayID = info.id;
        if (uuidMissing(info.uuid))
        {
            if (!s_firstTime.exchange(true))
                KIV_DEBUG("Can't create UUDIs from displayID");
            display->m_uuid.reset(new DisplayUuid(uuidFromDisplayID(info.id)));
        }
        else
            display->m_uuid.reset(new DisplayUuid(info.uuid));
        display->m_adapter = adapter;
        display->adjustStreamParameter(quiet);
        display->m_asleep = info.asleep;
        // The display goes into both lists: the adapter's for lookup by device, m_displays for
        // ownership. Code that removes it must take it out of both.
        adapter->m_displays.push_back(display);
        m_displays.push_back(display);
        ++index;
    }
    s_loggedLoginSession = false;
    s_loggedRegularSession = true;
    // This is the number of adapters, not of displays.
    return static_cast<int>(m_adapters.size());
}

int DisplayConfig::addLoginScreenDisplay(MacOSDisplayAdapterEntry* adapter, bool quiet)
{
    // Read before the flag is set at the end, so that both messages of this method appear on the
    // same load.
    const bool announce = !s_loggedLoginSession;
    if (announce)
    {
        if (debugLogging())
            KivLogger::debug(std::string(s_first ? "Changed to" : "Started in") + " MacOS X login session");
        s_first = true;
    }
    DisplayList& list = displayList();
    uint32_t mainID = 0;
    int width = 0;
    int height = 0;
    // Without a usable main display the size is taken from an image of it. mainID may then still
    // be 0.
    if (!list.mainDisplay(mainID, width, height) || height <= 0)
    {
        errno = 0;
        if (!list.mainDisplayImageSize(width, height))
        {
            throwWhenOutOfDescriptors();
            // Connected clients are told first: the display monitor does that
            // and ends the server, outside the display lock held here.
            if (DisplayHub::get()->clientCount() > 0)
                throw Poco::IOException("No display left");
            KivLogger::error("No active displays, shutting down server");
            DisplayHub::get()->exitProcess(42, "No displays found");
        }
    }
    // No UUID is assigned to this record. adapterLookupDisplay() pairs two records that both lack
    // one, which is how the login display is recognised on the next load.
    auto* display = new MacOSDisplayEntry();
    display->m_screenWidth = width;
    display->m_screenHeight = height;
    display->setDisplayIdx(0);
    display->m_outputName.clear();
    display->m_screenX = 0;
    display->m_screenY = 0;
    display->m_displayID = mainID;
    display->m_asleep = false;
    display->m_adapter = adapter;
    display->adjustStreamParameter(quiet);
    m_displays.push_back(display);
    adapter->m_displays.push_back(display);
    if (announce && debugLogging())
        KivLogger::debug("Login screen resolution " + std::to_string(width) + "x" + std::to_string(height));
    s_loggedLoginSession = true;
    s_loggedRegularSession = false;
    return 1;
}

// --- users and clean-up --------------------------------------------------------

bool DisplayConfig::registerDisplay(MacOSDisplayEntry* display, const std::string& videoSourceName, bool viaAdapter)
{
    KivScopedLock lock(&m_configMutex);
    // The two kinds of use are counted apart: through the adapter only its source count changes,
    // otherwise the total and the display's own count do. The matching unregisterDisplay() call
    // must pass the same viaAdapter, or the counts drift.
    if (viaAdapter)
    {
        if (display->m_adapter != nullptr)
            display->m_adapter->attach(videoSourceName);
    }
    else
    {
        // The total decides when clean-up may run; the display's own count decides whether its
        // loss or renumbering concerns a client.
        ++g_currentConfig.m_displayUsers;
        ++display->m_userCount;
    }
    return true;
}

bool DisplayConfig::unregisterDisplay(MacOSDisplayEntry* display, const std::string& videoSourceName, bool viaAdapter)
{
    KivScopedLock lock(&m_configMutex);
    if (viaAdapter)
    {
        if (display->m_adapter != nullptr)
            display->m_adapter->detach(videoSourceName);
    }
    else
    {
        --g_currentConfig.m_displayUsers;
        --display->m_userCount;
    }
    // The last user's departure runs the postponed clean-up. An event follows only if a display
    // was renumbered, not for a mere removal. An offline display may be deleted here, so the
    // caller must not use its pointer afterwards.
    if (g_currentConfig.m_gcPending && g_currentConfig.m_displayUsers == 0 && garbageCollection())
        postDisplayEvent(KivEvent::VS_ScreenLayoutUpdate, -1);
    return true;
}

// Frees offline displays, then hands out the pending numbers. It deletes entries without looking
// at their user counts, so it may run only when m_displayUsers is 0, as both callers check.
// Returns true when a number changed.
bool DisplayConfig::garbageCollection()
{
    KIV_DEBUG("Running GarbageCollection on display config");
    KivScopedLock lock(&m_configMutex);
    DisplayConfig& config = g_currentConfig;
    for (MacOSDisplayAdapterEntry* adapter : config.m_adapters)
    {
        for (auto it = adapter->m_displays.begin(); it != adapter->m_displays.end();)
        {
            MacOSDisplayEntry* display = *it;
            if (display->m_state != 2)
            {
                ++it;
                continue;
            }
            // erase() returns the next position, which keeps the walk valid; the display leaves
            // both lists before it is deleted.
            it = adapter->m_displays.erase(it);
            config.m_displays.remove(display);
            KIV_DEBUG("Unlinked display, id '" + display->m_label + "'");
            delete display;
        }
    }
    bool renumbered = false;
    for (MacOSDisplayAdapterEntry* adapter : config.m_adapters)
    {
        for (MacOSDisplayEntry* display : adapter->m_displays)
        {
            const int pending = display->m_pendingDisplayIdx;
            // -1 means that no new number is waiting. If display 1 of 0, 1 and 2 vanished, the
            // last one waits with 1 pending and takes it here.
            if (pending == -1 || pending == display->m_displayIdx)
                continue;
            const std::string oldLabel = display->m_label;
            display->setDisplayIdx(pending);
            display->m_pendingDisplayIdx = -1;
            KIV_DEBUG(display->m_label + ": Assigned new display id.  Previous id: '" + oldLabel + "'");
            renumbered = true;
        }
    }
    config.m_gcPending = false;
    return renumbered;
}

// --- change detection ------------------------------------------------------------

bool DisplayConfig::updateConfig()
{
    return updateConfig(nullptr, nullptr);
}

// Compares a fresh load with the shared configuration in three passes: vanished or renumbered
// displays, new or returning ones, then changed bounds. The order matters, since the second pass
// moves entries out of the fresh configuration that the first still has to find there. Returns
// whether displays were added, changed or lost.
bool DisplayConfig::updateConfig(int* before, int* after)
{
    DisplayConfig& current = g_currentConfig;
    {
        KivScopedLock lock(&m_configMutex);
        // The flags describe one update only, so the results of the previous one are cleared
        // first.
        current.m_displaysAdded = false;
        current.m_displaysOffline = false;
        current.m_displaysUpdated = false;
        current.m_indexChanged = false;
    }
    // Loaded without the lock: the fresh configuration is ours alone.
    std::unique_ptr<DisplayConfig> fresh(new DisplayConfig());
    try
    {
        fresh->loadDisplayAdapters(true);
        fresh->loadSystemDisplays(true);
    }
    catch (...)
    {
        // The known displays are kept as they were; a failed load must not look like the loss of
        // all displays.
        KivLogger::critical("Can't load new display configuration");
        return false;
    }

    KivScopedLock lock(&m_configMutex);
    if (before != nullptr)
        *before = getDisplayCount();
    const int oldCount = current.getOnlineDisplayCount();
    const int newCount = fresh->getOnlineDisplayCount();
    // Going from 3 to 1 or from 2 to 0 counts, 3 to 2 does not. Such a change holds back the
    // events below.
    const bool severalToOne = oldCount >= 2 && newCount < 2;
    const bool oneToSeveral = oldCount < 2 && newCount >= 2;
    bool sent = false;

    MacOSDisplayAdapterEntry* currentAdapter = current.lookupAdapterEntry(nullptr);
    MacOSDisplayAdapterEntry* freshAdapter = fresh->lookupAdapterEntry(nullptr);
    if (currentAdapter == nullptr || freshAdapter == nullptr)
    {
        KivLogger::critical("No active displays found");
        return false;
    }

    // Vanished and renumbered displays.
    const std::list<MacOSDisplayEntry*> currentDisplays = currentAdapter->m_displays;
    for (MacOSDisplayEntry* display : currentDisplays)
    {
        if (display->m_state == 2)
            continue;
        MacOSDisplayEntry* same = fresh->adapterLookupDisplay(freshAdapter, display);
        if (same == nullptr)
        {
            // Marked offline rather than deleted, because a video source may still hold the
            // pointer.
            display->m_state = 2;
            current.m_displaysOffline = true;
            KivLogger::information(display->m_label + ": Display went offline: " + display->toString(false));
            if (display->isLoginDisplay() || display->m_userCount < 1 || severalToOne)
                continue;
            const int index = display->m_displayIdx;
            // Asks whether another display now answers to this number. If 1 of 0, 1 and 2
            // vanishes, the fresh load numbers the rest 0 and 1, so a switch is reported for 1. If
            // 2 vanishes, nobody has that number and the screen is reported offline.
            if (fresh->getDisplayByIdx(index, nullptr) != nullptr || current.getDisplayByIdx(index, display) != nullptr)
            {
                KIV_DEBUG(display->m_label + ": New display with id: " + std::to_string(index));
                postDisplayEvent(KivEvent::VS_DisplaySwitchChange, index);
            }
            else
            {
                KIV_DEBUG(display->m_label + ": No new display with id: " + std::to_string(index));
                logDisplays(false, false);
                postDisplayEvent(KivEvent::VS_ScreenOffline, index);
            }
            // Remembered so that the general renumbering event near the end is not sent on top of
            // this one.
            sent = true;
            continue;
        }
        const int newIndex = same->m_displayIdx;
        if (newIndex == display->m_displayIdx)
            continue;
        // An unused display can take its new number at once. One in use keeps the old number,
        // which its users know it by, until garbageCollection() runs.
        if (display->m_userCount < 1)
        {
            const std::string oldLabel = display->m_label;
            display->setDisplayIdx(newIndex);
            KIV_DEBUG(display->m_label + ": Assgined new display id.  Previous id: '" + oldLabel + "'");
        }
        else
        {
            KivLogger::information(display->m_label + ": Index changed, " + std::to_string(display->m_displayIdx) +
                                   " => " + std::to_string(newIndex) + ", need to disconnect client(s)");
            display->m_pendingDisplayIdx = newIndex;
            current.m_indexChanged = true;
        }
    }

    // New and returning displays.
    const std::list<MacOSDisplayEntry*> freshDisplays = freshAdapter->m_displays;
    // Used for the log text only; it does not number the new display.
    int foundBefore = 0;
    // The walk goes over a copy, because unlinkDisplay() removes entries from the adapter's own
    // list on the way.
    for (MacOSDisplayEntry* display : freshDisplays)
    {
        MacOSDisplayEntry* same = current.adapterLookupDisplay(currentAdapter, display);
        if (same != nullptr)
        {
            // A returning display gets its old entry back, so pointers held by its users stay
            // good. The lookup includes offline entries for this reason.
            if (same->m_state == 2)
            {
                KivLogger::information(same->m_label + ": Configured display back online: " + same->toString(false));
                same->m_state = 1;
                current.m_displaysAdded = true;
            }
            ++foundBefore;
            continue;
        }
        // Moves ownership: once unlinked, the display is not deleted along with the fresh
        // configuration. This has to happen before m_adapter changes, since unlinkDisplay() uses
        // that pointer to find the adapter list to clean.
        fresh->unlinkDisplay(display);
        display->m_adapter = currentAdapter;
        current.m_displays.push_back(display);
        currentAdapter->m_displays.push_back(display);
        KivLogger::information(display->m_label + ": New display online: " + display->toString(false) +
                               ", index = " + std::to_string(foundBefore));
        current.m_displaysAdded = true;
    }

    // Changed bounds.
    for (MacOSDisplayEntry* display : currentAdapter->m_displays)
    {
        // Displays just moved over have no counterpart left in the fresh configuration and are
        // passed by.
        MacOSDisplayEntry* same = fresh->adapterLookupDisplay(freshAdapter, display);
        if (same != nullptr && display->updateDisplayEntry(same))
            current.m_displaysUpdated = true;
    }

    current.m_gcPending = current.m_displaysOffline || current.m_displaysAdded || current.m_indexChanged;
    // With users registered the work waits, and unregisterDisplay() does it when the last one
    // leaves.
    if (current.m_gcPending && current.m_displayUsers == 0)
        garbageCollection();

    if (!sent && current.m_indexChanged && !severalToOne && !oneToSeveral)
    {
        KIV_DEBUG("Display ids changed, while client still connected");
        postDisplayEvent(KivEvent::VS_DisplaySwitchChange, -1);
    }

    // Checked after the clean-up, which may have removed the last entry.
    if (current.m_displays.empty())
    {
        KivLogger::critical("No active displays found");
        return false;
    }
    if (after != nullptr)
        *after = getDisplayCount();
    // A renumbering alone does not count as a change here.
    return current.m_displaysAdded || current.m_displaysUpdated || current.m_displaysOffline;
}

// --- lookups and counts ------------------------------------------------------------

MacOSDisplayEntry* DisplayConfig::getDisplayByIdx(int index, MacOSDisplayEntry* exclude)
{
    KivScopedLock lock(&m_configMutex);
    // Searches this object's own list, so a fresh configuration can be asked as well as the shared
    // one. Offline entries are skipped because they keep their number, which a new display may
    // already carry.
    for (MacOSDisplayEntry* display : m_displays)
        if (display->m_displayIdx == index && display->m_state != 2 && display != exclude)
            return display;
    return nullptr;
}

int DisplayConfig::getDisplayCount()
{
    KivScopedLock lock(&m_configMutex);
    return g_currentConfig.getOnlineDisplayCount();
}

int DisplayConfig::getAdapterCount()
{
    KivScopedLock lock(&m_configMutex);
    int count = 0;
    for (MacOSDisplayAdapterEntry* adapter : g_currentConfig.m_adapters)
        if (adapter->m_state != 2)
            ++count;
    return count;
}

// Takes no lock: for the shared configuration the caller must hold it, a fresh one belongs to its
// loader alone.
int DisplayConfig::getOnlineDisplayCount()
{
    int count = 0;
    for (MacOSDisplayEntry* display : m_displays)
        if (display->m_state != 2)
            ++count;
    return count;
}

MacOSDisplayEntry* DisplayConfig::getDisplayOfAdapter(MacOSDisplayAdapterEntry* adapter, int n)
{
    for (MacOSDisplayEntry* display : m_displays)
    {
        if (display->m_adapter != adapter)
            continue;
        // n counts from 0 among this adapter's displays, offline ones included.
        if (n-- == 0)
            return display;
    }
    return nullptr;
}

MacOSDisplayEntry* DisplayConfig::adapterLookupDisplay(MacOSDisplayAdapterEntry* adapter, MacOSDisplayEntry* wanted)
{
    for (MacOSDisplayEntry* display : m_displays)
    {
        if (display->m_adapter != adapter)
            continue;
        // Two records without a UUID match each other; one with and one without never do.
        if (!display->m_uuid && !wanted->m_uuid)
            return display;
        if (display->m_uuid && wanted->m_uuid && *display->m_uuid == *wanted->m_uuid)
            return display;
    }
    return nullptr;
}

// The argument is not consulted: the first adapter is returned, or null before a load.
MacOSDisplayAdapterEntry* DisplayConfig::lookupAdapterEntry(MacOSDisplayAdapterEntry* /*adapter*/)
{
    return m_adapters.empty() ? nullptr : m_adapters.front();
}

MacOSDisplayAdapterEntry* DisplayConfig::getDisplayAdapterEntry(int index)
{
    for (MacOSDisplayAdapterEntry* adapter : m_adapters)
        if (adapter->m_adapterIdx == index)
            return adapter;
    return nullptr;
}

MacOSDisplayAdapterEntry* DisplayConfig::getDisplayAdapterEntryByID(const std::string& id)
{
    for (MacOSDisplayAdapterEntry* adapter : m_adapters)
        if (adapter->adapterIDString() == id)
            return adapter;
    return nullptr;
}

// Takes the display out of both lists without deleting it; the caller becomes responsible for it.
// m_adapter keeps its value.
bool DisplayConfig::unlinkDisplay(MacOSDisplayEntry* display)
{
    auto it = std::find(m_displays.begin(), m_displays.end(), display);
    if (it == m_displays.end())
        return false;
    m_displays.erase(it);
    if (display->m_adapter != nullptr)
        display->m_adapter->m_displays.remove(display);
    return true;
}

// Nothing is deleted here: the adapter and its displays leave this configuration, and clear() no
// longer frees them.
void DisplayConfig::unlinkDisplayAdapter(MacOSDisplayAdapterEntry* adapter)
{
    m_displays.remove_if([adapter](MacOSDisplayEntry* display) { return display->m_adapter == adapter; });
    m_adapters.remove(adapter);
}

void DisplayConfig::adjustStreamParameters(bool quiet)
{
    KivScopedLock lock(&m_configMutex);
    for (MacOSDisplayEntry* display : g_currentConfig.m_displays)
        display->adjustStreamParameter(quiet);
}

// --- logs --------------------------------------------------------------------------

void DisplayConfig::logDisplays(bool verbose, bool force)
{
    KivScopedLock lock(&m_configMutex);
    std::string text = "Attached displays:";
    for (MacOSDisplayEntry* display : g_currentConfig.m_displays)
        text += "\n" + display->toString(verbose);
    KivLogger::debugFL(text, force);
}

void DisplayConfig::logAdapters(bool verbose)
{
    if (!debugLogging())
        return;
    KivScopedLock lock(&m_configMutex);
    std::string text;
    for (MacOSDisplayAdapterEntry* adapter : g_currentConfig.m_adapters)
        text += adapter->toString(verbose) + "\n";
    std::string indented;
    for (char c : text)
    {
        // Two spaces after each newline indent the lines that follow: "A", newline, "B", newline
        // ends in a newline and two spaces, which the loop below trims off.
        indented += c;
        if (c == '\n')
            indented += "  ";
    }
    while (!indented.empty() && std::isspace(static_cast<unsigned char>(indented.back())))
        indented.pop_back();
    KivLogger::debug("Attached display devices:" + indented);
}

bool logAdapters(bool /*verbose*/)
{
    return true;
}

bool logVideoDrivers(bool /*verbose*/)
{
    return true;
}

} // namespace kiv
