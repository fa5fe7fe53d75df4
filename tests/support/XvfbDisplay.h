#pragma once
// A private X server for tests: Xvfb on a display number it picks itself,
// with access control as the server's desktop has it (an MIT-MAGIC-COOKIE
// file readable by its owner, the desktop's account, and root only), and
// $DISPLAY and $XAUTHORITY pointing at it while the fixture lives.

#include <string>
#include <sys/types.h>

namespace tessel_test {

/// Starts Xvfb in the constructor and ends it in the destructor, restoring
/// the previous $DISPLAY and $XAUTHORITY. ok() is false when Xvfb could not
/// be started. A connection without the cookie is refused.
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

    /// Owner of the cookie file when the test runs as root: the account the
    /// server's encoder runs as on a display of root's ("nobody").
    static constexpr uid_t kDesktopAccount = 65534;

    /// The cookie file (what $XAUTHORITY names).
    const std::string& authFile() const { return m_authFile; }
    /// Hands the cookie file to another account (it stays readable by root
    /// and nobody else), for a program of the test that runs as that account
    /// with XAUTHORITY=authFile(); true on success.
    bool grantTo(uid_t uid, gid_t gid) const;

    /// Runs setxkbmap on this display with the given arguments; true when it
    /// exited with 0.
    bool setKeyboardLayout(const std::string& layout, const std::string& variant = std::string()) const;

private:
    pid_t m_pid = -1;
    std::string m_name;
    bool m_hadDisplay = false;
    std::string m_oldDisplay;
    std::string m_authDir;
    std::string m_authFile;
    bool m_hadAuthority = false;
    std::string m_oldAuthority;
};

} // namespace tessel_test
