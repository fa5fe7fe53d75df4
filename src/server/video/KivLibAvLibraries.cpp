/*
 * Binds three FFmpeg libraries to global pointers through shared routines, driven by one
 * descriptor per library with its names, symbol table, path string and loaded flag. A search walks
 * the candidate paths, stores each in the path string and, at the first that opens, binds the
 * table from that same path. Searches and bindings run under s_libAvSearchMutex, while the loaded
 * flags are atomic and can be read without it. A flag is set after the pointers are written and is
 * not reset here, so later calls return at once and a failed one can be repeated.
 */
#include "KivLibAvLibraries.h"

#include "KivCommonGlobals.h"
#include "KivLogger.h"
#include "KivMutex.h"
#include "KivRuntimeLibrary.h"

#include <Poco/Exception.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kiv {

// Null until libswscale is bound. All three are required entries, so once libAvScaleAvailable()
// returns true none of them is null.
SwsScaleFn g_swsScale = nullptr;
SwsGetContextFn g_swsGetContext = nullptr;
SwsFreeContextFn g_swsFreeContext = nullptr;

void* g_av_dict_set = nullptr;
void* g_avFrameAlloc = nullptr;
void* g_avMalloc = nullptr;
void* g_avFrameFree = nullptr;
void* g_avFrameUnref = nullptr;
void* g_avImageAlloc = nullptr;
void* g_avFreep = nullptr;
void* g_avImageGetBufferSize = nullptr;
void* g_avLogSetCallback = nullptr;
// Typed, unlike its neighbours, because bindLibrary calls it.
AvLogSetLevelFn g_avLogSetLevel = nullptr;
void* g_avImageFillArrays = nullptr;

// Entries marked optional in the table can still be null when libAvCodecLoaded() is true, so test
// them before a call.
void* g_avcodecRegisterAll = nullptr;
void* g_av_free_packet = nullptr;
void* g_avInitPacket = nullptr;
void* g_avPacketAlloc = nullptr;
void* g_avPacketFree = nullptr;
void* g_avcodecAllocContext3 = nullptr;
void* g_avcodecOpen2 = nullptr;
void* g_avcodecClose = nullptr;
void* g_avcodecFindDecoder = nullptr;
void* g_avcodecFindDecoder_by_name = nullptr;
void* g_avcodecDecodeVideo2 = nullptr;
void* g_avcodecFreeContext = nullptr;

// Serialises every search and binding, whoever starts it (start-up or a
// conversion context rebuilding its tasks).
KivMutex s_libAvSearchMutex;

namespace {

// The candidate tried last, guarded by s_libAvSearchMutex. The binding reads it, so a load
// function called before any search fails with a logged error.
std::string s_swscaleLibPath;
std::string s_avutilLibPath;
std::string s_avcodecLibPath;
std::atomic<bool> s_swscaleLoaded{false};
std::atomic<bool> s_avutilLoaded{false};
std::atomic<bool> s_avcodecLoaded{false};

// FFmpeg's level for no log output, repeated here because its headers are not included.
constexpr int AV_LOG_QUIET = -8;

// Lets a typed function pointer be filled through a void**. This relies on function and object
// pointers having the same representation, as POSIX systems provide.
template <typename T>
void** slot(T& pointer)
{
    return reinterpret_cast<void**>(&pointer);
}

/// What sets the three libraries apart; the search and binding are shared.
struct LibAvLibrary
{
    const char* traceName;
    const char* versionedName;
    const char* plainName;
    // Points at the file-level string, so the search can change the path although the descriptor
    // itself is const.
    std::string* path;
    std::atomic<bool>* loaded;
    /// Start of the debug line for a candidate that did not load.
    const char* candidateFailure;
    std::vector<KivLibrarySymbol> symbols;
};

// The descriptor is built on first use, once even with concurrent callers, as C++ guarantees for a
// local static.
const LibAvLibrary& swscale()
{
    static const LibAvLibrary library{"libswscale",
                                      "libswscale.so.6",
                                      "libswscale.so",
                                      &s_swscaleLibPath,
                                      &s_swscaleLoaded,
                                      "Can't find '",
                                      {{"sws_scale", slot(g_swsScale), true},
                                       {"sws_getContext", slot(g_swsGetContext), true},
                                       {"sws_freeContext", slot(g_swsFreeContext), true}}};
    return library;
}

const LibAvLibrary& avutil()
{
    static const LibAvLibrary library{"libavutil",
                                      "libavutil.so.57",
                                      "libavutil.so",
                                      &s_avutilLibPath,
                                      &s_avutilLoaded,
                                      "Can't find '",
                                      {{"av_dict_set", &g_av_dict_set, true},
                                       {"av_frame_alloc", &g_avFrameAlloc, true},
                                       {"av_malloc", &g_avMalloc, true},
                                       {"av_frame_free", &g_avFrameFree, true},
                                       {"av_frame_unref", &g_avFrameUnref, true},
                                       {"av_image_alloc", &g_avImageAlloc, true},
                                       {"av_freep", &g_avFreep, true},
                                       {"av_image_get_buffer_size", &g_avImageGetBufferSize, true},
                                       {"av_log_set_callback", &g_avLogSetCallback, true},
                                       {"av_log_set_level", slot(g_avLogSetLevel), true},
                                       {"av_image_fill_arrays", &g_avImageFillArrays, true}}};
    return library;
}

const LibAvLibrary& avcodec()
{
    static const LibAvLibrary library{"libavcodec",
                                      "libavcodec.so.59",
                                      "libavcodec.so",
                                      &s_avcodecLibPath,
                                      &s_avcodecLoaded,
                                      "Can't load '",
                                      {{"avcodec_register_all", &g_avcodecRegisterAll, false},
                                       {"av_free_packet", &g_av_free_packet, false},
                                       {"av_init_packet", &g_avInitPacket, true},
                                       {"av_packet_alloc", &g_avPacketAlloc, true},
                                       {"av_packet_free", &g_avPacketFree, true},
                                       {"avcodec_alloc_context3", &g_avcodecAllocContext3, true},
                                       {"avcodec_open2", &g_avcodecOpen2, true},
                                       {"avcodec_close", &g_avcodecClose, true},
                                       {"avcodec_find_decoder", &g_avcodecFindDecoder, true},
                                       {"avcodec_find_decoder_by_name", &g_avcodecFindDecoder_by_name, true},
                                       {"avcodec_decode_video2", &g_avcodecDecodeVideo2, false},
                                       {"avcodec_free_context", &g_avcodecFreeContext, true}}};
    return library;
}

// Tells the descriptor by the address of its flag, which differs per library.
bool isAvUtil(const LibAvLibrary& library)
{
    return library.loaded == &s_avutilLoaded;
}

// Needs s_libAvSearchMutex held. A rejected path or a missing symbol is logged by bindOrLog and
// comes back as false, while a library that cannot be opened arrives as an exception and is logged
// here. Either way the flag stays false.
bool bindLibrary(const LibAvLibrary& library)
{
    if (library.loaded->load())
        return true;
    const std::string& path = *library.path;
    try
    {
        if (!KivRuntimeLibrary::bindOrLog(path, library.symbols))
            return false;
    }
    catch (const Poco::LibraryLoadException& e)
    {
        if (isAvUtil(library))
            KivLogger::error(e.displayText() + " '" + std::strerror(errno) + "'");
        else
            KivLogger::error(e.displayText());
        return false;
    }
    catch (...)
    {
        if (isAvUtil(library) || library.loaded == &s_avcodecLoaded)
            KivLogger::error("Can't load '" + path + "'");
        else
            KIV_DEBUG("Can't load '" + path + "'");
        return false;
    }
    KIV_DEBUG("Loaded '" + path + "'");
    // The log level lives in libavutil and applies to the other FFmpeg libraries too, so it is set
    // before the flag announces this one.
    if (isAvUtil(library) && g_avLogSetLevel != nullptr)
        g_avLogSetLevel(AV_LOG_QUIET);
    // Stored last, so a thread that reads true also sees the bound pointers.
    library.loaded->store(true);
    return true;
}

// Stops at the first candidate that opens, even when its symbols do not bind: an incomplete
// library ends the search instead of passing on to the next path. The caller holds
// s_libAvSearchMutex, since the path string changes here.
bool searchLibrary(const LibAvLibrary& library)
{
    if (library.loaded->load())
        return true;
    KIV_TRACE(std::string("Trying to load '") + library.traceName + "'");
    const std::vector<std::string> candidates = libAvCandidates(library.versionedName, library.plainName);
    // Used only for the wording of the debug line. With a directory set the list has three paths
    // and index 0 is the configured one; without it there are two and index 0 is already in the
    // system folder.
    const bool hasDirectory = !s_libAVDirectory.get().empty();
    for (size_t i = 0; i < candidates.size(); ++i)
    {
        *library.path = candidates[i];
        std::string reason;
        const KivRuntimeLibrary::OpenResult result = KivRuntimeLibrary::open(candidates[i], reason);
        if (result == KivRuntimeLibrary::OpenResult::Loaded)
        {
            if (bindLibrary(library))
                return true;
            KivLogger::warning("Can't load symbols from '" + candidates[i] + "', no libav support");
            return false;
        }
        // A file that exists but is refused gets a warning with its reason, whereas an absent
        // candidate is ordinary and is noted at debug level only.
        if (result == KivRuntimeLibrary::OpenResult::Untrusted)
            KivLogger::warning("Refusing to load '" + candidates[i] + "': " + reason);
        if (hasDirectory && i == 0)
            KIV_DEBUG(library.candidateFailure + candidates[i] + "', trying default");
        else
            KIV_DEBUG(library.candidateFailure + candidates[i] + "'");
    }
    // The path string now holds the last candidate, the plain name in the system folder, so that
    // is the path the second warning shows.
    if (isAvUtil(library))
        KivLogger::warning("Failed to load 'avutil' library");
    else
        KivLogger::warning("Can't load '" + *library.path + "', no libav support");
    return false;
}

// The lock is taken before the loaded test, so of two threads starting together the second waits
// and, if the first succeeded, finds the flag set.
bool search(const LibAvLibrary& library)
{
    KivScopedLock lock(&s_libAvSearchMutex);
    return searchLibrary(library);
}

// searchLibrary calls bindLibrary directly because it already runs under the lock; coming through
// here would take the mutex a second time.
bool bindLocked(const LibAvLibrary& library)
{
    KivScopedLock lock(&s_libAvSearchMutex);
    return bindLibrary(library);
}

} // namespace

// With the directory /opt/av, libswscale is looked for as /opt/av/libswscale.so.6 and then under
// both names in the system folder. The plain name is not tried in the configured directory.
std::vector<std::string> libAvCandidates(const std::string& versionedName, const std::string& plainName)
{
    std::vector<std::string> candidates;
    const std::string directory = s_libAVDirectory.get();
    if (!directory.empty())
        candidates.push_back(directory + "/" + versionedName);
    const std::string system = KivRuntimeLibrary::systemLibraryFolder();
    candidates.push_back(system + "/" + versionedName);
    candidates.push_back(system + "/" + plainName);
    return candidates;
}

bool initLibAvLibrarySwScale()
{
    return search(swscale());
}

bool initLibAvLibraryAvUtil()
{
    return search(avutil());
}

bool initLibAvLibraryAvCodec()
{
    return search(avcodec());
}

// Does no search of its own: it binds from the path the last search left behind.
bool loadLibAVLibrarySwScale()
{
    return bindLocked(swscale());
}

bool loadLibAVLibraryAvUtil()
{
    return bindLocked(avutil());
}

bool loadLibAVLibraryAvCodec()
{
    return bindLocked(avcodec());
}

bool libAvScaleAvailable()
{
    return s_swscaleLoaded.load();
}

bool libAvUtilLoaded()
{
    return s_avutilLoaded.load();
}

bool libAvCodecLoaded()
{
    return s_avcodecLoaded.load();
}

} // namespace kiv
