#include "X11KeyboardLayout.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace kiv {

const char* const X11KeyboardLayout::kIdentifierPrefix = "org.x.xkb.";

namespace {

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, ','))
        pieces.push_back(piece);
    if (pieces.empty())
        pieces.emplace_back();
    return pieces;
}

/// The five names of the root window's rules property: rules, model,
/// layouts, variants, options.
bool readRulesNames(Display* display, std::vector<std::string>& names)
{
    const Atom atom = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (atom == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False, XA_STRING,
                                          &type, &format, &count, &after, &data);
    if (status != Success || data == nullptr)
        return false;
    const std::string raw(reinterpret_cast<const char*>(data), count);
    XFree(data);
    if (type != XA_STRING || format != 8)
        return false;
    names.clear();
    size_t start = 0;
    while (names.size() < 5)
    {
        const size_t end = raw.find('\0', start);
        names.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    names.resize(5);
    return !names[2].empty();
}

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};

} // namespace

X11KeyboardLayout::X11KeyboardLayout(std::string rulesFolder) : m_rulesFolder(std::move(rulesFolder))
{
}

std::string X11KeyboardLayout::describe(const std::string& listing, const std::string& layout,
                                        const std::string& variant)
{
    // A listing has sections "! layout" ("<name> <description>") and
    // "! variant" ("<name> <layout>: <description>").
    std::istringstream in(listing);
    std::string line;
    std::string section;
    while (std::getline(in, line))
    {
        if (line.rfind("! ", 0) == 0)
        {
            section = line.substr(2);
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name))
            continue;
        std::string description;
        std::getline(fields >> std::ws, description);
        if (variant.empty() && section == "layout" && name == layout)
            return description;
        if (!variant.empty() && section == "variant" && name == variant &&
            description.rfind(layout + ": ", 0) == 0)
            return description.substr(layout.size() + 2);
    }
    return std::string();
}

bool X11KeyboardLayout::read(KeyboardInputSource& source) const
{
    source = KeyboardInputSource();
    // Each call has its own connection; Xlib needs its lock set up once
    // before threads open connections of their own.
    static std::once_flag threadsInitialised;
    std::call_once(threadsInitialised, [] { XInitThreads(); });
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &event, &error, &major, &minor))
        return false;
    XkbStateRec state;
    if (XkbGetState(display.get(), XkbUseCoreKbd, &state) != Success)
        return false;
    std::vector<std::string> names;
    if (!readRulesNames(display.get(), names))
        return false;
    const std::vector<std::string> layouts = splitList(names[2]);
    const std::vector<std::string> variants = splitList(names[3]);
    const size_t group = static_cast<size_t>(state.group) < layouts.size() ? state.group : 0;
    const std::string& layout = layouts[group];
    const std::string variant = group < variants.size() ? variants[group] : std::string();

    source.identifier = kIdentifierPrefix + layout + (variant.empty() ? "" : "(" + variant + ")");
    // The rules name picks a file; one that is not a plain name falls back.
    const std::string rules = names[0].empty() || names[0].find('/') != std::string::npos ? "evdev" : names[0];
    std::ifstream listingFile(m_rulesFolder + "/" + rules + ".lst");
    std::stringstream listing;
    listing << listingFile.rdbuf();
    source.localizedName = describe(listing.str(), layout, variant);
    if (source.localizedName.empty())
        source.localizedName = source.identifier.substr(std::string(kIdentifierPrefix).size());
    return true;
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::create()
{
    return std::make_unique<X11KeyboardLayout>();
}

} // namespace kiv
