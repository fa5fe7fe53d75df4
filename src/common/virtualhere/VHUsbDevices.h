#pragma once
// The USB forwarding header: the module library's and programs' names, the
// default error texts indexed by the error code, and the checks applied to
// texts that come from the USB forwarding product or a client.

#include <string>

namespace kiv {

extern const std::string LIB_NAME;
extern const std::string LIB_FILENAME;
extern const std::string KIV_VH_CLIENT_NAME;
extern const std::string KIV_VH_SERVER_NAME;
extern const std::string WIN_VH_CLIENT_SERVICE;
extern const std::string WIN_VH_CLIENT_SERVICE_NAME;
extern const std::string USBIP_BIN;

constexpr int VH_ERROR_MESSAGE_COUNT = 25;
/// Default text of each USB forwarding error code.
extern const char* const VH_DEFAULT_ERROR_MESSAGES[VH_ERROR_MESSAGE_COUNT];

/// Kinds of text isValidVHString checks.
enum VHStringKind
{
    VH_STR_COMMAND = 1,
    VH_STR_DEV_ADDRESS = 2,
    VH_STR_PRODUCT_ID = 3,
    VH_STR_VENDOR_ID = 4,
    VH_STR_DEV_PATH = 5,
    VH_STR_PRETTY_NAME = 6,
    VH_STR_CONN_ID = 7,
    VH_STR_CLIENT_IP = 8,
    VH_STR_DISCONNECT_REASON = 9,
    VH_STR_SERVER_NAME = 10,
};

/// At most 3072 bytes; a command at most 32 letters, any other kind
/// printable ASCII only. Logs why not. Stateless; any thread.
bool isValidVHString(const std::string& text, int kind);
/// True for a byte that is not printable ASCII (0x20 to 0x7E).
bool invalidChar(char byte);
/// Removes every byte invalidChar names, in place.
std::string& stripUnicode(std::string& text);
/// The kind's name in log lines.
std::string vhStringKindName(int kind);

} // namespace kiv
