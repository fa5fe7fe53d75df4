#pragma once
// What a client's decoder makes of the access units it received: libavcodec's
// H.264 decoder fed in the order received, its error lines collected.

#include "EncoderIntegrationSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace capture_test {

inline std::mutex g_decoderLogMutex;
inline std::vector<std::string> g_decoderErrors;

inline void collectDecoderErrors(void*, int level, const char* format, va_list args)
{
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(g_decoderLogMutex);
    g_decoderErrors.emplace_back(line);
}

/// What libavcodec's H.264 decoder made of a client's access units, fed in
/// the order received.
struct Decoded
{
    int pictures = 0;
    int rejected = 0;                    ///< access units the decoder refused
    int damaged = 0;                     ///< pictures with concealed or missing parts
    bool firstIsKey = false;             ///< the first picture out is a key picture
    std::set<std::pair<int, int>> sizes; ///< the pictures' widths and heights
    std::vector<std::string> errors;     ///< the decoder's error lines
};

inline Decoded decode(const std::vector<std::string>& units)
{
    Decoded result;
    {
        std::lock_guard<std::mutex> lock(g_decoderLogMutex);
        g_decoderErrors.clear();
    }
    av_log_set_callback(&collectDecoderErrors);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = codec == nullptr ? nullptr : avcodec_alloc_context3(codec);
    if (context == nullptr || avcodec_open2(context, codec, nullptr) < 0)
    {
        result.errors.push_back("no H.264 decoder");
        avcodec_free_context(&context);
        av_log_set_callback(&av_log_default_callback);
        return result;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(context, picture) == 0)
        {
            if (result.pictures == 0)
                result.firstIsKey = picture->key_frame != 0;
            result.sizes.insert({picture->width, picture->height});
            if (picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0)
                ++result.damaged;
            ++result.pictures;
            av_frame_unref(picture);
        }
    };
    for (const std::string& unit : units)
    {
        // A packet of its own keeps the padding the decoder reads past the end.
        if (av_new_packet(packet, static_cast<int>(unit.size())) < 0)
            break;
        std::memcpy(packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(context, packet) < 0)
            ++result.rejected;
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    av_log_set_callback(&av_log_default_callback);
    std::lock_guard<std::mutex> lock(g_decoderLogMutex);
    result.errors = g_decoderErrors;
    return result;
}

inline ::testing::AssertionResult decodesCleanly(const std::vector<std::string>& units)
{
    if (units.empty())
        return ::testing::AssertionFailure() << "no frames";
    if (!isKeyUnit(units.front()))
        return ::testing::AssertionFailure() << "the first frame holds no parameter sets and IDR slice";
    const Decoded decoded = decode(units);
    if (!decoded.errors.empty() || decoded.rejected > 0 || decoded.damaged > 0)
        return ::testing::AssertionFailure()
               << decoded.errors.size()
               << " decoder errors (first: " << (decoded.errors.empty() ? std::string("-") : decoded.errors.front())
               << "), " << decoded.rejected << " frames refused, " << decoded.damaged << " damaged pictures";
    if (!decoded.firstIsKey)
        return ::testing::AssertionFailure() << "the first picture is no key picture";
    // An encoder may hold back its last pictures; the decoder gives out every
    // frame once flushed.
    if (decoded.pictures != static_cast<int>(units.size()))
        return ::testing::AssertionFailure() << decoded.pictures << " pictures from " << units.size() << " frames";
    return ::testing::AssertionSuccess();
}

} // namespace capture_test
