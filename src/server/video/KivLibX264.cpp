/*
 * Locates libx264 at run time and fills nine global function pointers from it. initLibX264Library
 * walks the candidates until one opens, leaves its path in s_x264LibPath and hands over to
 * loadLibX264Library, which resolves the symbols from that path and then sets the loaded flag.
 * Neither takes a lock around the path string, so the two must not run concurrently; only the flag
 * is atomic. A failed attempt leaves the flag false and can be repeated.
 */
#include "KivLibX264.h"

#include "KivAppPaths.h"
#include "KivLogger.h"
#include "KivRuntimeLibrary.h"

#include <Poco/Exception.h>

#include <atomic>

namespace kiv {

// All nine stay null until a binding finds every symbol; if one is missing, none is set.
X264EncoderOpenFn g_x264_encoder_open = nullptr;
X264EncoderReconfigFn g_x264_encoder_reconfig = nullptr;
X264PictureCleanFn g_x264_picture_clean = nullptr;
X264EncoderEncodeFn g_x264_encoder_encode = nullptr;
X264ParamDefaultFn g_x264_param_default = nullptr;
X264ParamApplyProfileFn g_x264_param_apply_profile = nullptr;
X264ParamDefaultPresetFn g_x264_param_default_preset = nullptr;
X264PictureInitFn g_x264_picture_init = nullptr;
X264EncoderCloseFn g_x264_encoder_close = nullptr;

namespace {

std::string s_x264LibPath;
std::atomic<bool> s_x264Loaded{false};

template <typename T>
void** slot(T& pointer)
{
    return reinterpret_cast<void**>(&pointer);
}

} // namespace

// With /usr/lib as the system folder the first path is /usr/lib/libx264.so.164, whose suffix
// matches the build that the binding asks for.
std::vector<std::string> libX264Candidates()
{
    const std::string versioned = "libx264.so." + std::to_string(KIV_X264_BUILD);
    const std::string system = KivRuntimeLibrary::systemLibraryFolder();
    return {system + "/" + versioned,
            KivAppPaths::bundlePath("/Applications/tessel-desk.app/Contents/MacOS") + "/libx264.so",
            system + "/libx264.so"};
}

bool libX264Loaded()
{
    return s_x264Loaded.load();
}

bool initLibX264Library()
{
    if (s_x264Loaded.load())
        return true;
    KIV_TRACE("Trying to load 'libx264'");
    const std::vector<std::string> candidates = libX264Candidates();
    bool opened = false;
    // Leaves the path string at the candidate that opened, or at the last one when none did; the
    // warnings below name that path.
    for (size_t i = 0; i < candidates.size() && !opened; ++i)
    {
        s_x264LibPath = candidates[i];
        std::string reason;
        const KivRuntimeLibrary::OpenResult result = KivRuntimeLibrary::open(s_x264LibPath, reason);
        opened = result == KivRuntimeLibrary::OpenResult::Loaded;
        if (result == KivRuntimeLibrary::OpenResult::Untrusted)
            KivLogger::warning("Refusing to load '" + s_x264LibPath + "': " + reason);
        // The bundle's folder is the one candidate the installation places.
        if (!opened && i == 1)
            KIV_DEBUG("Can't load '" + s_x264LibPath + "', trying default");
    }
    if (!opened)
    {
        KivLogger::warning("Can't load '" + s_x264LibPath + "', no libx264 support");
        return false;
    }
    // The search is over once a file has opened: if its symbols do not bind, no further candidate
    // is tried.
    if (loadLibX264Library())
        return true;
    KivLogger::warning("Can't load symbols from '" + s_x264LibPath + "', no libx264 support");
    return false;
}

bool loadLibX264Library()
{
    if (s_x264Loaded.load())
        return true;
    // x264 puts its build number into this function's name, so a library of another build fails to
    // bind instead of being called with mismatched structures. The string is a named local because
    // the pointer taken from it must stay valid until bindOrLog returns.
    const std::string openName = "x264_encoder_open_" + std::to_string(KIV_X264_BUILD);
    const std::vector<KivLibrarySymbol> table{{openName.c_str(), slot(g_x264_encoder_open), true},
                                              {"x264_encoder_reconfig", slot(g_x264_encoder_reconfig), true},
                                              {"x264_picture_clean", slot(g_x264_picture_clean), true},
                                              {"x264_encoder_encode", slot(g_x264_encoder_encode), true},
                                              {"x264_param_default", slot(g_x264_param_default), true},
                                              {"x264_param_apply_profile", slot(g_x264_param_apply_profile), true},
                                              {"x264_param_default_preset", slot(g_x264_param_default_preset), true},
                                              {"x264_picture_init", slot(g_x264_picture_init), true},
                                              {"x264_encoder_close", slot(g_x264_encoder_close), true}};
    // bindOrLog logs the failures it returns as false; the handlers cover what it lets through,
    // such as Poco's exception for a library that cannot be opened.
    try
    {
        if (!KivRuntimeLibrary::bindOrLog(s_x264LibPath, table))
            return false;
    }
    catch (const Poco::LibraryLoadException& e)
    {
        KivLogger::error(e.displayText());
        return false;
    }
    catch (...)
    {
        KivLogger::error("Can't load '" + s_x264LibPath + "'");
        return false;
    }
    KIV_DEBUG("Loaded '" + s_x264LibPath + "'");
    s_x264Loaded.store(true);
    return true;
}

} // namespace kiv
