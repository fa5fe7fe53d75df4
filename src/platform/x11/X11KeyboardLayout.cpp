/*
 * Translates macOS key codes into UTF-16 text with the X server's own keymap, and reports which
 * keyboard layout is active. loadKeymap takes a snapshot of the keymap, the active group and the
 * locale's compose table; translate works on that snapshot alone and fails until one is loaded. A
 * later layout change reaches translate only through another loadKeymap. The mutex covers both the
 * swap of the snapshot and its use. read is independent of the snapshot: it asks the server on a
 * connection of its own and looks up the readable name in the rules listing.
 */
#include "X11KeyboardLayout.h"
#include "X11Open.h"

#include "X11EventPoster.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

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

// Empty pieces between commas are kept, because layouts and variants are paired by position:
// ",nodeadkeys" gives an empty first variant and "nodeadkeys" for the second layout. Empty text
// gives one empty piece, so index 0 exists in any result.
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
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False, XA_STRING, &type,
                                          &format, &count, &after, &data);
    if (status != Success || data == nullptr)
        return false;
    // The property holds names separated by zero bytes, so the string is built with its length;
    // without it the text would end at the first name.
    const std::string raw(reinterpret_cast<const char*>(data), count);
    XFree(data);
    if (type != XA_STRING || format != 8)
        return false;
    names.clear();
    size_t start = 0;
    // Cuts at each zero byte, for example "evdev", "pc105", "us,de", ",nodeadkeys" and an empty
    // options name. start never passes the end of raw, so substr cannot throw.
    while (names.size() < 5)
    {
        const size_t end = raw.find('\0', start);
        names.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // A property with fewer names is padded with empty ones, so callers may index all five.
    // Without a layout name the result is of no use and counts as failure.
    names.resize(5);
    return !names[2].empty();
}

struct DisplayCloser
{
    void operator()(Display* display) const { closeX11Display(display); }
};

} // namespace

/// One snapshot of the X keymap: the keymap, a state for the layout group
/// that was active, the modifier masks of the translation bits and the
/// locale's compose table (null when the locale has none).
struct X11KeyboardLayout::Keymap
{
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    xkb_compose_table* compose = nullptr;
    // translate passes this group on each call, so text follows the layout that was active when
    // the snapshot was taken.
    xkb_layout_index_t group = 0;
    xkb_mod_mask_t shift = 0;
    xkb_mod_mask_t lock = 0;
    xkb_mod_mask_t level3 = 0;
    xkb_mod_mask_t numLock = 0;

    // The unref functions accept null, so a snapshot given up halfway through loadKeymap is
    // released correctly too.
    ~Keymap()
    {
        xkb_compose_table_unref(compose);
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }

    // Turns a modifier's index into its bit, so index 4 gives 16. A modifier the keymap lacks
    // gives 0, which adds nothing when it is combined with others.
    xkb_mod_mask_t maskOf(const char* name) const
    {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
        return index == XKB_MOD_INVALID ? 0 : (1u << index);
    }
};

X11KeyboardLayout::X11KeyboardLayout(std::string rulesFolder) : m_rulesFolder(std::move(rulesFolder)) {}

X11KeyboardLayout::~X11KeyboardLayout() = default;

// Follows the usual locale order: the first of the three that is set and not empty decides. C and
// POSIX are replaced by C.UTF-8.
std::string X11KeyboardLayout::composeLocale()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        const std::string locale(value);
        return locale == "C" || locale == "POSIX" ? "C.UTF-8" : locale;
    }
    return "C.UTF-8";
}

// Returns the spacing form of the accent, or 0 for a keysym not listed. translate also uses the 0
// as its test for whether a key is dead, so adding a case here makes that key wait for the next
// one.
char32_t X11KeyboardLayout::deadKeyAccent(uint32_t keysym)
{
    switch (keysym)
    {
    case XKB_KEY_dead_grave:
        return U'`';
    case XKB_KEY_dead_acute:
        return U'\u00B4';
    case XKB_KEY_dead_circumflex:
        return U'^';
    case XKB_KEY_dead_tilde:
        return U'~';
    case XKB_KEY_dead_macron:
        return U'\u00AF';
    case XKB_KEY_dead_breve:
        return U'\u02D8';
    case XKB_KEY_dead_abovedot:
        return U'\u02D9';
    case XKB_KEY_dead_diaeresis:
        return U'\u00A8';
    case XKB_KEY_dead_abovering:
        return U'\u02DA';
    case XKB_KEY_dead_doubleacute:
        return U'\u02DD';
    case XKB_KEY_dead_caron:
        return U'\u02C7';
    case XKB_KEY_dead_cedilla:
        return U'\u00B8';
    case XKB_KEY_dead_ogonek:
        return U'\u02DB';
    default:
        return 0;
    }
}

// Builds the new snapshot completely before taking the mutex. On failure the previous keymap stays
// in use, and translate is not held up while the server answers.
bool X11KeyboardLayout::loadKeymap()
{
    auto snapshot = std::make_unique<Keymap>();
    snapshot->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (snapshot->context == nullptr)
        return false;
    xcb_connection_t* connection = connectX11Xcb();
    if (connection == nullptr || xcb_connection_has_error(connection) != 0)
    {
        // xcb needs the disconnect even for a connection in an error state, to free its memory.
        if (connection != nullptr)
            xcb_disconnect(connection);
        return false;
    }
    bool ok =
        xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 1;
    // Each step runs only if the one before it worked: no extension gives device -1, which gives
    // no keymap and so no state. One check after the disconnect then covers all of them.
    const int32_t device = ok ? xkb_x11_get_core_keyboard_device_id(connection) : -1;
    if (device >= 0)
        snapshot->keymap =
            xkb_x11_keymap_new_from_device(snapshot->context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_state* deviceState =
        snapshot->keymap != nullptr ? xkb_x11_state_new_from_device(snapshot->keymap, connection, device) : nullptr;
    xcb_disconnect(connection);
    if (snapshot->keymap == nullptr || deviceState == nullptr)
    {
        xkb_state_unref(deviceState);
        return false;
    }
    // The device state is needed only for its active group. The snapshot gets a fresh state, so
    // modifiers held on the real keyboard at this moment do not leak into translations.
    snapshot->group = xkb_state_serialize_layout(deviceState, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_state_unref(deviceState);
    snapshot->state = xkb_state_new(snapshot->keymap);
    snapshot->shift = snapshot->maskOf(XKB_MOD_NAME_SHIFT);
    snapshot->lock = snapshot->maskOf(XKB_MOD_NAME_CAPS);
    // The right Option key posts ISO_Level3_Shift, which the XKB layouts put on Mod5.
    snapshot->level3 = snapshot->maskOf("Mod5");
    snapshot->numLock = snapshot->maskOf(XKB_MOD_NAME_NUM);
    snapshot->compose =
        xkb_compose_table_new_from_locale(snapshot->context, composeLocale().c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
    // The old snapshot is freed by this assignment, so the lock keeps it from vanishing under a
    // running translate.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keymap = std::move(snapshot);
    return true;
}

namespace {

// Characters above U+FFFF become a surrogate pair. For U+1F600, subtracting 0x10000 leaves 0xF600;
// its upper bits give 0xD83D and its lower ten bits 0xDE00.
void appendUtf32(std::u16string& out, char32_t c)
{
    if (c >= 0x10000)
    {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
    else
        out.push_back(static_cast<char16_t>(c));
}

void appendUtf8(std::u16string& out, const char* text)
{
    // Decodes well-formed UTF-8 as the compose table stores it.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0)
    {
        // The lead byte tells how many bytes follow and keeps only its payload bits. For C3 A9, C3
        // leaves 3 with one byte to come, and 3 << 6 combined with 0x29 gives E9, an e with acute.
        char32_t c = *p;
        int extra = 0;
        if (c >= 0xF0)
        {
            c &= 0x07;
            extra = 3;
        }
        else if (c >= 0xE0)
        {
            c &= 0x0F;
            extra = 2;
        }
        else if (c >= 0xC0)
        {
            c &= 0x1F;
            extra = 1;
        }
        ++p;
        // The terminating zero is no continuation byte, so text cut short cannot carry the loop
        // past its end.
        for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p)
            c = (c << 6) | (*p & 0x3F);
        appendUtf32(out, c);
    }
}

} // namespace

// Returns false only when no keymap is loaded or the key has no place in it; a key that types
// nothing returns true with empty text. deadKeyState belongs to the caller, who must start it at 0
// and hand it back unchanged: it carries a pending dead key from one call to the next.
bool X11KeyboardLayout::translate(uint16_t macKeyCode, KeyAction action, unsigned modifiers, uint32_t& deadKeyState,
                                  std::u16string& out) const
{
    out.clear();
    // Needed although the method is const: map.state is changed below and shared by all callers.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_keymap)
        return false;
    const Keymap& map = *m_keymap;
    const xkb_keycode_t keycode = X11EventPoster::xKeycodeByPosition(macKeyCode);
    if (keycode == 0 || keycode < xkb_keymap_min_keycode(map.keymap) || keycode > xkb_keymap_max_keycode(map.keymap))
        return false;
    // NumLock is always on here, as the event poster switches it on, so keypad keys give digits.
    xkb_mod_mask_t mods = map.numLock;
    if ((modifiers & KeyModifiers::Shift) != 0)
        mods |= map.shift;
    if ((modifiers & KeyModifiers::AlphaLock) != 0)
        mods |= map.lock;
    if ((modifiers & KeyModifiers::Option) != 0)
        mods |= map.level3;
    // Sets the whole state anew, so nothing remains from the previous call. The group goes in as
    // the locked layout.
    xkb_state_update_mask(map.state, mods, 0, 0, 0, 0, map.group);
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(map.state, keycode);
    if (keysym == XKB_KEY_NoSymbol)
        return true;

    // Second half of a dead key sequence. With dead_acute pending, an "e" gives the single
    // accented letter if the compose table knows the pair; otherwise both characters come out one
    // after the other.
    if (deadKeyState != 0)
    {
        const auto dead = static_cast<xkb_keysym_t>(deadKeyState);
        deadKeyState = 0;
        if (action != KeyAction::Down)
            return true;
        if (map.compose != nullptr)
        {
            // A new compose state for each pair means that no half-finished sequence can survive
            // from an earlier call.
            xkb_compose_state* compose = xkb_compose_state_new(map.compose, XKB_COMPOSE_STATE_NO_FLAGS);
            xkb_compose_state_feed(compose, dead);
            xkb_compose_state_feed(compose, keysym);
            if (xkb_compose_state_get_status(compose) == XKB_COMPOSE_COMPOSED)
            {
                char text[64] = {};
                if (xkb_compose_state_get_utf8(compose, text, sizeof text) > 0)
                    appendUtf8(out, text);
            }
            xkb_compose_state_unref(compose);
            if (!out.empty())
                return true;
        }
        // No composition: the accent, then the key's own character.
        appendUtf32(out, deadKeyAccent(dead));
        const char32_t c = xkb_keysym_to_utf32(keysym);
        if (c != 0)
            appendUtf32(out, c);
        return true;
    }

    const char32_t accent = deadKeyAccent(keysym);
    if (accent != 0)
    {
        // The keysym is stored rather than the accent, because the compose table is fed with
        // keysyms. The accent is also returned now, as text for the pending key.
        deadKeyState = keysym;
        appendUtf32(out, accent);
        return true;
    }
    const char32_t c = xkb_keysym_to_utf32(keysym);
    // Control characters (Return, Tab, Escape ...) are no typed characters.
    if (c >= 0x20 && c != 0x7F)
        appendUtf32(out, c);
    return true;
}

// Only the two sections tested below can match. For layout "us" and variant "dvorak", the line
// "dvorak us: English (Dvorak)" gives "English (Dvorak)". Checking the layout prefix matters
// because several layouts can share a variant name. Returns empty when nothing matches.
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
        if (!variant.empty() && section == "variant" && name == variant && description.rfind(layout + ": ", 0) == 0)
            return description.substr(layout.size() + 2);
    }
    return std::string();
}

bool X11KeyboardLayout::read(KeyboardInputSource& source) const
{
    // Reset first, so a failed call leaves no values of an earlier one behind.
    source = KeyboardInputSource();
    // Each call has its own connection; Xlib needs its lock set up once
    // before threads open connections of their own.
    static std::once_flag threadsInitialised;
    std::call_once(threadsInitialised, [] { XInitThreads(); });
    std::unique_ptr<Display, DisplayCloser> display(openX11Display());
    if (!display)
        return false;
    // major and minor go in as the version this code was built against and come back as the
    // server's.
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
    // The state and the names are read in separate requests and need not agree, so a group beyond
    // the list falls back to the first layout.
    const size_t group = static_cast<size_t>(state.group) < layouts.size() ? state.group : 0;
    const std::string& layout = layouts[group];
    // The variant list may be shorter than the layout list; a missing entry means the plain
    // layout.
    const std::string variant = group < variants.size() ? variants[group] : std::string();

    source.identifier = kIdentifierPrefix + layout + (variant.empty() ? "" : "(" + variant + ")");
    // The rules name picks a file; one that is not a plain name falls back.
    const std::string rules = names[0].empty() || names[0].find('/') != std::string::npos ? "evdev" : names[0];
    std::ifstream listingFile(m_rulesFolder + "/" + rules + ".lst");
    std::stringstream listing;
    // A listing that cannot be opened leaves this text empty, so describe finds nothing and the
    // short name below is used.
    listing << listingFile.rdbuf();
    source.localizedName = describe(listing.str(), layout, variant);
    // Falls back to the identifier without its prefix: "org.x.xkb.us(dvorak)" gives "us(dvorak)".
    if (source.localizedName.empty())
        source.localizedName = source.identifier.substr(std::string(kIdentifierPrefix).size());
    return true;
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::create()
{
    return std::make_unique<X11KeyboardLayout>();
}

} // namespace kiv
