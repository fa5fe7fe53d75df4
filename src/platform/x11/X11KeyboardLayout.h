#pragma once
// The X keyboard extension's current layout group as an input source, and
// key translation over its keymap (libxkbcommon) with the locale's compose
// table, as X clients type.

#include "KeyboardLayout.h"

#include <memory>
#include <mutex>

namespace kiv {

/// Reads the layout of the active XKB group on the display named by $DISPLAY,
/// its description from the XKB rules listing. read() is stateless; the
/// keymap snapshot is guarded by the instance's mutex. Any thread.
class X11KeyboardLayout : public KeyboardLayout
{
public:
    /// The identifier's prefix; the layout (with its variant) follows it.
    static const char* const kIdentifierPrefix;

    /// rulesFolder: where the XKB rules listings ("<rules>.lst") live.
    explicit X11KeyboardLayout(std::string rulesFolder = "/usr/share/X11/xkb/rules");
    ~X11KeyboardLayout() override;
    X11KeyboardLayout(const X11KeyboardLayout&) = delete;
    X11KeyboardLayout& operator=(const X11KeyboardLayout&) = delete;

    bool read(KeyboardInputSource& source) const override;
    bool loadKeymap() override;
    bool translate(uint16_t macKeyCode, KeyAction action, unsigned modifiers, uint32_t& deadKeyState,
                   std::u16string& out) const override;

    /// The locale whose compose table is used: LC_ALL, LC_CTYPE or LANG,
    /// and "C.UTF-8" for none or the plain C locale.
    static std::string composeLocale();
    /// The spacing accent of a dead keysym; 0 for another keysym.
    static char32_t deadKeyAccent(uint32_t keysym);

    /// The description of layout (with variant when not empty) in the
    /// listing text of an XKB rules file; empty when not listed.
    static std::string describe(const std::string& listing, const std::string& layout, const std::string& variant);

private:
    struct Keymap;

    std::string m_rulesFolder;
    mutable std::mutex m_mutex;
    std::unique_ptr<Keymap> m_keymap;
};

} // namespace kiv
