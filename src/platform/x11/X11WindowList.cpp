/*
 * Lists the windows of each screen of an X display over a connection opened for that one call.
 * windows() resolves the atoms once, walks the children of each root and has describe() turn each
 * into a WindowInfo; where a top-level window yields nothing, its direct children are tried
 * instead. A request without a reply counts as a missing answer, so a window destroyed in the
 * middle of the walk simply drops out. Replies belong to the caller in XCB, so each helper copies
 * what it needs and frees the reply itself.
 */
#include "X11WindowList.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kiv {

namespace {

// Buffered: what every window of a composited session reports.
const int kBufferedStore = 2;

// The 1 asks only for an existing atom: a name no client has used yet gives XCB_ATOM_NONE instead
// of being created, and property() then reports it as absent.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::string(name).size()), name), nullptr);
    if (reply == nullptr)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The property's bytes; false when the window has no such property.
bool property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::string& value)
{
    // As a requested type, zero would mean "any type" to the server, so a missing UTF8_STRING atom
    // must not get through.
    if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE)
        return false;
    // The 0 keeps the property on the window. The length counts 32-bit units, so at most 4096 * 4
    // = 16384 bytes are read and a longer value is cut.
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr);
    if (reply == nullptr)
        return false;
    const bool present = reply->type != XCB_ATOM_NONE && reply->format != 0;
    if (present)
    {
        const int length = xcb_get_property_value_length(reply);
        value.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<size_t>(length));
    }
    std::free(reply);
    return present;
}

struct Atoms
{
    xcb_atom_t netWmName = XCB_ATOM_NONE;
    xcb_atom_t utf8 = XCB_ATOM_NONE;
    xcb_atom_t netWmPid = XCB_ATOM_NONE;
};

// Reads one window; false when it has neither a title nor an owner (a frame
// or helper window of no interest).
bool describe(xcb_connection_t* connection, const Atoms& atoms, xcb_window_t window, WindowInfo& info)
{
    std::string text;
    if (property(connection, window, atoms.netWmName, atoms.utf8, text) ||
        property(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, text))
        info.title = text;
    std::string pid;
    // A 32-bit property arrives in this machine's byte order, so copying its four bytes rebuilds
    // the number: D2 04 00 00 on a little-endian machine is 1234. The size check keeps the loop
    // inside the value.
    if (property(connection, window, atoms.netWmPid, XCB_ATOM_CARDINAL, pid) && pid.size() >= 4)
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            reinterpret_cast<char*>(&value)[i] = pid[static_cast<size_t>(i)];
        info.ownerPid = static_cast<int>(value);
        info.ownerName = X11WindowList::executableName(info.ownerPid);
    }
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    // The window went away after its properties were read; it is dropped even if it had a title.
    if (attributes == nullptr)
        return false;
    info.onscreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    info.storeType = kBufferedStore;
    return info.title.has_value() || info.ownerPid > 0;
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window)
{
    std::vector<xcb_window_t> result;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    if (tree == nullptr)
        return result;
    const xcb_window_t* list = xcb_query_tree_children(tree);
    // The list points into the reply, so it is copied before the reply is freed.
    result.assign(list, list + xcb_query_tree_children_length(tree));
    std::free(tree);
    return result;
}

} // namespace

std::unique_ptr<WindowList> WindowList::create()
{
    return std::make_unique<X11WindowList>();
}

std::string X11WindowList::executableName(int pid)
{
    if (pid <= 0)
        return std::string();
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, hence the explicit length below. It fails for a process that
    // has ended or whose link may not be read, which gives "".
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::string();
    std::string path(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    // The mark goes before the name is cut out: "/usr/bin/tool (deleted)" becomes "/usr/bin/tool",
    // then "tool".
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
}

bool X11WindowList::windows(std::vector<WindowInfo>& list) const
{
    list.clear();
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect reports failure through an error state on a non-null connection, which still has
    // to be disconnected to free it.
    if (connection == nullptr || xcb_connection_has_error(connection))
    {
        if (connection != nullptr)
            xcb_disconnect(connection);
        return false;
    }
    Atoms atoms;
    atoms.netWmName = internAtom(connection, "_NET_WM_NAME");
    atoms.utf8 = internAtom(connection, "UTF8_STRING");
    atoms.netWmPid = internAtom(connection, "_NET_WM_PID");
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (xcb_screen_iterator_t screen = xcb_setup_roots_iterator(setup); screen.rem > 0; xcb_screen_next(&screen))
    {
        // The tree lists bottom to top; the list goes front to back.
        std::vector<xcb_window_t> top = children(connection, screen.data->root);
        for (auto it = top.rbegin(); it != top.rend(); ++it)
        {
            WindowInfo info;
            if (describe(connection, atoms, *it, info))
            {
                // Going on here keeps a frame that describes itself from being listed a second
                // time through its client.
                list.push_back(info);
                continue;
            }
            // A window manager's frame holds the client window one level down.
            for (xcb_window_t child : children(connection, *it))
            {
                WindowInfo inner;
                if (describe(connection, atoms, child, inner))
                {
                    list.push_back(inner);
                    // One entry per top-level window: the first child that can be described stands
                    // for it.
                    break;
                }
            }
        }
    }
    xcb_disconnect(connection);
    return true;
}

} // namespace kiv
