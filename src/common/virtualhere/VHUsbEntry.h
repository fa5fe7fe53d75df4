#pragma once
// One USB device the USB forwarding client program knows about, its JSON
// form in the client's USB device messages, and a locked list of them.

#include "KivMutex.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace kiv {

enum VHDeviceState : int32_t
{
    VH_STATE_DISCOVERED = 0,
    VH_STATE_EXPORTED = 1,
    VH_STATE_BOUND = 2,
    VH_STATE_BIND_REQUESTED = 3,
    VH_STATE_RELEASE_REQUESTED = 4,
    VH_STATE_IGNORED = 5,
    VH_STATE_ERROR = 6,
};

/// "discovered" … "error"; "unknown" for any other value.
std::string vhDeviceStateToString(VHDeviceState state);

/// A plain value record of one USB device; used by one thread at a time or
/// guarded by its owner. Only the process-wide connected flag is shared.
class VHUsbEntry
{
public:
    VHUsbEntry();
    VHUsbEntry(int vendorId, int productId, const std::string& address, const std::string& path);
    /// state text exactly "1": discovered, exactly "3": bound, else error.
    VHUsbEntry(int vendorId, int productId, const std::string& address, const std::string& prettyName,
               const std::string& state);
    VHUsbEntry(int vendorId, int productId, const std::string& prettyName);
    VHUsbEntry(const std::string& address, const std::string& prettyName);

    std::string id() const;
    std::string toString() const;
    /// Throws Poco::NullPointerException for an empty pointer.
    void storeJSONData(Poco::JSON::Object::Ptr& object) const;
    /// Reads what the object holds; a bad value empties the address. True
    /// when the record ends with an address. Throws for an empty pointer.
    bool loadJSONData(Poco::JSON::Object::Ptr object);
    void setDeviceState(VHDeviceState state);
    bool bound() const { return m_deviceState == VH_STATE_BOUND; }
    bool boundOrBoundRequested() const
    {
        return m_deviceState == VH_STATE_BOUND || m_deviceState == VH_STATE_BIND_REQUESTED;
    }

    static void vhClientConnected(bool log);
    static void vhClientDisconnected(bool log);
    static std::string toUpperHex(int32_t value);

    VHDeviceState m_deviceState = VH_STATE_DISCOVERED;
    uint64_t m_stateTime = 0;
    int32_t m_productId = 0;
    int32_t m_vendorId = 0;
    bool m_enabled = true;
    std::string m_address;
    int32_t m_deviceClass = 0;
    int32_t m_deviceSubClass = 0;
    std::string m_path;
    std::string m_prettyName;

    static std::atomic<bool> m_connectedToVHClient;

private:
    static VHDeviceState defaultState();
};

/// A list of device records; every access holds m_mutex.
struct VHUsbEntryList
{
    std::list<VHUsbEntry> m_list;
    KivMutex m_mutex;
};

} // namespace kiv
