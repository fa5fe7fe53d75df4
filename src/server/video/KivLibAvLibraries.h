#pragma once
// The FFmpeg libraries (libavutil 57, libavcodec 59, libswscale 6) found and
// bound at run time: their global function pointers, the search of each
// library and its binding. Only libswscale does work for the server.

#include <string>
#include <vector>

extern "C" {
struct SwsContext;
struct SwsFilter;
}

namespace kiv {

// libswscale
typedef int (*SwsScaleFn)(SwsContext*, const unsigned char* const[], const int[], int, int, unsigned char* const[],
                          const int[]);
typedef SwsContext* (*SwsGetContextFn)(int, int, int, int, int, int, int, SwsFilter*, SwsFilter*, const double*);
typedef void (*SwsFreeContextFn)(SwsContext*);
extern SwsScaleFn g_swsScale;
extern SwsGetContextFn g_swsGetContext;
extern SwsFreeContextFn g_swsFreeContext;

// libavutil: only the log level is set; the rest is bound because a library
// counts as loaded only with all of its table.
extern void* g_av_dict_set;
extern void* g_avFrameAlloc;
extern void* g_avMalloc;
extern void* g_avFrameFree;
extern void* g_avFrameUnref;
extern void* g_avImageAlloc;
extern void* g_avFreep;
extern void* g_avImageGetBufferSize;
extern void* g_avLogSetCallback;
typedef void (*AvLogSetLevelFn)(int);
extern AvLogSetLevelFn g_avLogSetLevel;
extern void* g_avImageFillArrays;

// libavcodec: bound, never called. avcodec_register_all, av_free_packet and
// avcodec_decode_video2 are gone from libavcodec 59 and stay unbound.
extern void* g_avcodecRegisterAll;
extern void* g_av_free_packet;
extern void* g_avInitPacket;
extern void* g_avPacketAlloc;
extern void* g_avPacketFree;
extern void* g_avcodecAllocContext3;
extern void* g_avcodecOpen2;
extern void* g_avcodecClose;
extern void* g_avcodecFindDecoder;
extern void* g_avcodecFindDecoder_by_name;
extern void* g_avcodecDecodeVideo2;
extern void* g_avcodecFreeContext;

/// Search and binding of one library; true when it is loaded. The three are
/// serialised with initLibAv by one process-wide lock.
bool initLibAvLibrarySwScale();
bool initLibAvLibraryAvUtil();
bool initLibAvLibraryAvCodec();
/// Bind the library named by the library's path string.
bool loadLibAVLibrarySwScale();
bool loadLibAVLibraryAvUtil();
bool loadLibAVLibraryAvCodec();

bool libAvScaleAvailable();
bool libAvUtilLoaded();
bool libAvCodecLoaded();

/// The paths a library is searched at, in order: the folder of
/// Server.LibAvDirectory (when set), then the system library folder, with
/// the versioned name and then the plain one.
std::vector<std::string> libAvCandidates(const std::string& versionedName, const std::string& plainName);

} // namespace kiv
