// Mouse and key messages of a client with keyboard-and-mouse control: the
// JSON text goes to the mouse handler (position mapping, buttons, click
// counts, wheel steps) and to the keyboard (key codes, characters,
// modifiers, commands), which post on a recording poster as they would on
// the display. The first byte sets the display's scale.

#include "FuzzSupport.h"

#include "KivKeyMapper.h"
#include "KivKeyboardState.h"
#include "KivMessage.h"
#include "KivMutex.h"
#include "KivOSKey.h"
#include "MacOSDisplayEntry.h"
#include "MouseEventHandler.h"
#include "RecordingEventPoster.h"
#include "ServerKeyboard.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

using namespace kiv;

namespace {

std::shared_ptr<tessel_test::RecordingEventPoster> s_poster;
std::atomic<int> s_cursorX{0};
std::atomic<int> s_cursorY{0};
MouseEventHandler* s_mouse = nullptr;
MacOSDisplayEntry* s_display = nullptr;
int64_t s_clock = 1000000000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    s_poster = std::make_shared<tessel_test::RecordingEventPoster>();
    KivOSKey::setPoster(s_poster);
    s_mouse = new MouseEventHandler(*s_poster, s_cursorX, s_cursorY, [] { return s_clock; });
    s_display = new MacOSDisplayEntry();
    s_display->m_screenX = 1440;
    s_display->m_screenY = 0;
    s_display->m_screenWidth = 1920;
    s_display->m_screenHeight = 1080;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Scales as the hub derives them from a display and its stream size.
    static const double kScales[] = {1.0, 0.5, 2.0, 1.5, 0.0001, 3.75, 1e-300, 1e300};
    const double scale = kScales[data[0] % 8];
    s_clock += (data[0] >> 3) * 100000;
    KivMessage message(0u);
    try
    {
        message = KivMessage(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    catch (const std::exception&)
    {
        return 0;
    }
    if (!message.getRoot())
        return 0;
    try
    {
        s_mouse->process(message, scale, scale, s_display);
    }
    catch (const std::exception&)
    {
        // The hub logs a refused mouse message and goes on.
    }
    {
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        try
        {
            ServerKeyboard::getKeyboard()->processMessage(message);
        }
        catch (const std::exception&)
        {
        }
    }
    if ((data[0] & 0x40) != 0)
        ServerKeyboard::getKeyboard()->execClearModifiers();
    s_poster->clear();
    return 0;
}
