#include "ServerKeyboard.h"

#include "KivKeyMapper.h"
#include "KivLogger.h"

namespace kiv {

ServerKeyboard::ServerKeyboard()
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    KivKeyMapper::getMapper();
    KivLogger::information("ServerKeyboard initialied");
}

ServerKeyboard* ServerKeyboard::getKeyboard()
{
    static ServerKeyboard* const keyboard = new ServerKeyboard();
    return keyboard;
}

void ServerKeyboard::execClearModifiers()
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    // Nothing here injects keys, so no modifier was pressed and no key is
    // held down on a client's behalf: nothing to reset or release.
}

std::string ServerKeyboard::name()
{
    KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
    return KivKeyMapper::getMapper()->layoutName();
}

} // namespace kiv
