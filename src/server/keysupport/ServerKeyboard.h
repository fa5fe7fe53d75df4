#pragma once
// The server's keyboard: the state of the keys it injected on the clients'
// behalf.

#include <string>

namespace kiv {

/// Process-wide, created on first use on the main thread at start-up. Its
/// state changes only under KivKeyMapper::m_keyMapperMutex.
class ServerKeyboard
{
public:
    /// The one keyboard, created (with the key mapper) on first call; no lock.
    static ServerKeyboard* getKeyboard();

    /// Under the key-mapper mutex: resets changed modifier keys, then releases
    /// keys still held down.
    void execClearModifiers();

    /// The key mapper's layout name.
    std::string name();

private:
    ServerKeyboard();
};

} // namespace kiv
