/*
 * Builds USB device records, describes them for logs and moves them to and from JSON. A new record
 * takes its state either from a given state text or from the process-wide connected flag, and
 * notes the tick count at that moment. storeJSONData and loadJSONData use the same keys, so a
 * stored record can be read back. While loading, an empty address marks the record as unusable,
 * and the result depends on it.
 */
#include "VHUsbEntry.h"

#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "KvlCSCom.h"
#include "VHUsbDevices.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>

#include <cctype>
#include <cstdio>

namespace kiv {

// Atomic because it is shared by the whole process, while the records themselves carry no lock.
std::atomic<bool> VHUsbEntry::m_connectedToVHClient{false};

std::string vhDeviceStateToString(VHDeviceState state)
{
    switch (state)
    {
    case VH_STATE_DISCOVERED:
        return "discovered";
    case VH_STATE_EXPORTED:
        return "exported";
    case VH_STATE_BOUND:
        return "bound";
    case VH_STATE_BIND_REQUESTED:
        return "bind requested";
    case VH_STATE_RELEASE_REQUESTED:
        return "release requested";
    case VH_STATE_IGNORED:
        return "ignored";
    case VH_STATE_ERROR:
        return "error";
    }
    // Reached for a number outside the enumerators, such as 9, which the enum can hold because its
    // underlying type is int32_t and loadJSONData casts the integer it reads.
    return "unknown";
}

VHDeviceState VHUsbEntry::defaultState()
{
    // Read once, at construction: a later change of the flag leaves existing records as they are.
    return m_connectedToVHClient.load() ? VH_STATE_EXPORTED : VH_STATE_DISCOVERED;
}

VHUsbEntry::VHUsbEntry() : m_deviceState(defaultState()), m_stateTime(getTickCount()) {}

VHUsbEntry::VHUsbEntry(int vendorId, int productId, const std::string& address, const std::string& path)
    : m_deviceState(defaultState()), m_stateTime(getTickCount()), m_productId(productId), m_vendorId(vendorId),
      m_address(address), m_path(path)
{
}

// Compares the state as text, not as a number, so "1" gives discovered but "01" or an empty text
// gives error. The connected flag plays no part here.
VHUsbEntry::VHUsbEntry(int vendorId, int productId, const std::string& address, const std::string& prettyName,
                       const std::string& state)
    : m_deviceState(state == "1"   ? VH_STATE_DISCOVERED
                    : state == "3" ? VH_STATE_BOUND
                                   : VH_STATE_ERROR),
      m_stateTime(getTickCount()), m_productId(productId), m_vendorId(vendorId), m_address(address),
      m_prettyName(prettyName)
{
}

VHUsbEntry::VHUsbEntry(int vendorId, int productId, const std::string& prettyName)
    : m_deviceState(defaultState()), m_stateTime(getTickCount()), m_productId(productId), m_vendorId(vendorId),
      m_prettyName(prettyName)
{
}

VHUsbEntry::VHUsbEntry(const std::string& address, const std::string& prettyName)
    : m_deviceState(defaultState()), m_stateTime(getTickCount()), m_address(address), m_prettyName(prettyName)
{
}

std::string VHUsbEntry::id() const
{
    // Without a pretty name the id is only vendor and product, so two devices of the same model
    // share it. With one, a device named Mouse at address 12 reads "Mouse @ '12'".
    if (!m_prettyName.empty())
        return m_prettyName + " @ '" + m_address + "'";
    return HEXTOSTD(static_cast<unsigned int>(m_vendorId)) + "/" + HEXTOSTD(static_cast<unsigned int>(m_productId));
}

std::string VHUsbEntry::toString() const
{
    return id() + ", VendorID: " + HEXTOSTD(static_cast<unsigned int>(m_vendorId)) +
           " ProdID : " + HEXTOSTD(static_cast<unsigned int>(m_productId)) + " (" +
           vhDeviceStateToString(m_deviceState) + ")" + (m_enabled ? " - enabled" : " - disabled");
}

void VHUsbEntry::storeJSONData(Poco::JSON::Object::Ptr& object) const
{
    if (object.isNull())
        throw Poco::NullPointerException("VHUsbEntry::storeJSONData");
    object->set(KvlCSCom::KIV_MSG_VH_DEV_ADDRESS, m_address);
    object->set(KvlCSCom::KIV_MSG_VH_DEV_PRODUCT_ID, m_productId);
    object->set(KvlCSCom::KIV_MSG_VH_DEV_VENDOR_ID, m_vendorId);
    object->set(KvlCSCom::KIV_MSG_VH_DEV_PATH, m_path);
    object->set(KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME, m_prettyName);
    // State and enabled flag travel as integers, so the enumerators' numbers are part of the
    // message format and must not be renumbered.
    object->set(KvlCSCom::KIV_MSG_VH_DEV_STATE, static_cast<int>(m_deviceState));
    object->set(KvlCSCom::KIV_MSG_VH_DEV_ENABLED, m_enabled ? 1 : 0);
}

namespace {

// convert throws a Poco exception for a missing value or one that does not fit the type. The
// assignment comes after the conversion, so on failure the caller's value is unchanged.
bool readInt(const Poco::JSON::Object::Ptr& object, const std::string& key, int32_t& value)
{
    try
    {
        value = object->get(key).convert<int32_t>();
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool readText(const Poco::JSON::Object::Ptr& object, const std::string& key, std::string& value)
{
    try
    {
        value = object->get(key).convert<std::string>();
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

// A key that is absent leaves its field as it was, so loading into a filled record updates it in
// part. The address has to be read first: later steps clear it to reject the record, and reading
// it after them would undo that. Loading goes on after a bad value, so the other fields may still
// change when the result is false.
bool VHUsbEntry::loadJSONData(Poco::JSON::Object::Ptr object)
{
    if (object.isNull())
        throw Poco::NullPointerException("VHUsbEntry::loadJSONData");
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_ADDRESS))
    {
        if (!readText(object, KvlCSCom::KIV_MSG_VH_DEV_ADDRESS, m_address) ||
            !isValidVHString(m_address, VH_STR_DEV_ADDRESS))
            m_address.clear();
    }
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_PRODUCT_ID) &&
        !readInt(object, KvlCSCom::KIV_MSG_VH_DEV_PRODUCT_ID, m_productId))
    {
        KivLogger::error("Can't parse usb product id");
        m_address.clear();
    }
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_VENDOR_ID) &&
        !readInt(object, KvlCSCom::KIV_MSG_VH_DEV_VENDOR_ID, m_vendorId))
    {
        KivLogger::error("Can't parse usb vendor id");
        m_address.clear();
    }
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_PATH))
    {
        if (!readText(object, KvlCSCom::KIV_MSG_VH_DEV_PATH, m_path) || !isValidVHString(m_path, VH_STR_DEV_PATH))
            m_address.clear();
    }
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME))
    {
        if (!readText(object, KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME, m_prettyName))
            m_address.clear();
        // Stripping before the check lets a name with accents or control characters lose those
        // bytes instead of failing the record. After it only the length limit can still reject the
        // name.
        stripUnicode(m_prettyName);
        if (!isValidVHString(m_prettyName, VH_STR_PRETTY_NAME))
            m_address.clear();
    }
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_STATE))
    {
        int32_t state = 0;
        if (readInt(object, KvlCSCom::KIV_MSG_VH_DEV_STATE, state))
            m_deviceState = static_cast<VHDeviceState>(state);
        else
        {
            KivLogger::error("Can't parse device state");
            m_address.clear();
        }
    }
    if (object->has(KvlCSCom::KIV_MSG_VH_DEV_ENABLED))
    {
        try
        {
            m_enabled = object->get(KvlCSCom::KIV_MSG_VH_DEV_ENABLED).convert<bool>();
        }
        catch (const Poco::Exception&)
        {
            KivLogger::warning("Can't parse device enabled state");
            // An unreadable flag switches the device off but keeps the address, so unlike the
            // other fields it does not reject the record.
            m_enabled = false;
        }
    }
    return !m_address.empty();
}

void VHUsbEntry::setDeviceState(VHDeviceState state)
{
    m_deviceState = state;
    // The time restarts on each call, even when the state stays the same.
    m_stateTime = getTickCount();
}

void VHUsbEntry::vhClientConnected(bool log)
{
    // Affects records created from now on, which start as exported instead of discovered.
    m_connectedToVHClient = true;
    if (log)
        KIV_COMP_DEBUG(KIV_COMP_VH, "   vhClient connected");
}

void VHUsbEntry::vhClientDisconnected(bool log)
{
    m_connectedToVHClient = false;
    if (log)
        KIV_DEBUG("   vhClient disconnected");
}

std::string VHUsbEntry::toUpperHex(int32_t value)
{
    char buffer[16];
    // The cast prints a negative value as its 32-bit pattern: -1 gives "FFFFFFFF", whose eight
    // digits fit the buffer. There is no padding, so 1133 gives "46D", not "046D".
    std::snprintf(buffer, sizeof(buffer), "%x", static_cast<unsigned int>(value));
    std::string text = buffer;
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace kiv
