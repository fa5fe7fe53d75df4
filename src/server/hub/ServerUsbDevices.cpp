// The server's record of forwarded USB devices: which devices may be
// forwarded, which need the server cursor in the video, and who uses what.
#include "Server.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "console/OSSession.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

namespace {

// One forwarded device. The address is its identity: usbDeviceConnected refuses a second record
// with the same one, and a disconnect is looked up by it.
struct UsbDeviceRecord
{
    std::string address;
    // Holds the user name when no separate owner was given, so it is the key by which
    // allUsbDevicesDisconnected finds a user's devices.
    std::string owner;
};

// A remote-cursor entry with the addresses of the devices it covers: the
// server cursor stays on while any of them is connected.
struct RemoteCursorEntry
{
    // Name of the device that created the entry; later devices whose names contain it join this
    // entry.
    std::string name;
    std::list<std::string> addresses;
};

// Guards both lists below. It is locked again by a thread that already holds it when
// allUsbDevicesDisconnected calls usbDeviceDisconnected, so it has to stay re-entrant.
KivMutex s_usbDeviceListMutex;
std::list<UsbDeviceRecord> s_devices;
// While this list has entries, m_localCursorTurnedOffByUSBDevice is kept true; the functions here
// change both under the same lock.
std::list<RemoteCursorEntry> s_remoteCursor;

std::mutex s_tagMutex;
bool s_tagsBuilt = false;
std::vector<std::string> s_usbDeviceNameTags;
std::vector<std::string> s_allowedUsbDeviceNameTags;

// Only a to z change, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through untouched.
std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Splits at commas, trims white space and upper-cases, dropping blank pieces: " pen, ,Tablet"
// gives "PEN" and "TABLET". Empty text gives no tags.
std::vector<std::string> splitTags(const std::string& text)
{
    std::vector<std::string> tags;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string::size_type first = piece.find_first_not_of(" \t\r\n\f\v");
        if (first != std::string::npos)
        {
            const std::string::size_type last = piece.find_last_not_of(" \t\r\n\f\v");
            tags.push_back(upperAscii(piece.substr(first, last - first + 1)));
        }
        if (comma == std::string::npos)
            break;
        // After a trailing comma start equals the text length, which substr still accepts; it
        // yields an empty piece and the loop ends.
        start = comma + 1;
    }
    return tags;
}

// Substring match that expects the tag in upper case already, as splitTags leaves it: "PEN"
// matches "OpenDrive".
bool matchesTag(const std::string& name, const std::string& tag)
{
    return upperAscii(name).find(tag) != std::string::npos;
}

// The entry's name must occur in the device's name, with case respected: an entry "Tablet" covers
// "Tablet Pro", but not the reverse. The first match in list order wins.
std::list<RemoteCursorEntry>::iterator coveringEntry(const std::string& name)
{
    return std::find_if(s_remoteCursor.begin(), s_remoteCursor.end(),
                        [&](const RemoteCursorEntry& entry) { return name.find(entry.name) != std::string::npos; });
}

// Takes the address out of the remote-cursor entry that covers it; an
// entry that covers nothing any more goes. True when one held it.
bool forgetCoveredAddress(const std::string& address)
{
    for (auto it = s_remoteCursor.begin(); it != s_remoteCursor.end(); ++it)
    {
        auto held = std::find(it->addresses.begin(), it->addresses.end(), address);
        if (held == it->addresses.end())
            continue;
        it->addresses.erase(held);
        // Erasing invalidates the iterator, which is harmless only because the function returns
        // right after.
        if (it->addresses.empty())
            s_remoteCursor.erase(it);
        return true;
    }
    return false;
}

void notify(const std::string& text)
{
    if (s_usbConnectionsNotifySessionOwner.get())
        notifySessionOwner(text);
}

} // namespace

// Reads the two configured lists once; later calls return early, so a changed setting is picked up
// only after resetUsbDeviceRecords clears the flag.
void initUsbDeviceNameTags()
{
    std::lock_guard<std::mutex> lock(s_tagMutex);
    if (s_tagsBuilt)
        return;
    s_usbDeviceNameTags = splitTags(s_usbDeviceTagsWithRemoteCursorList.get());
    s_allowedUsbDeviceNameTags = splitTags(s_usbAllowedDeviceTagList.get());
    s_tagsBuilt = true;
}

bool Server::usbDeviceAllowedToConnect(std::string name)
{
    initUsbDeviceNameTags();
    // An empty list means no restriction, not that everything is refused.
    if (s_allowedUsbDeviceNameTags.empty())
        return true;
    for (const std::string& tag : s_allowedUsbDeviceNameTags)
        if (matchesTag(name, tag))
            return true;
    KivLogger::warning("VH USB tried to connect: '" + name + "', not allowed by config");
    return false;
}

// The result tells whether the device now counts among those needing the server cursor. False
// therefore covers both an address already recorded and a new device that was recorded but needs
// no cursor.
bool Server::usbDeviceConnected(std::string userName, std::string address, std::string name, std::string serverName,
                                std::string owner)
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    initUsbDeviceNameTags();
    for (const UsbDeviceRecord& record : s_devices)
        if (record.address == address)
        {
            if (s_bDebugVirtualHere.get())
                KIV_DEBUG("VH USB Forwarding: '" + name + "' device currently connected");
            return false;
        }
    s_devices.push_back({address, owner.empty() ? userName : owner});
    const std::string notice = userName + " connected '" + name + "' device";
    notify(notice);
    KivLogger::notice("Server: " + notice + " (" + address + " @ " + serverName + ")");
    // Checked before the tags: a device covered by an existing entry only adds its address, since
    // the cursor flag is already set for that entry.
    auto covering = coveringEntry(name);
    if (covering != s_remoteCursor.end())
    {
        covering->addresses.push_back(address);
        KIV_COMP_TRACE(KIV_COMP_VH, "VH USB Forwarding: '" + name + "' device currently in remote cursor list");
        return true;
    }
    bool needsCursor = false;
    for (const std::string& tag : s_usbDeviceNameTags)
    {
        // Tags are stored in upper case, so "any" in the configuration matches too. The whole tag
        // must be equal; "ANYTHING" is treated as an ordinary name tag.
        if (tag == "ANY" || tag == "ALL")
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: All devices are require capture of server cursor");
            needsCursor = true;
            break;
        }
        if (matchesTag(name, tag))
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: '" + name + "' requires capture of server cursor");
            needsCursor = true;
            break;
        }
    }
    if (!needsCursor)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: '" + name + "' does not require capture of server cursor");
        return false;
    }
    s_remoteCursor.push_back({name, {address}});
    // exchange returns the earlier value, so the video sources are told only when the flag goes
    // from off to on, not for each further device.
    const bool wasSet = m_localCursorTurnedOffByUSBDevice.exchange(true);
    if (m_useLocalCursor.get() && m_clientListSize.load() < 2 && !wasSet)
    {
        KIV_DEBUG("VH USB Forwarding: Requesting VideoSources to capture server cursor");
        sendVideoSourceUpdate(VSE_CAPTURE_CURSOR_CHANGE);
    }
    return true;
}

// Handles three kinds of call: with an address it removes that device, with only a name it removes
// the entry of that name, and with neither it just re-evaluates the cursor state. False means the
// device or entry was not known, and then nothing has changed.
bool Server::usbDeviceDisconnected(std::string userName, std::string address, std::string name, std::string serverName)
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    bool covered = false;
    if (!address.empty())
    {
        auto record = std::find_if(s_devices.begin(), s_devices.end(),
                                   [&](const UsbDeviceRecord& r) { return r.address == address; });
        if (record == s_devices.end())
            return false;
        if (s_bDebugVirtualHere.get())
            KIV_DEBUG("VH USB Forwarding: '" + name + "' device to be disconnected");
        s_devices.erase(record);
        const std::string notice = userName + " disconnected '" + name + "' device";
        notify(notice);
        KivLogger::notice("Server: " + notice + " (" + name + " @ " + serverName + ")");
        covered = forgetCoveredAddress(address);
    }
    if (name.empty())
        KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: Device disconnected");
    else if (covered)
        KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: Device disconnected '" + name + "'");
    else if (address.empty())
    {
        // A notice without an address names the entry itself.
        auto entry = std::find_if(s_remoteCursor.begin(), s_remoteCursor.end(),
                                  [&](const RemoteCursorEntry& e) { return e.name == name; });
        if (entry == s_remoteCursor.end())
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: Unidentified device disconnected");
            return false;
        }
        // Drops the entry with all its addresses; the records in s_devices stay.
        s_remoteCursor.erase(entry);
        KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: Device disconnected '" + name + "'");
    }
    // Another device still needs the server cursor, so the flag must stay set.
    if (!s_remoteCursor.empty())
        return true;
    const bool wasSet = m_localCursorTurnedOffByUSBDevice.exchange(false);
    // Sent only if the flag was really on and exactly one client is connected.
    if (m_useLocalCursor.get() && m_clientListSize.load() == 1 && wasSet)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, "VH USB Forwarding: Disabling capture of server cursor");
        sendVideoSourceUpdate(VSE_CAPTURE_CURSOR_CHANGE);
    }
    return true;
}

bool Server::allUsbDevicesDisconnected(std::string userName, std::string owner)
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    // Same fallback as in usbDeviceConnected; the two must agree or the records would not be
    // found.
    const std::string key = owner.empty() ? userName : owner;
    bool forgot = false;
    for (auto it = s_devices.begin(); it != s_devices.end();)
    {
        if (it->owner != key)
        {
            ++it;
            continue;
        }
        // Must come before the erase, because the address is passed by reference from the record
        // about to be destroyed.
        forgetCoveredAddress(it->address);
        it = s_devices.erase(it);
        forgot = true;
    }
    if (forgot)
        notify(userName + " disconnected all devices");
    // With empty arguments this removes nothing more, but turns the cursor flag off if no entry is
    // left.
    usbDeviceDisconnected("", "", "", "");
    return true;
}

// Ends the cursor requirement for all devices without sending a video source update. The device
// records remain, so usbDevicesConnected still lists them and later disconnects still find them.
void Server::disableUSBForwarding()
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    KIV_COMP_DEBUG(KIV_COMP_VH, "Disabling USB Forwarding");
    g_bVirtualHereCurrentlyEnabled = false;
    s_remoteCursor.clear();
    m_localCursorTurnedOffByUSBDevice = false;
}

// Returns a copy made under the lock, so the caller can walk it while devices come and go.
std::list<std::string> Server::usbDevicesConnected()
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    std::list<std::string> addresses;
    for (const UsbDeviceRecord& record : s_devices)
        addresses.push_back(record.address);
    return addresses;
}

std::list<std::string> Server::usbRemoteCursorList()
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    std::list<std::string> names;
    for (const RemoteCursorEntry& entry : s_remoteCursor)
        names.push_back(entry.name);
    return names;
}

void Server::resetUsbDeviceRecords()
{
    KivScopedLock lock(&s_usbDeviceListMutex);
    s_devices.clear();
    s_remoteCursor.clear();
    m_localCursorTurnedOffByUSBDevice = false;
    // Taken after the device mutex, the same order as in usbDeviceConnected; reversing it in one
    // place could deadlock.
    std::lock_guard<std::mutex> tagLock(s_tagMutex);
    // Makes the next initUsbDeviceNameTags read the configuration again.
    s_tagsBuilt = false;
    s_usbDeviceNameTags.clear();
    s_allowedUsbDeviceNameTags.clear();
}

} // namespace kiv
