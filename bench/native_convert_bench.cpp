// Colour conversion of one 1920x1080 capture: our own vector converter
// against libswscale (fast bilinear and point), on one thread and on the
// conversion context's task threads, with a plain copy of the frame as the
// floor. Prints the ratios at the end.
//
// Run: build/bench/native_convert_bench   (an optimised build, not build-asan)

#include "KivLibAv.h"
#include "KivLibAvLibraries.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kiv;

namespace {

// The benchmarks convert the one shared frame(), so that the converters see the same input and
// write to the same planes. The single-thread ones call a converter directly; the pool ones split
// the picture into bands of rows, either through KivConvertContext or through SwsBandTask objects
// that main-thread code starts and waits for. libswscale is reached through pointers that need a
// successful initLibAv() first. RatioReporter stores the times by benchmark name, and main()
// divides them in pairs.
constexpr unsigned long W = 1920, H = 1080;
constexpr int kPoolThreads = 4;

struct Frame
{
    // For 1920x1080 this is 8294400 bytes of RGBA, 2073600 of luma and 518400 for each chroma
    // plane, which has half the width and half the height.
    Frame() : rgba(4 * W * H), y(W * H), u(W * H / 4), v(W * H / 4)
    {
        // The fixed seed gives the same picture in every run, so that figures from different runs
        // stay comparable.
        std::mt19937 random(1);
        for (auto& byte : rgba)
            byte = static_cast<unsigned char>(random());
    }
    std::vector<unsigned char> rgba, y, u, v;
    KivConvertParam param()
    {
        return KivConvertParam{W, H, rgba.data(), 4 * W, W, H, y.data(), W, u.data(), v.data(), W / 4, 0, 0, 0, 0};
    }
};

Frame& frame()
{
    // Built on the first call and kept until the program ends, so pointers into its planes stay
    // valid for the task threads.
    static Frame f;
    return f;
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<unsigned char> copy(4 * W * H);
    // Pages touched before the measurement.
    std::memcpy(copy.data(), frame().rgba.data(), copy.size());
    for (auto _ : state)
    {
        std::memcpy(copy.data(), frame().rgba.data(), copy.size());
        // Nothing reads the copy, so without this the compiler could drop the memcpy being
        // measured.
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_OwnIntr(benchmark::State& state)
{
    Frame& f = frame();
    for (auto _ : state)
        RGBAToYUV420pIntr(W, H, f.rgba.data(), 4 * W, f.y.data(), W, f.u.data(), f.v.data(), W / 4, 0, H);
}

/// The same converter held to SSE2, the fallback of processors without AVX2.
void BM_OwnIntrSSE2(benchmark::State& state)
{
    kivLimitSimd(KivSimd::SSE2);
    BM_OwnIntr(state);
    // Lifts the limit again; otherwise the benchmarks that run after this one would be held to
    // SSE2 too.
    kivLimitSimd(KivSimd::AVX2);
}

void swscale(benchmark::State& state, int flags)
{
    // This must come before the first use of a g_sws pointer. After SkipWithError() the function
    // returns without entering the timed loop, and the reporter stores no time for it.
    if (!initLibAv())
    {
        state.SkipWithError("libswscale not loadable");
        return;
    }
    Frame& f = frame();
    // Source and destination have the same size, so the work is colour conversion and chroma
    // reduction, without scaling of the picture.
    SwsContext* context =
        g_swsGetContext(W, H, AV_PIX_FMT_RGBA, W, H, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    const unsigned char* src[4] = {f.rgba.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {4 * static_cast<int>(W), 0, 0, 0};
    unsigned char* dst[4] = {f.y.data(), f.u.data(), f.v.data(), nullptr};
    const int dstStride[4] = {static_cast<int>(W), static_cast<int>(W / 2), static_cast<int>(W / 2), 0};
    for (auto _ : state)
        g_swsScale(context, src, srcStride, 0, H, dst, dstStride);
    g_swsFreeContext(context);
}

void BM_SwsFastBilinear(benchmark::State& state)
{
    swscale(state, SWS_FAST_BILINEAR);
}

void BM_SwsPoint(benchmark::State& state)
{
    swscale(state, SWS_POINT);
}

void pool(benchmark::State& state, KivRGBConvType type)
{
    // Type 0 is the libswscale path and needs the library; type 1 is our own converter and runs
    // without it.
    if (type == 0 && !initLibAv())
    {
        state.SkipWithError("libswscale not loadable");
        return;
    }
    Frame& f = frame();
    KivConvertContext context;
    context.initConversion(kPoolThreads, type, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, W, H, W, H);
    for (auto _ : state)
    {
        KivConvertParam param = f.param();
        context.convert(&param);
    }
}

/// A pool task that runs libswscale with the given flags over its band, for
/// the flags the conversion context does not use.
class SwsBandTask : public KivTaskThread
{
public:
    SwsBandTask(Poco::Mutex* mutex, int* counter, Poco::Condition* condition, int flags, unsigned long start,
                unsigned long end)
        : KivTaskThread(mutex, counter, condition), m_start(start), m_end(end)
    {
        // Each task has a context of its own, because a SwsContext keeps working state that two
        // threads must not use at once. Its height is that of the band, not of the frame.
        m_context = g_swsGetContext(W, static_cast<int>(end - start), AV_PIX_FMT_RGBA, W, static_cast<int>(end - start),
                                    AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    }
    ~SwsBandTask() override { g_swsFreeContext(m_context); }
    void setParams(void*) override {}
    void task() override
    {
        Frame& f = frame();
        // The pointers are moved to the band's first row, so the slice passed to libswscale starts
        // at row 0. For a band starting at row 270, luma moves by 1920 * 270 = 518400 bytes and
        // each chroma plane by 960 * 270 / 2 = 129600, which is 135 chroma rows. The start row
        // must be even, or the chroma offset would fall in the middle of a row.
        const unsigned char* src[4] = {f.rgba.data() + 4 * W * m_start, nullptr, nullptr, nullptr};
        const int srcStride[4] = {4 * static_cast<int>(W), 0, 0, 0};
        unsigned char* dst[4] = {f.y.data() + W * m_start, f.u.data() + W / 2 * m_start / 2,
                                 f.v.data() + W / 2 * m_start / 2, nullptr};
        const int dstStride[4] = {static_cast<int>(W), static_cast<int>(W / 2), static_cast<int>(W / 2), 0};
        g_swsScale(m_context, src, srcStride, 0, static_cast<int>(m_end - m_start), dst, dstStride);
    }

private:
    SwsContext* m_context;
    // The band runs from m_start up to, but not including, m_end.
    unsigned long m_start, m_end;
};

void BM_PoolSwsPoint(benchmark::State& state)
{
    if (!initLibAv())
    {
        state.SkipWithError("libswscale not loadable");
        return;
    }
    // The same band table and count-down hand-off as the conversion context.
    KivConvertContext bands;
    // Only the table behind startRow() and endRow() is used; convert() is not called on this
    // object.
    bands.initConversion(kPoolThreads, 1, KIV_COLOR_BGRA, KIV_COLOR_YUV420P, W, H, W, H);
    Poco::Mutex mutex;
    Poco::Condition condition;
    int open = 0;
    std::vector<std::unique_ptr<SwsBandTask>> tasks;
    for (int i = 0; i < kPoolThreads; ++i)
        tasks.push_back(
            std::make_unique<SwsBandTask>(&mutex, &open, &condition, SWS_POINT, bands.startRow(i), bands.endRow(i)));
    for (auto _ : state)
    {
        mutex.lock();
        // The count is set before any task starts, and under the mutex, so that a quick task
        // cannot count down from an old value.
        open = kPoolThreads;
        for (auto& task : tasks)
            task->startTask();
        // wait() gives up the mutex while it sleeps, which lets the tasks count down. The loop
        // tests the count again because a wake-up may come before the last band is done.
        while (open > 0)
            condition.wait(mutex);
        mutex.unlock();
    }
    // The threads must stop before the vector destroys the tasks, since task() uses the context
    // that the destructor frees.
    for (auto& task : tasks)
        task->stopThread();
}

void BM_PoolOwnIntr(benchmark::State& state)
{
    pool(state, 1);
}

void BM_PoolSwsFastBilinear(benchmark::State& state)
{
    pool(state, 0);
}

// One-thread figures compare CPU time, which a busy machine disturbs less;
// the pools compare wall time (the waiting thread uses almost no CPU).
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnIntr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnIntrSSE2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsFastBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolOwnIntr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolSwsFastBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolSwsPoint)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Keeps each benchmark's time per frame for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // UseRealTime() adds "/real_time" to a benchmark's name, and that suffix selects wall time
        // here; the others are kept as CPU time. All are registered in milliseconds, so the ratios
        // need no conversion of units.
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                times[run.benchmark_name()] = run.benchmark_name().find("/real_time") != std::string::npos
                                                  ? run.GetAdjustedRealTime()
                                                  : run.GetAdjustedCPUTime();
    }
    double time(const std::string& name) const
    {
        auto it = times.find(name);
        // A benchmark that was skipped or filtered out yields 0, and ratio() prints no line when
        // either of its values is 0.
        return it == times.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times;
};

void ratio(const char* text, double numerator, double denominator)
{
    if (numerator > 0 && denominator > 0)
        std::printf("  %-52s %6.2fx\n", text, numerator / denominator);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string suffix = "/real_time";
    const double copy = reporter.time("BM_Memcpy");
    const double own = reporter.time("BM_OwnIntr");
    const double ownSse2 = reporter.time("BM_OwnIntrSSE2");
    const double fast = reporter.time("BM_SwsFastBilinear");
    const double point = reporter.time("BM_SwsPoint");
    const double poolOwn = reporter.time("BM_PoolOwnIntr" + suffix);
    const double poolFast = reporter.time("BM_PoolSwsFastBilinear" + suffix);
    const double poolPoint = reporter.time("BM_PoolSwsPoint" + suffix);
    std::printf("\nRatios at %lux%lu (above 1: own converter faster; targets: >= 3 against fast bilinear, <= 2 "
                "against a copy):\n",
                W, H);
    // The own converter is the divisor: 3 ms against 1 ms prints 3.00x.
    ratio("libswscale FAST_BILINEAR / own, one thread", fast, own);
    ratio("libswscale POINT / own, one thread", point, own);
    std::printf("  own converter's instruction set, chosen at run time: %s\n", kivSimdName(kivSimdAvailable()));
    // Here the own converter is the numerator, so a smaller figure is better: 1.50x means that it
    // takes half as long again as a copy.
    ratio("own / memcpy of the frame (time of a copy = 1)", own, copy);
    ratio("own held to SSE2 / memcpy of the frame", ownSse2, copy);
    ratio("own SSE2 / own as chosen", ownSse2, own);
    ratio("libswscale FAST_BILINEAR / own, task-thread pool", poolFast, poolOwn);
    ratio("libswscale POINT / own, task-thread pool", poolPoint, poolOwn);
    // Shows the gain from the pool: 4 ms on one thread against 1.25 ms in the pool prints 3.20x,
    // where four threads could ideally reach 4.
    ratio("own one thread (CPU) / own task-thread pool (wall)", own, poolOwn);
    return 0;
}
