#pragma once
// The machine's displays as the display registry needs them: for each online
// display its id, mirror-set membership, bounds on the desktop, UUID and
// sleep state; the main display's size; product and GPU names.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv {

/// A display's 16-byte UUID. Its text form is upper-case 8-4-4-4-12 hex.
struct DisplayUuid
{
    std::array<uint8_t, 16> bytes{};

    std::string toString() const;
    /// Reads the 8-4-4-4-12 text form (either case); false when text is not one.
    static bool fromString(const std::string& text, DisplayUuid& uuid);
    /// A UUID made from a name: the same name always gives the same UUID.
    static DisplayUuid fromName(const std::string& name);

    bool operator==(const DisplayUuid& other) const { return bytes == other.bytes; }
    bool operator!=(const DisplayUuid& other) const { return bytes != other.bytes; }
};

/// One online display.
struct DisplayInfo
{
    uint32_t id = 0;          ///< stable for the display's life, unique among the online ones
    bool inMirrorSet = false; ///< shows the same picture as another online display
    double x = 0;             ///< bounds in global desktop coordinates
    double y = 0;
    double width = 0;
    double height = 0;
    DisplayUuid uuid;
    bool asleep = false;
    std::string name; ///< the backend's own name of the display, for logs and tools
};

/// What a product-name query found.
enum class DisplayNameResult
{
    ProductName,   ///< the display's product name
    NoProductName, ///< the display is known but reports no product name
    NoDisplay,     ///< no display service matches the id
};

/// Source of the display facts. Each call reads the system afresh; calls may
/// come from any thread, one at a time per instance. A call that fails because
/// the display system cannot be reached leaves errno at EMFILE when only a
/// file descriptor was missing: that is no answer about the displays.
class DisplayList
{
public:
    /// Told once per broken connection to the display system, on the thread
    /// that found it broken; what names the connection ("X display :1").
    using ConnectionLostListener = void (*)(const std::string& what);

    virtual ~DisplayList();

    /// The online displays in the system's stable order; false (and an empty
    /// list) when the display system cannot be reached.
    virtual bool onlineDisplays(std::vector<DisplayInfo>& displays) = 0;
    /// The main display's id and size in pixels; false when there is none.
    virtual bool mainDisplay(uint32_t& id, int& width, int& height) = 0;
    /// The size of a picture taken of the main display; false when no picture
    /// can be taken.
    virtual bool mainDisplayImageSize(int& width, int& height) = 0;
    /// The product name of a display.
    virtual DisplayNameResult productName(uint32_t id, std::string& name) = 0;
    /// The graphics device's model: 1 with the model in text, 0 when there is
    /// none, -1 with an error text when the device list cannot be read.
    virtual int gpuModel(std::string& text) = 0;
    /// The capture devices listed ahead of the screens, in their order:
    /// cameras and the like, then muxed (audio and video) devices. None by
    /// default.
    virtual void captureDevices(std::vector<std::string>& video, std::vector<std::string>& muxed);
    /// A short description of the backend for the log ("X11 on :0").
    virtual std::string describe() = 0;

    /// The backend of this build (defined by the backend library linked in).
    static std::unique_ptr<DisplayList> create();

    /// Installs the listener of connection losses (null: none).
    static void setConnectionLostListener(ConnectionLostListener listener);
    /// Called by the backends when a connection of theirs breaks.
    static void reportConnectionLost(const std::string& what);
    /// True once any backend's connection to the display system broke.
    static bool connectionLost();
};

} // namespace kiv
