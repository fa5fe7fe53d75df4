#pragma once
// One macOS virtual key code with the flag word that says when it applies.

#include <cstdint>
#include <string>

namespace kiv {

constexpr int KIV_KEYCODE_EMPTY = 65535;
constexpr int KIV_KEYCODE_NOT_SUPPORTED = -42;
constexpr int KIV_KEYSYMBOL_PRINTSCREEN = -56;

constexpr unsigned short KIV_KEYCODE_CONTROL_KEY = 0x0001;
constexpr unsigned short KIV_KEYCODE_SCAN = 0x0002;
constexpr unsigned short KIV_KEYCODE_VKCODE = 0x0004;
constexpr unsigned short KIV_KEYCODE_EXT = 0x0008;
constexpr unsigned short KIV_KEYCODE_NUMLOCK = 0x0010;
constexpr unsigned short KIV_KEYCODE_NO_NUMLOCK = 0x0020;
constexpr unsigned short KIV_KEYCODE_ALL = 0x0040;
constexpr unsigned short KIV_KEYCODE_OPT = 0x0080;
constexpr unsigned short KIV_KEYCODE_MODE = 0x0100;

/// Plain value: a code (65535 empty, -42 not supported) and its flags.
class KivKeyCode
{
public:
    KivKeyCode() = default;
    KivKeyCode(const int& code) : m_keyCode(code) {} // NOLINT(google-explicit-constructor)
    KivKeyCode(int code, unsigned short flags) : m_keyCode(code), m_flags(flags) {}

    bool isEmpty() const { return m_keyCode == KIV_KEYCODE_EMPTY; }
    bool isNotSupported() const { return m_keyCode == KIV_KEYCODE_NOT_SUPPORTED; }
    /// Neither empty nor not supported.
    bool isUsable() const { return !isEmpty() && !isNotSupported(); }

    std::string toStringFlags() const;
    /// "49/0x31"
    std::string toStringShortHex() const;

    int32_t m_keyCode = KIV_KEYCODE_EMPTY;
    unsigned short m_flags = 0;
};

} // namespace kiv
