/*
 * Sorts clients into kinds by searching for marker words with contains(), and writes a client's
 * details to the debug log. The full-native and web kinds are defined by markers that are absent,
 * so changing one marker test can move clients between kinds.
 */
#include "ClientInfo.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

namespace {

const char* const kNativeToken = "TesselDeskClient";

void clientLine(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, text);
}

} // namespace

bool ClientInfo::isQTWebKit() const
{
    return contains(kNativeToken);
}

bool ClientInfo::isQTWebKitWebGL() const
{
    return contains("WebGL");
}

bool ClientInfo::isQTWebKitNative() const
{
    return contains("Native");
}

bool ClientInfo::isQTWebKitFullNative() const
{
    // The client token alone qualifies; a WebGL or Native marker beside it rules this kind out.
    return isQTWebKit() && !isQTWebKitWebGL() && !isQTWebKitNative();
}

bool ClientInfo::hasUSBForwarding() const
{
    return contains("USB");
}

bool ClientInfo::hasUSBForwardingEnabled() const
{
    // The second test is needed because "NoUSB" itself includes the letters "USB".
    return contains("USB") && !contains("NoUSB");
}

bool ClientInfo::isWebClient() const
{
    // Any one of the three markers is enough to rule out a web client, even WebGL or Native
    // without the client token.
    return !isQTWebKit() && !isQTWebKitWebGL() && !isQTWebKitNative();
}

void ClientInfo::log(const std::string& name)
{
    // Returns before any text is built, but only when both the component's switch and general
    // debug logging are off.
    if (!compDebugLifted(KIV_COMP_CLIENT) && !KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    clientLine("Connected client: " + name);
    clientLine(" Browser name             " + m_browserName);
    clientLine(" Browser version          " + m_browserVersion);
    clientLine(" Browser platform         " + m_browserPlatform);
    clientLine(" Browser platform version " + m_browserPlatformVersion);
    clientLine(" Browser platform type    " + m_browserPlatformType);
    clientLine(" Browser engine name      " + m_browserEngineName);
    clientLine(" Browser string           " + m_browserString);
    if (isQTWebKit())
    {
        if (isQTWebKitWebGL())
            clientLine("  - using webgl decoding ");
        else if (isQTWebKitNative())
            clientLine("  - using native decoding ");
        else
            clientLine("  - completely native client ");
    }
    clientLine(" Client screen w/h       : " + std::to_string(m_screenWidth) + "/" + std::to_string(m_screenHeight));
    clientLine(" Client version          : " + std::to_string(m_clientVersionMajor) + "." +
               std::to_string(m_clientVersionMinor));
    clientLine(" Client protocol version : " + std::to_string(m_protocolVersionMajor) + "." +
               std::to_string(m_protocolVersionMinor));
    clientLine(" Client decode cap       : " + videoStreamSpecListToString(m_decodeCaps) + " (" + m_decodeCapConfig +
               ")");
}

} // namespace kiv
