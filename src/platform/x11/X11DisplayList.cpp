/*
 * Builds the list of displays an X server offers, from a layout file or from RandR, and answers
 * questions about the main display, a display's product name and the graphics card. onlineDisplays
 * is the centre: it opens a connection, picks the source, marks mirrors and adds the sleep state,
 * and mainDisplay and productName work on its result. Displays are matched between calls by an id
 * hashed from the monitor name, so the listing and the EDID lookup must form names alike. No
 * display list is kept between calls.
 */
#include "X11DisplayList.h"
#include "X11Open.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace kiv {

const char* const X11DisplayList::kLayoutVariable = "TESSEL_DISPLAY_LAYOUT";

namespace {

struct DisplayCloser
{
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open never gets here.
    void operator()(Display* display) const { closeX11Display(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

/// Null when the server cannot be reached; errno then tells EMFILE (no
/// descriptor left) from the rest.
DisplayHandle openDisplay()
{
    return DisplayHandle(openX11Display());
}

/// The layout file's text; false when no layout file is in use.
bool readLayoutFile(std::string& text)
{
    const char* path = std::getenv(X11DisplayList::kLayoutVariable);
    if (path == nullptr || *path == '\0')
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    // An existing but empty file still returns true with empty text, which parses to no displays
    // instead of falling back to RandR.
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// XRRGetMonitors needs RandR 1.5, so 1.4 fails this test while 1.5 and 2.0 pass.
bool randrMonitorsAvailable(Display* display)
{
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor))
        return false;
    return major > 1 || (major == 1 && minor >= 5);
}

// DPMS state belongs to the whole server, not to one monitor, so the answer holds for the full
// list. Standby, suspend and off count as asleep; a server without DPMS, or with it disabled,
// counts as awake.
bool displaysAsleep(Display* display)
{
    int eventBase = 0;
    int errorBase = 0;
    if (!DPMSQueryExtension(display, &eventBase, &errorBase) || !DPMSCapable(display))
        return false;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled))
        return false;
    return enabled && level != DPMSModeOn;
}

// Id and UUID depend on the name alone, so a monitor that moves or changes resolution keeps both.
// The prefix is part of the UUID's input: changing it would give the displays new UUIDs.
DisplayInfo makeDisplay(const std::string& name, double x, double y, double width, double height)
{
    DisplayInfo info;
    info.name = name;
    info.id = X11DisplayList::idForName(name);
    info.uuid = DisplayUuid::fromName("tessel-desk display " + name);
    info.x = x;
    info.y = y;
    info.width = width;
    info.height = height;
    return info;
}

/// The active RandR monitors (primary first, as RandR lists it) or, without
/// them, the whole screen as one display named "screen".
std::vector<DisplayInfo> screenMonitors(Display* display)
{
    std::vector<DisplayInfo> displays;
    if (randrMonitorsAvailable(display))
    {
        int count = 0;
        // True asks for active monitors only. monitorEdid passes the same value, so the
        // index-based fallback names of both loops follow the same list.
        XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
        for (int i = 0; monitors != nullptr && i < count; ++i)
        {
            char* atomName = XGetAtomName(display, monitors[i].name);
            // The text is copied into the string before XFree releases the Xlib buffer. Without an
            // atom name the index serves, so the third monitor becomes "monitor2".
            const std::string name = atomName != nullptr ? atomName : "monitor" + std::to_string(i);
            if (atomName != nullptr)
                XFree(atomName);
            displays.push_back(makeDisplay(name, monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height));
        }
        if (monitors != nullptr)
            XRRFreeMonitors(monitors);
    }
    // Covers a server without RandR 1.5 as well as one that reports no monitors, so the result is
    // never empty.
    if (displays.empty())
    {
        const int screen = DefaultScreen(display);
        displays.push_back(makeDisplay("screen", 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)));
    }
    return displays;
}

/// The EDID bytes of the first output of the RandR monitor with that id.
std::vector<uint8_t> monitorEdid(Display* display, uint32_t id, bool& found)
{
    std::vector<uint8_t> edid;
    found = false;
    if (!randrMonitorsAvailable(display))
        return edid;
    // True looks the atom up without creating it; None means that no output can carry the
    // property.
    const Atom edidAtom = XInternAtom(display, "EDID", True);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors != nullptr && i < count && !found; ++i)
    {
        char* atomName = XGetAtomName(display, monitors[i].name);
        const std::string name = atomName != nullptr ? atomName : "monitor" + std::to_string(i);
        if (atomName != nullptr)
            XFree(atomName);
        // The id is a hash and cannot be turned back into a name, so each monitor's name is hashed
        // again and compared.
        if (X11DisplayList::idForName(name) != id)
            continue;
        // Setting found ends the loop through its condition, so the continue below leaves with
        // empty bytes and does not try another monitor.
        found = true;
        if (edidAtom == None || monitors[i].noutput < 1)
            continue;
        unsigned char* data = nullptr;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        Atom type = None;
        // The length counts 32-bit units, so 256 reads up to 1024 bytes: eight EDID blocks of 128.
        if (XRRGetOutputProperty(display, monitors[i].outputs[0], edidAtom, 0, 256, False, False, AnyPropertyType,
                                 &type, &format, &items, &after, &data) == Success &&
            data != nullptr)
        {
            if (format == 8)
                edid.assign(data, data + items);
            XFree(data);
        }
    }
    if (monitors != nullptr)
        XRRFreeMonitors(monitors);
    return edid;
}

// Returns the first line without its newline. An unreadable file gives an empty string, which
// cannot match the class prefix in gpuModel.
std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

} // namespace

// This is 32-bit FNV-1a over the bytes of the name. Clearing the top bit keeps the id positive as
// a signed int, and a result of 0 becomes 1. An empty name, for example, leaves the start value
// 2166136261, which is masked to 18652613.
uint32_t X11DisplayList::idForName(const std::string& name)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : name)
    {
        hash ^= c;
        hash *= 16777619u;
    }
    hash &= 0x7FFFFFFFu;
    return hash == 0 ? 1 : hash;
}

// Every pair is compared in both orders, so both sides of a match get marked. The rectangles must
// be equal: 1920x1080 and 1280x720, both at 0,0, are no mirrors.
void X11DisplayList::markMirrors(std::vector<DisplayInfo>& displays)
{
    for (size_t i = 0; i < displays.size(); ++i)
        for (size_t j = 0; j < displays.size(); ++j)
            if (i != j && displays[i].x == displays[j].x && displays[i].y == displays[j].y &&
                displays[i].width == displays[j].width && displays[i].height == displays[j].height)
                displays[i].inMirrorSet = true;
}

// Keeps the order of the lines, so the first valid one becomes the main display.
std::vector<DisplayInfo> X11DisplayList::parseLayout(const std::string& text)
{
    std::vector<DisplayInfo> displays;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        std::string name;
        std::string geometry;
        if (!(fields >> name >> geometry))
            continue;
        unsigned width = 0;
        unsigned height = 0;
        int x = 0;
        int y = 0;
        char rest = 0;
        // The %d fields take the signs themselves: "1920x1080+1920+0" gives 1920, 1080, 1920 and
        // 0, and a minus sign gives a negative position. The %c catches trailing text:
        // "800x600+0+0a" yields 5 fields, not 4, and the line is skipped.
        if (std::sscanf(geometry.c_str(), "%ux%u%d%d%c", &width, &height, &x, &y, &rest) != 4 || width == 0 ||
            height == 0)
            continue;
        DisplayInfo info = makeDisplay(name, x, y, width, height);
        std::string flag;
        while (fields >> flag)
            if (flag == "asleep")
                info.asleep = true;
        // Ids come from names, so a repeated name would put one id on two displays; the first line
        // wins.
        bool duplicate = false;
        for (const DisplayInfo& other : displays)
            duplicate = duplicate || other.name == name;
        if (!duplicate)
            displays.push_back(info);
    }
    markMirrors(displays);
    return displays;
}

// Looks at offsets 54, 72, 90 and 108. Data too short for a whole descriptor ends the loop, so an
// empty block gives an empty name.
std::string X11DisplayList::edidProductName(const std::vector<uint8_t>& edid)
{
    // Four 18-byte descriptors start at byte 54; a display descriptor has
    // three zero bytes, then its tag (0xFC: product name) and 13 text bytes.
    for (size_t offset = 54; offset + 18 <= edid.size() && offset < 126; offset += 18)
    {
        if (edid[offset] != 0 || edid[offset + 1] != 0 || edid[offset + 2] != 0 || edid[offset + 3] != 0xFC)
            continue;
        std::string name;
        for (size_t i = offset + 5; i < offset + 18 && edid[i] != '\n' && edid[i] != 0; ++i)
            name += static_cast<char>(edid[i]);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        return name;
    }
    return std::string();
}

bool X11DisplayList::onlineDisplays(std::vector<DisplayInfo>& displays)
{
    // One query at a time: the start-up and the display monitor ask at once,
    // each on its own connection, and the extension libraries' per-display
    // records do not survive that.
    static std::mutex s_queryMutex;
    // Held until the function returns and not recursive, so nothing called below may call
    // onlineDisplays again.
    std::lock_guard<std::mutex> lock(s_queryMutex);
    displays.clear();
    DisplayHandle display = openDisplay();
    if (!display)
        return false;
    std::string layout;
    // The connection is needed with a layout file too, because the sleep state comes from the
    // server. An unreachable server therefore fails the call whatever the layout says.
    if (readLayoutFile(layout))
        displays = parseLayout(layout);
    else
    {
        displays = screenMonitors(display.get());
        markMirrors(displays);
    }
    // The flag is only set here, so a display marked asleep in the layout file stays asleep while
    // the server is awake.
    if (displaysAsleep(display.get()))
        for (DisplayInfo& info : displays)
            info.asleep = true;
    return true;
}

bool X11DisplayList::mainDisplay(uint32_t& id, int& width, int& height)
{
    std::vector<DisplayInfo> displays;
    if (!onlineDisplays(displays) || displays.empty())
        return false;
    id = displays.front().id;
    width = static_cast<int>(displays.front().width);
    height = static_cast<int>(displays.front().height);
    return true;
}

// Gives the size of the whole X screen and ignores the layout file, so it can differ from
// mainDisplay: a screen of 3840x1080 may be cut into two monitors of 1920x1080.
bool X11DisplayList::mainDisplayImageSize(int& width, int& height)
{
    DisplayHandle display = openDisplay();
    if (!display)
        return false;
    const int screen = DefaultScreen(display.get());
    width = DisplayWidth(display.get(), screen);
    height = DisplayHeight(display.get(), screen);
    return width > 0 && height > 0;
}

DisplayNameResult X11DisplayList::productName(uint32_t id, std::string& name)
{
    name.clear();
    std::vector<DisplayInfo> displays;
    if (!onlineDisplays(displays))
        return DisplayNameResult::NoDisplay;
    bool known = false;
    for (const DisplayInfo& info : displays)
        known = known || info.id == id;
    if (!known)
        return DisplayNameResult::NoDisplay;
    DisplayHandle display = openDisplay();
    if (!display)
        return DisplayNameResult::NoDisplay;
    bool found = false;
    // A layout display whose name matches no RandR monitor passes the check above but has no EDID,
    // so it ends as NoProductName.
    name = edidProductName(monitorEdid(display.get(), id, found));
    return name.empty() ? DisplayNameResult::NoProductName : DisplayNameResult::ProductName;
}

// Returns 1 with the PCI ids, 0 with a generic text when no display controller is listed, and -1
// when the folder cannot be opened. The text is set in all three cases.
int X11DisplayList::gpuModel(std::string& text)
{
    // PCI class 0x03xxxx is a display controller; the last one listed wins.
    const std::string root = "/sys/bus/pci/devices";
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr)
    {
        text = "Can't read " + root;
        return -1;
    }
    std::string model;
    while (dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string device = root + "/" + name;
        // Comparing rfind with position 0 makes this a prefix test: "0x030000" passes, "0x020000"
        // does not.
        if (readSmallFile(device + "/class").rfind("0x03", 0) != 0)
            continue;
        model = "PCI display " + readSmallFile(device + "/vendor") + ":" + readSmallFile(device + "/device");
    }
    closedir(dir);
    if (model.empty())
    {
        text = "Generic GPU";
        return 0;
    }
    text = model;
    return 1;
}

std::string X11DisplayList::describe()
{
    const char* name = std::getenv("DISPLAY");
    std::string text = std::string("X11 on ") + (name != nullptr ? name : "(no $DISPLAY)");
    const char* layout = std::getenv(kLayoutVariable);
    if (layout != nullptr && *layout != '\0')
        text += std::string(", layout ") + layout;
    return text;
}

std::unique_ptr<DisplayList> DisplayList::create()
{
    return std::unique_ptr<DisplayList>(new X11DisplayList());
}

} // namespace kiv
