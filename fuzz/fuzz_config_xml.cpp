// The configuration file reader: the input is the XML text of a
// configuration file. POCO's XML configuration parses it; it becomes the
// top layer of the process's configuration, and one setting of every kind
// reads its value from it (OS selectors, deprecated names, ranges, rate
// tables, paths and shell texts), as the server does at start-up.

#include "FuzzSupport.h"

#include "ConfigBitRateMap.h"
#include "ConfigBitRateValue.h"
#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigFrameRateMap.h"
#include "ConfigIntValue.h"
#include "ConfigPasswordValue.h"
#include "ConfigShellStringValue.h"
#include "ConfigStringValue.h"
#include "ConfigTimeValue.h"
#include "ConfigTriStateBoolValue.h"
#include "ConfigUShortValue.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/XMLConfiguration.h>

#include <exception>
#include <sstream>
#include <string>

using namespace kiv;

namespace {

/// Settings of every kind, under keys the seed files use.
struct Settings
{
    ConfigIntValue number{"Server.Fuzz.Int", 5, -42, -42, 0, 0};
    ConfigIntValue ranged{"Server.Fuzz.Ranged", 6, 1, 100, 0, 0};
    ConfigBoolValue flag{"Server.Fuzz.Bool", true, 0, 0};
    ConfigUShortValue port{"Server.Port", 443, 0, 65536, 0, 0};
    ConfigDoubleValue real{"Server.Fuzz.Real", 1.5, -42.0, -42.0, 0, 0};
    ConfigTimeValue interval{"Server.Fuzz.Interval", 0, 0, 1000, 250, 30000};
    ConfigBitRateValue rate{"Server.Video.BitRate", "1M", 0, 0};
    ConfigBitRateMap bitRates{"Server.Video.BitRateMap", "1280x720=840k,1920x1080=1680k", false, 0, 0};
    ConfigFrameRateMap frameRates{"Server.Video.FrameRateMap", "1280x720=30,1920x1080=25", 0, 0};
    ConfigStringValue choice{"Server.Security.SameSite", "lax", {"lax", "strict", "none"}, 0, 0};
    ConfigStringValue text{"Server.PathPrefix", "", {}, 0, 0};
    ConfigTriStateBoolValue tristate{"Server.Fuzz.TriState", "auto", 0, 0};
    ConfigPasswordValue password{"Server.Fuzz.Password", "", 0, 0};
    ConfigShellStringValue shell{"Server.FileUpload.Directory", "${HOME}/Downloads", 0, 0};
};

template <typename Setting>
void load(Setting& setting)
{
    try
    {
        setting.loadConfig();
        setting.value();
        setting.configValue();
    }
    catch (const std::exception&)
    {
        // A value the setting refuses may raise; the server logs and goes on.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Settings settings;
    Poco::AutoPtr<Poco::Util::XMLConfiguration> file(new Poco::Util::XMLConfiguration);
    try
    {
        std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
        file->load(stream);
    }
    catch (const std::exception&)
    {
        // A file that is no XML is refused as a whole.
        return 0;
    }
    Poco::Util::LayeredConfiguration& config = fuzz::configuration();
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> layer = file.cast<Poco::Util::AbstractConfiguration>();
    config.add(layer, "fuzz-file", -1000, true);
    load(settings.number);
    load(settings.ranged);
    load(settings.flag);
    load(settings.port);
    load(settings.real);
    load(settings.interval);
    load(settings.rate);
    load(settings.bitRates);
    load(settings.frameRates);
    load(settings.choice);
    load(settings.text);
    load(settings.tristate);
    load(settings.password);
    load(settings.shell);
    fuzz::quietly([&] { settings.bitRates.getRate(1920, 1080); });
    fuzz::quietly([&] { settings.frameRates.getFrameRate(1920, 1080); });
    // The key lookups the settings page and the web API make.
    fuzz::quietly([&] {
        bool deprecated = false;
        KivBaseConfig::getCurrentConfigKeyName("Server.Port", deprecated);
        KivBaseConfig::configLookupKey("Server.Port");
        KivBaseConfig::configLookupKey("Server.Video.BitRateMap");
    });
    config.removeConfiguration(layer);
    return 0;
}
