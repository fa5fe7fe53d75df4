#pragma once
// The server side of the named-pipe link to the user-space server in the
// console user's session. Only the directory creation that the console-session
// code needs exists so far; the pipe connection itself is not built yet, so
// the link is always off line.

#include <string>

namespace kiv {

/// Static operations on the user-space server link; any thread.
class UserSpaceServerInterface
{
public:
    UserSpaceServerInterface() = delete;

    /// Both pipe streams are open.
    static bool isConnected();
    /// Asks the user-space server to create path (with "${HOME}" expanded);
    /// true with the created path in createdPath when the answer came.
    static bool createDirectory(std::string path, std::string& createdPath);
};

} // namespace kiv
