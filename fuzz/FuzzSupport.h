#pragma once
// Shared set-up of the fuzz targets: the process's configuration object, the
// main logger on a channel that drops every line, and a reader that cuts one input into fields.

#include "KivBaseConfig.h"
#include "KivLogger.h"
#include "ServerConfig.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

/// The configuration object every setting reads its default through.
inline Poco::Util::LayeredConfiguration& configuration()
{
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
    return kiv::KivBaseConfig::m_baseConfig.load()->m_config;
}

/// Logs into nothing, or to the console when TESSEL_FUZZ_LOG is set (to read
/// what one input did); at the level TESSEL_FUZZ_LOG_LEVEL names, else
/// "warning" (trace formatting would cost most of the time). Once per process.
inline void quietLogging()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Poco::Logger& logger = Poco::Logger::get("KIV");
    if (std::getenv("TESSEL_FUZZ_LOG") != nullptr)
        logger.setChannel(new Poco::ConsoleChannel);
    else
        logger.setChannel(new Poco::NullChannel);
    const char* level = std::getenv("TESSEL_FUZZ_LOG_LEVEL");
    logger.setLevel(level != nullptr ? level : "warning");
    // Never freed: threads of the code under test may log until the end.
    kiv::KivLogger::m_kivPocoLogger = new kiv::PocoLogger(&logger);
}

/// What every target's LLVMFuzzerInitialize does first.
inline void setUp()
{
    quietLogging();
    configuration();
}

/// Runs f; the POCO exceptions a refused value raises end only f.
template <typename F>
void quietly(F f)
{
    try
    {
        f();
    }
    catch (const Poco::Exception&)
    {
    }
}

/// Cuts an input into fields at a separator byte; the last field takes the rest.
class Fields
{
public:
    Fields(const uint8_t* data, std::size_t size, char separator = '\n')
        : m_text(reinterpret_cast<const char*>(data), size), m_separator(separator)
    {
    }

    std::string next()
    {
        if (m_pos >= m_text.size())
            return std::string();
        const std::size_t end = m_text.find(m_separator, m_pos);
        if (end == std::string::npos)
            return rest();
        std::string field = m_text.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        return field;
    }

    std::string rest()
    {
        std::string field = m_pos < m_text.size() ? m_text.substr(m_pos) : std::string();
        m_pos = m_text.size();
        return field;
    }

    bool done() const { return m_pos >= m_text.size(); }

private:
    std::string m_text;
    char m_separator;
    std::size_t m_pos = 0;
};

} // namespace fuzz
