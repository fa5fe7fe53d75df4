#pragma once
// Helpers of the keyboard tests: key messages as a browser client sends
// them, the key path under the key-mapper lock, a capture of the keyboard
// logger, and a clean keyboard with a given event poster.

#include "KivBaseConfig.h"
#include "KivKeyMapper.h"
#include "KivMessage.h"
#include "KivOSKey.h"
#include "KvlCSCom.h"
#include "ServerConfig.h"
#include "ServerKeyboard.h"
#include "TestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <memory>
#include <string>

namespace keyboard_test {

/// A client key message (type 2).
inline kiv::KivMessage keyMessage(bool down, const std::string& code, const std::string& key, int utf16, int mods = 0,
                                  const std::string& os = "Linux")
{
    kiv::KivMessage message(kiv::KvlCSCom::CLNT_KEY);
    message.addField(kiv::KvlCSCom::KIV_CLNT_KEY_EVT, std::string(down ? "keydown" : "keyup"));
    message.addField(kiv::KvlCSCom::KIV_CLNT_KEY_CODE, code);
    message.addField(kiv::KvlCSCom::KIV_CLNT_KEY_KEY, key);
    message.addField(kiv::KvlCSCom::KIV_CLNT_KEY_KEY_UFT16, static_cast<long long>(utf16));
    message.addField(kiv::KvlCSCom::KIV_CLNT_OS, os);
    message.addField(kiv::KvlCSCom::KIV_CLNT_KEY_MOD, static_cast<long long>(mods));
    return message;
}

/// Runs one message through the key path as the server's event thread does.
inline void send(kiv::KivMessage message)
{
    kiv::KivScopedLock lock(&kiv::KivKeyMapper::m_keyMapperMutex);
    kiv::ServerKeyboard::getKeyboard()->processMessage(message);
}

/// Key down and key up of one key.
inline void type(const std::string& code, const std::string& key, int utf16, int mods = 0)
{
    send(keyMessage(true, code, key, utf16, mods));
    send(keyMessage(false, code, key, utf16, mods));
}

/// Sets a keyboard setting. The process's configuration is loaded first (made
/// here if none exists), so that the cached getter keeps the value set here.
inline bool setSetting(kiv::ConfigBoolValue& setting, bool value)
{
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
    setting.get();
    return setting.set(value);
}

/// Captures the keyboard logger at a level while it lives.
class KeyboardLogCapture
{
public:
    explicit KeyboardLogCapture(const std::string& level = "trace") : m_main(level)
    {
        m_channel = new tessel_test::CaptureChannel;
        Poco::Logger& logger = Poco::Logger::get("Kiv.Keyboard");
        m_oldLevel = logger.getLevel();
        logger.setChannel(m_channel);
        logger.setLevel(level);
    }
    ~KeyboardLogCapture()
    {
        Poco::Logger& logger = Poco::Logger::get("Kiv.Keyboard");
        logger.setChannel(nullptr);
        logger.setLevel(m_oldLevel);
    }
    tessel_test::CaptureChannel& channel() { return *m_channel; }
    tessel_test::CaptureChannel& mainChannel() { return m_main.channel(); }

private:
    tessel_test::LogCapture m_main;
    Poco::AutoPtr<tessel_test::CaptureChannel> m_channel;
    int m_oldLevel = 0;
};

/// Releases whatever a previous test left down, then starts from level Base
/// with the poster given.
inline void resetKeyboard(std::shared_ptr<kiv::EventPoster> poster)
{
    kiv::KivOSKey::setPoster(std::move(poster));
    kiv::ServerKeyboard* keyboard = kiv::ServerKeyboard::getKeyboard();
    keyboard->execClearModifiers();
    kiv::KivScopedLock lock(&kiv::KivKeyMapper::m_keyMapperMutex);
    keyboard->m_kbState = kiv::KivKeyboardState();
    kiv::KivOSKey::m_modKeyStateChanged = false;
}

} // namespace keyboard_test
