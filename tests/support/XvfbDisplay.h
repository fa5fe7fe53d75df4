#pragma once
// A private X server for tests: Xvfb on a display number it picks itself,
// with $DISPLAY pointing at it while the fixture lives.

#include <string>
#include <sys/types.h>

namespace tessel_test {

/// Starts Xvfb in the constructor and ends it in the destructor, restoring
/// the previous $DISPLAY. ok() is false when Xvfb could not be started.
class XvfbDisplay
{
public:
    XvfbDisplay();
    /// screen: Xvfb's screen geometry, "<width>x<height>x<depth>".
    explicit XvfbDisplay(const std::string& screen);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return m_pid > 0 && !m_name.empty(); }
    /// ":<n>"
    const std::string& name() const { return m_name; }

    /// Runs setxkbmap on this display with the given arguments; true when it
    /// exited with 0.
    bool setKeyboardLayout(const std::string& layout, const std::string& variant = std::string()) const;

private:
    pid_t m_pid = -1;
    std::string m_name;
    bool m_hadDisplay = false;
    std::string m_oldDisplay;
};

} // namespace tessel_test
