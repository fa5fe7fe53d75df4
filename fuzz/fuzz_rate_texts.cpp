// The texts of the video settings and client messages that name rates and
// stream formats: a stream spec ("encoding[,colour[,bits]]", as a client's
// video setup carries it, and as the members of a JSON message), the bit-rate
// and frame-rate tables ("1280x720=840k,1920x1080=1680k") and a bit rate
// with its suffix ("1.5M"). The first byte picks the reader.

#include "FuzzSupport.h"

#include "ConfigBitRateMap.h"
#include "ConfigBitRateValue.h"
#include "ConfigFrameRateMap.h"
#include "KivMessage.h"
#include "KivVideoStreamSpec.h"

#include <string>

using namespace kiv;

namespace {

const unsigned long long kSizes[][2] = {{0, 0},
                                        {1, 1},
                                        {640, 480},
                                        {1280, 720},
                                        {1920, 1080},
                                        {3840, 2160},
                                        {65535, 65535},
                                        {1, 4294967295ull},
                                        {4294967295ull, 4294967295ull}};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5)
    {
    case 0:
    {
        KivVideoStreamSpec spec;
        bool known = false;
        fuzz::quietly([&] { known = spec.fromString(text); });
        if (known)
        {
            // What was read is written back and read again unchanged.
            KivVideoStreamSpec again;
            if (!again.fromString(spec.toConfigString()) || !(again == spec))
                __builtin_trap();
        }
        spec.toString(true);
        spec.toConfigString();
        return 0;
    }
    case 1:
        fuzz::quietly([&] {
            KivMessage message(text);
            KivVideoStreamSpec spec(&message);
            spec.toString(false);
        });
        return 0;
    case 2:
    {
        static ConfigBitRateMap map("Fuzz.Video.BitRateMap", "1280x720=840k,1920x1080=1680k", false, 0, 0);
        static ConfigBitRateMap zeroMap("Fuzz.Video.BitRateMapZero", "1280x720=0,1920x1080=1680k", true, 0, 0);
        for (ConfigBitRateMap* table : {&map, &zeroMap})
        {
            fuzz::quietly([&] { table->parseAndSetValue(text); });
            for (const auto& size2 : kSizes)
                fuzz::quietly([&] { table->getRate(size2[0], size2[1]); });
        }
        splitRateTable(text);
        splitRateField(text, 'x');
        return 0;
    }
    case 3:
    {
        static ConfigFrameRateMap map("Fuzz.Video.FrameRateMap", "1280x720=30,1920x1080=25", 0, 0);
        fuzz::quietly([&] { map.parseAndSetValue(text); });
        for (const auto& size2 : kSizes)
        {
            fuzz::quietly([&] { map.getFrameRate(size2[0], size2[1]); });
            fuzz::quietly([&] { map.setFrameRate(size2[0], size2[1], 24); });
        }
        return 0;
    }
    default:
    {
        static ConfigBitRateValue rate("Fuzz.Video.BitRate", "1M", 0, 0);
        fuzz::quietly([&] { rate.setString(text); });
        rate.value();
        rate.configValue();
        return 0;
    }
    }
}
