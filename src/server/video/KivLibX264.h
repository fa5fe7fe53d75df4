#pragma once
// libx264 (API build 164) found and bound at run time: nine functions in
// global pointers. The library counts as loaded exactly when
// g_x264_encoder_close is bound, which is published last.

#include <string>
#include <vector>

extern "C" {
#include <stdint.h>
#include <x264.h>
}

namespace kiv {

/// The API build the encoder is written against; "x264_encoder_open_164"
/// exists only in a library of that build.
constexpr int KIV_X264_BUILD = 164;

typedef x264_t* (*X264EncoderOpenFn)(x264_param_t*);
typedef int (*X264EncoderReconfigFn)(x264_t*, x264_param_t*);
typedef void (*X264PictureCleanFn)(x264_picture_t*);
typedef int (*X264EncoderEncodeFn)(x264_t*, x264_nal_t**, int*, x264_picture_t*, x264_picture_t*);
typedef void (*X264ParamDefaultFn)(x264_param_t*);
typedef int (*X264ParamApplyProfileFn)(x264_param_t*, const char*);
typedef int (*X264ParamDefaultPresetFn)(x264_param_t*, const char*, const char*);
typedef void (*X264PictureInitFn)(x264_picture_t*);
typedef void (*X264EncoderCloseFn)(x264_t*);

extern X264EncoderOpenFn g_x264_encoder_open;
extern X264EncoderReconfigFn g_x264_encoder_reconfig;
extern X264PictureCleanFn g_x264_picture_clean;
extern X264EncoderEncodeFn g_x264_encoder_encode;
extern X264ParamDefaultFn g_x264_param_default;
extern X264ParamApplyProfileFn g_x264_param_apply_profile;
extern X264ParamDefaultPresetFn g_x264_param_default_preset;
extern X264PictureInitFn g_x264_picture_init;
extern X264EncoderCloseFn g_x264_encoder_close;

/// Finds, loads and binds libx264; true when all nine functions are bound
/// (also when they were before). Start-up, main thread.
bool initLibX264Library();
/// Binds the nine functions from the library at the current candidate path.
bool loadLibX264Library();
/// Whether libx264 is loaded (the close function is bound).
bool libX264Loaded();
/// The candidate paths, in search order: the versioned name in the system
/// library folder, the plain name in the bundle's MacOS folder, the plain
/// name in the system library folder.
std::vector<std::string> libX264Candidates();

} // namespace kiv
