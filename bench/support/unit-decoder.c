// A native H.264 client's decoder for the latency benchmark: it reads whole
// access units from stdin, each as a 4-byte big-endian length and the unit
// in Annex B, hands each to libavcodec as one packet (one thread, low
// delay), and prints for every decoded picture the colour at a quarter of
// its width and height as "R G B", flushed at once. A unit is decoded as it
// comes: nothing waits for the next unit to find where this one ends.
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static int readAll(unsigned char* buffer, size_t size)
{
    return fread(buffer, 1, size, stdin) == size;
}

static int clamp(double value)
{
    return value < 0 ? 0 : value > 255 ? 255 : (int)(value + 0.5);
}

static void printProbe(const AVFrame* frame)
{
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get((enum AVPixelFormat)frame->format);
    const int x = frame->width / 4;
    const int y = frame->height / 4;
    const double luma = frame->data[0][y * frame->linesize[0] + x];
    double cb = 128;
    double cr = 128;
    if (format != NULL && format->nb_components >= 3 && !(format->flags & AV_PIX_FMT_FLAG_RGB))
    {
        const int cx = x >> format->log2_chroma_w;
        const int cy = y >> format->log2_chroma_h;
        if (format->comp[1].plane == format->comp[2].plane)
        {
            // Interleaved chroma (NV12).
            const unsigned char* row = frame->data[1] + cy * frame->linesize[1];
            cb = row[2 * cx];
            cr = row[2 * cx + 1];
        }
        else
        {
            cb = frame->data[1][cy * frame->linesize[1] + cx];
            cr = frame->data[2][cy * frame->linesize[2] + cx];
        }
    }
    const int full = frame->color_range == AVCOL_RANGE_JPEG;
    const double yy = full ? luma : (luma - 16) * 255.0 / 219.0;
    const double scale = full ? 1.0 : 255.0 / 224.0;
    const double u = (cb - 128) * scale;
    const double v = (cr - 128) * scale;
    printf("%d %d %d\n", clamp(yy + 1.402 * v), clamp(yy - 0.344136 * u - 0.714136 * v), clamp(yy + 1.772 * u));
    fflush(stdout);
}

int main(void)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = codec != NULL ? avcodec_alloc_context3(codec) : NULL;
    if (context == NULL)
        return 1;
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context, codec, NULL) < 0)
        return 1;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (;;)
    {
        unsigned char length[4];
        if (!readAll(length, sizeof length))
            break;
        const size_t size =
            ((size_t)length[0] << 24) | ((size_t)length[1] << 16) | ((size_t)length[2] << 8) | length[3];
        if (av_new_packet(packet, (int)size) < 0 || !readAll(packet->data, size))
            break;
        // A unit the decoder refuses (before the first key frame) is skipped.
        if (avcodec_send_packet(context, packet) == 0)
        {
            while (avcodec_receive_frame(context, frame) == 0)
                printProbe(frame);
        }
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return 0;
}
