#pragma once
// What a client reported about itself in its client-info message, and the
// client-kind tests on its User-Agent text.

#include "KivVideoStreamSpec.h"

#include <cstdint>
#include <list>
#include <string>

namespace kiv {

/// Plain record embedded in a client proxy. Written only by the proxy's own
/// thread during the handshake; other threads only read it afterwards.
class ClientInfo
{
public:
    /// Writes the record to the log (CLIENT component lines), named name.
    void log(const std::string& name);

    /// The native client's token is in the User-Agent text.
    bool isQTWebKit() const;
    /// "WebGL" anywhere in the text (without the native token test).
    bool isQTWebKitWebGL() const;
    /// "Native" anywhere in the text (without the native token test).
    bool isQTWebKitNative() const;
    /// A native client with neither "WebGL" nor "Native".
    bool isQTWebKitFullNative() const;
    bool hasUSBForwarding() const;
    /// "USB" without "NoUSB".
    bool hasUSBForwardingEnabled() const;
    /// None of the native token, "WebGL" and "Native".
    bool isWebClient() const;

    std::string m_browserName;
    std::string m_browserVersion;
    std::string m_browserPlatform;
    std::string m_browserPlatformVersion;
    std::string m_browserPlatformType;
    std::string m_browserEngineName;
    std::string m_browserString;
    int32_t m_clientVersionMajor = 0;
    int32_t m_clientVersionMinor = 0;
    int32_t m_protocolVersionMajor = 0;
    int32_t m_protocolVersionMinor = 0;
    int32_t m_screenWidth = 0;
    int32_t m_screenHeight = 0;
    bool m_usbForwarding = false;
    std::string m_decodeCapConfig;
    std::list<KivVideoStreamSpec> m_decodeCaps;

private:
    bool contains(const char* token) const { return m_browserString.find(token) != std::string::npos; }
};

} // namespace kiv
