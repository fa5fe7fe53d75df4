#pragma once
// The X keyboard extension's current layout group as an input source.

#include "KeyboardLayout.h"

namespace kiv {

/// Reads the layout of the active XKB group on the display named by $DISPLAY,
/// its description from the XKB rules listing. Stateless; any thread.
class X11KeyboardLayout : public KeyboardLayout
{
public:
    /// The identifier's prefix; the layout (with its variant) follows it.
    static const char* const kIdentifierPrefix;

    /// rulesFolder: where the XKB rules listings ("<rules>.lst") live.
    explicit X11KeyboardLayout(std::string rulesFolder = "/usr/share/X11/xkb/rules");

    bool read(KeyboardInputSource& source) const override;

    /// The description of layout (with variant when not empty) in the
    /// listing text of an XKB rules file; empty when not listed.
    static std::string describe(const std::string& listing, const std::string& layout, const std::string& variant);

private:
    std::string m_rulesFolder;
};

} // namespace kiv
