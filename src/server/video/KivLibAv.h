#pragma once
// Colour conversion of captured four-byte pictures (R, G, B, A in memory) to
// what the encoder takes: planar YUV 4:2:0, planar YUV 4:4:4 or packed RGB24.
// The own fixed-point converters, the conversion context that spreads one
// picture over task threads in row bands, and the task that converts and
// scales a band through libswscale.

#include "KivTaskThread.h"
#include "KivVideoStreamSpec.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <cstdint>

namespace kiv {

/// Colour codes the native pipeline uses (see the colour table).
enum : int
{
    KIV_COLOR_YUV420P = 0,
    KIV_COLOR_YUV444P = 6,
    KIV_COLOR_NV12 = 30,
    KIV_COLOR_RGB24 = 125,
    KIV_COLOR_BGRA = 146,
};

/// One conversion job: the caller fills the geometry, the planes and the
/// strides and leaves the row fields 0; the context fills them per band.
struct KivConvertParam
{
    unsigned long inWidth = 0;
    unsigned long inHeight = 0;
    unsigned char* inData = nullptr;
    unsigned long inStride = 0;
    unsigned long outWidth = 0;
    unsigned long outHeight = 0;
    unsigned char* outPlane0 = nullptr;
    unsigned long outStride0 = 0;
    unsigned char* outPlane1 = nullptr;
    unsigned char* outPlane2 = nullptr;
    /// Bytes of planes 1 and 2 per input row: width/4 (4:2:0), width (4:4:4), 0 (RGB24).
    unsigned long chromaStep = 0;
    unsigned long startRow = 0;
    unsigned long endRow = 0;
    unsigned long outStartRow = 0;
    unsigned long outEndRow = 0;
};

/// A band converter: width, height (unread), source, source stride, plane 0,
/// plane 0 stride, plane 1, plane 2, chroma step, first row, row after the band.
typedef void (*KivConvFunction)(unsigned long width, unsigned long height, const unsigned char* src,
                                unsigned long srcStride, unsigned char* dst0, unsigned long dst0Stride,
                                unsigned char* dst1, unsigned char* dst2, unsigned long chromaStep,
                                unsigned long startRow, unsigned long endRow);

// The own converters. Input bytes b0, b1, b2 of a pixel are red, green and
// blue, b3 is ignored; they keep no state, so task threads run them at once
// over disjoint bands. The 4:2:0 converters take rows and columns in pairs:
// width and band height must be even.

/// Instruction sets of the vector converter, narrowest first.
enum class KivSimd
{
    Scalar,
    SSE2,
    AVX2,
};
/// The widest set this processor runs (AVX2 when it has it, else SSE2, the x86-64 baseline).
KivSimd kivSimdAvailable();
/// The set RGBAToYUV420pIntr uses: at start the widest available.
KivSimd kivSimdInUse();
/// Narrows (or widens back, up to what is available) the set in use; for comparisons.
void kivLimitSimd(KivSimd limit);
const char* kivSimdName(KivSimd simd);

/// 4:2:0 on 256-bit (AVX2) or 128-bit (SSE2) vectors with 6-bit coefficients
/// (any even width); every set gives the same bytes.
void RGBAToYUV420pIntr(unsigned long width, unsigned long height, const unsigned char* src, unsigned long srcStride,
                       unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                       unsigned long chromaStep, unsigned long startRow, unsigned long endRow);
/// 4:2:0 in plain integer arithmetic with 15-bit coefficients.
void RGBAToYUV420p(unsigned long width, unsigned long height, const unsigned char* src, unsigned long srcStride,
                   unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                   unsigned long chromaStep, unsigned long startRow, unsigned long endRow);
/// 4:4:4 with 15-bit coefficients.
void RGBAToYUV444(unsigned long width, unsigned long height, const unsigned char* src, unsigned long srcStride,
                  unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                  unsigned long chromaStep, unsigned long startRow, unsigned long endRow);
/// Packed R, G, B: the alpha byte of every pixel dropped.
void BGRAToRGB24(unsigned long width, unsigned long height, const unsigned char* src, unsigned long srcStride,
                 unsigned char* dst0, unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2,
                 unsigned long chromaStep, unsigned long startRow, unsigned long endRow);
/// BGRAToRGB24 over a flat run of pixels.
void BGRAToRGB24Simple(const unsigned char* source, unsigned long pixelCount, unsigned char* destination);

/// Conversion method: 0 libswscale when loaded, else own converters (fallback
/// logged at debug); 1 own with the vector 4:2:0 converter; 2 own with the
/// plain one; 3 as 0 with the fallback logged as a warning.
typedef int KivRGBConvType;

/// A conversion task thread running one own converter over its band.
/// Created waiting for work; its context signals it once per frame.
class KivConversionTaskThread : public KivTaskThread
{
public:
    KivConversionTaskThread(Poco::Mutex* mutex, int* counter, Poco::Condition* condition, KivColorFormat inFormat,
                            KivColorFormat outFormat);
    ~KivConversionTaskThread() override = default;

    void task() override;
    /// Copies the whole KivConvertParam.
    void setParams(void* param) override;

    KivConvFunction m_convFunction = nullptr;
    KivConvertParam m_params;
    KivColorFormat m_inFormat;
    KivColorFormat m_outFormat;
};

/// A conversion task that converts and scales its band through libswscale,
/// with a scaling context of its own made on its first band and kept.
class KivLibAVConversionTaskThread : public KivConversionTaskThread
{
public:
    KivLibAVConversionTaskThread(Poco::Mutex* mutex, int* counter, Poco::Condition* condition, KivColorFormat inFormat,
                                 KivColorFormat outFormat);
    /// Frees the scaling context; the thread must be stopped first.
    ~KivLibAVConversionTaskThread() override;

    void task() override;

private:
    void* m_swsContext = nullptr;
};

/// Converts a picture on up to 32 task threads, one horizontal row band each,
/// and waits until all bands are done. Owned and used by one thread only
/// (the colour-conversion thread): initConversion and convert are not locked
/// against each other.
class KivConvertContext
{
public:
    static constexpr int MAX_TASKS = 32;

    KivConvertContext();
    /// Stops and deletes every task thread.
    ~KivConvertContext();
    KivConvertContext(const KivConvertContext&) = delete;
    KivConvertContext& operator=(const KivConvertContext&) = delete;

    /// Sets the context up, re-using it when nothing changed; false for an
    /// invalid method, and for differing sizes that only libswscale can
    /// scale when it is not there (the context then has no tasks).
    bool initConversion(int threadCount, KivRGBConvType convType, KivColorFormat inFormat, KivColorFormat outFormat,
                        unsigned long inWidth, unsigned long inHeight, unsigned long outWidth, unsigned long outHeight);
    /// Converts one frame, all bands at once. False, with nothing written,
    /// when the context has no tasks or the job's geometry is not the one
    /// the context was set up for.
    bool convert(KivConvertParam* param);
    /// Fills the band table from the sizes and the task count.
    void distributeRowsToTasks();

    KivRGBConvType convType() const { return m_convType; }
    int taskCount() const { return m_taskCount; }
    /// Whether the current tasks are libswscale tasks.
    bool usesLibrary() const { return m_usesLibrary; }
    unsigned long startRow(int task) const { return m_startRow[task]; }
    unsigned long endRow(int task) const { return m_endRow[task]; }
    unsigned long outStartRow(int task) const { return m_outStartRow[task]; }
    unsigned long outEndRow(int task) const { return m_outEndRow[task]; }

private:
    void deleteTasks();

    KivConversionTaskThread** m_tasks = nullptr;
    /// How many task pointers m_tasks holds (all built ones are deleted).
    int m_builtTasks = 0;
    unsigned long m_startRow[MAX_TASKS] = {};
    unsigned long m_endRow[MAX_TASKS] = {};
    unsigned long m_outStartRow[MAX_TASKS] = {};
    unsigned long m_outEndRow[MAX_TASKS] = {};
    int m_taskCount = 0;
    int m_openTasks = 0;
    Poco::Mutex m_mutex;
    Poco::Condition m_condition;
    KivRGBConvType m_convType = -1;
    KivColorFormat m_inFormat = KIV_COLOR_BGRA;
    KivColorFormat m_outFormat = KIV_COLOR_YUV420P;
    unsigned long m_inWidth = 0;
    unsigned long m_inHeight = 0;
    unsigned long m_outWidth = 0;
    unsigned long m_outHeight = 0;
    bool m_usesLibrary = false;
};

/// Converts and scales one band through libswscale (loaded first): the band
/// srcWidth x (srcEndRow - srcStartRow) becomes dstWidth x (dstEndRow -
/// dstStartRow). dstFormat is a libswscale pixel format number; the scaling
/// context is made on the first call into swsContext and re-used.
void ConvRGBALibAv(unsigned long srcWidth, unsigned long srcHeight, unsigned long dstWidth, unsigned long dstHeight,
                   unsigned long srcStartRow, unsigned long srcEndRow, unsigned long dstStartRow,
                   unsigned long dstEndRow, const unsigned char* src, unsigned long srcStride, unsigned char* dst0,
                   unsigned long dst0Stride, unsigned char* dst1, unsigned char* dst2, unsigned long chromaStep,
                   int dstFormat, void*& swsContext);

/// Loads and binds libavutil, libavcodec and libswscale once per process;
/// true when all three are loaded. Any thread; serialised.
bool initLibAv();

} // namespace kiv
