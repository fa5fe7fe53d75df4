/*
 * Holds the constant names and default error texts for USB forwarding, and the filters for text
 * that arrives from outside. invalidChar decides on a single byte; isValidVHString uses it to
 * accept or reject a whole text, and stripUnicode uses it to delete the offending bytes instead. A
 * caller that can live with a shortened text strips first and then validates, since stripping sets
 * no limit on length. The functions share no state, and vhStringKindName serves the log lines
 * only.
 */
#include "VHUsbDevices.h"

#include "KivLogger.h"

#include <algorithm>

namespace kiv {

const std::string LIB_NAME = "libusbmodule";
// Built from LIB_NAME, which has to stay defined above it: within one source file, globals are
// initialised in the order of their definitions.
const std::string LIB_FILENAME = LIB_NAME + ".dylib";
const std::string KIV_VH_CLIENT_NAME = "VirtualHere USB Client";
const std::string KIV_VH_SERVER_NAME = "VirtualHere USB Server";
const std::string WIN_VH_CLIENT_SERVICE = "vhclient";
const std::string WIN_VH_CLIENT_SERVICE_NAME = "VirtualHere Client USB Sharing";
const std::string USBIP_BIN = "/usr/sbin/usbip";

// The error code is the index, so a text's position matters: "Device not found" is at 5 and
// "Parameter missing" at 21. The empty entries keep later texts in place and must not be removed.
// An entry beyond the declared count does not compile, but a missing one would leave a null
// pointer at the end.
const char* const VH_DEFAULT_ERROR_MESSAGES[VH_ERROR_MESSAGE_COUNT] = {
    "",
    "USB Integration is not enabled",
    "Can't find executable",
    "Error",
    "Can't execute file",
    "Device not found",
    "Device not ready",
    "VH Client not responding",
    "Service process is not elevated",
    "Can't create configuration file",
    "Can't get server host name",
    "Requested function is not implemented",
    "Can't create client configuration file",
    "Can't create server configuration file",
    "USB integration server service is not installed",
    "Can't stop USB integration server service",
    "Can't start USB integration server service",
    "Can't query USB integration server service",
    "",
    "",
    "",
    "Parameter missing",
    "Can't load library",
    "Error (unspecified)",
    "",
};

namespace {

// Compares against ASCII ranges, so unlike std::isalpha the result does not depend on the locale.
bool isLetter(char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

} // namespace

std::string vhStringKindName(int kind)
{
    switch (kind)
    {
    case VH_STR_COMMAND:
        return "command";
    case VH_STR_DEV_ADDRESS:
        return "dev-address";
    case VH_STR_PRODUCT_ID:
        return "product-id";
    case VH_STR_VENDOR_ID:
        return "vendor-id";
    case VH_STR_DEV_PATH:
        return "dev-path";
    case VH_STR_PRETTY_NAME:
        return "usb-pretty-name";
    case VH_STR_CONN_ID:
        return "conn-id";
    case VH_STR_CLIENT_IP:
        return "client-ip";
    case VH_STR_DISCONNECT_REASON:
        return "disconnect-reason";
    case VH_STR_SERVER_NAME:
        return "server-name";
    default:
        return "unspecified";
    }
}

bool invalidChar(char byte)
{
    // The unsigned value gives the same result whether char is signed or not. A UTF-8 "é" is the
    // bytes 0xC3 0xA9, both above 0x7E, so both are invalid; a tab (0x09) falls below 0x20, while
    // a space passes.
    const unsigned char value = static_cast<unsigned char>(byte);
    return value < 0x20 || value > 0x7E;
}

bool isValidVHString(const std::string& text, int kind)
{
    const std::size_t length = text.size();
    // The length test comes first and so bounds the loops below. The log lines give length,
    // position and kind but not the text, which keeps unchecked bytes out of the log.
    if (length > 3072)
    {
        KivLogger::error("Rejecting potentially corrupted input, length " + std::to_string(length) +
                         ", argument: " + vhStringKindName(kind));
        return false;
    }
    // Commands take the stricter path and return from it: 32 letters pass, while 33 letters, a
    // digit or a space fail. An empty text passes for any kind, so a caller that needs a value
    // tests for that itself.
    if (kind == VH_STR_COMMAND)
    {
        if (length > 32)
        {
            KivLogger::error("Rejecting potentially corrupted input, command length suspicious: " +
                             std::to_string(length) + " bytes.");
            return false;
        }
        for (std::size_t i = 0; i < length; ++i)
        {
            if (!isLetter(text[i]))
            {
                KivLogger::error("Rejecting potentially corrupted input, command at postion " + std::to_string(i) +
                                 " not an alphabetic letter.");
                return false;
            }
        }
        return true;
    }
    for (std::size_t i = 0; i < length; ++i)
    {
        if (invalidChar(text[i]))
        {
            KivLogger::error("Rejecting potentially corrupted input, invalid character at postion " +
                             std::to_string(i) + ", argument: " + vhStringKindName(kind));
            return false;
        }
    }
    return true;
}

std::string& stripUnicode(std::string& text)
{
    // remove_if moves the kept bytes forward and erase cuts off the leftover tail. "Café" in UTF-8
    // has five bytes and becomes "Caf".
    text.erase(std::remove_if(text.begin(), text.end(), invalidChar), text.end());
    return text;
}

} // namespace kiv
