/*
 * Renders a key code and its flag word as text, without changing either.
 */
#include "KivKeyCode.h"

#include <cstdio>

namespace kiv {

std::string KivKeyCode::toStringFlags() const
{
    std::string text;
    auto add = [&text](const char* name) {
        if (!text.empty())
            text += ", ";
        text += name;
    };
    if (m_flags & KIV_KEYCODE_ALL)
        add("all");
    if (m_flags & KIV_KEYCODE_OPT)
        add("opt");
    // Numlock wins when both numlock bits are set; 0x0050 gives "all, numlock".
    if (m_flags & KIV_KEYCODE_NUMLOCK)
        add("numlock");
    else if (m_flags & KIV_KEYCODE_NO_NUMLOCK)
        add("no numlock");
    if (m_flags & KIV_KEYCODE_SCAN)
        add("scan");
    if (m_flags & KIV_KEYCODE_VKCODE)
        add("vkcode");
    if (m_flags & KIV_KEYCODE_EXT)
        add("ext");
    if (m_flags & KIV_KEYCODE_MODE)
        add("mode");
    return text;
}

std::string KivKeyCode::toStringShortHex() const
{
    // Eight hex digits and the terminator fit. The cast prints negatives as 32-bit patterns: -42
    // gives "-42/0xffffffd6".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(m_keyCode));
    return std::to_string(m_keyCode) + "/0x" + hex;
}

} // namespace kiv
