// Cost of debug and trace calls that write nothing: with the main logger
// absent (before logging is set up) and with it at information level, for
// plain and component lines. The text expressions must never be evaluated.

#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

using namespace kiv;

namespace {

// Counts evaluations of a text; a disabled call must leave it at 0.
long s_built = 0;

std::string buildText(int value)
{
    ++s_built;
    return "frame " + std::to_string(value) + " queued behind " + std::to_string(value * 3);
}

// Installs the main logger "KIV" at information level over a null channel,
// or leaves it absent.
class LoggerState
{
public:
    explicit LoggerState(bool present)
    {
        if (!present)
            return;
        Poco::Logger& logger = Poco::Logger::get("KIV");
        logger.setChannel(new Poco::NullChannel);
        logger.setLevel("information");
        m_holder = new PocoLogger(&logger);
        KivLogger::m_kivPocoLogger = m_holder;
    }
    ~LoggerState()
    {
        KivLogger::m_kivPocoLogger = nullptr;
        delete m_holder;
    }

private:
    PocoLogger* m_holder = nullptr;
};

void checkNothingBuilt(benchmark::State& state)
{
    if (s_built != 0)
    {
        state.SkipWithError("a disabled call built its text");
        std::cerr << "a disabled call built its text " << s_built << " times\n";
        std::abort();
    }
}

void BM_KivDebug(benchmark::State& state)
{
    LoggerState logger(state.range(0) != 0);
    s_built = 0;
    int value = 0;
    for (auto _ : state)
    {
        KIV_DEBUG(buildText(value));
        benchmark::DoNotOptimize(++value);
    }
    checkNothingBuilt(state);
}

void BM_KivTrace(benchmark::State& state)
{
    LoggerState logger(state.range(0) != 0);
    s_built = 0;
    int value = 0;
    for (auto _ : state)
    {
        KIV_TRACE(buildText(value));
        benchmark::DoNotOptimize(++value);
    }
    checkNothingBuilt(state);
}

void BM_KivCompDebug(benchmark::State& state)
{
    LoggerState logger(state.range(0) != 0);
    KivLogger::m_featureDebug = 0;
    KivLogger::m_featureTrace = 0;
    s_built = 0;
    int value = 0;
    for (auto _ : state)
    {
        KIV_COMP_DEBUG(KIV_COMP_VS, buildText(value));
        benchmark::DoNotOptimize(++value);
    }
    checkNothingBuilt(state);
}

void BM_KivCompTrace(benchmark::State& state)
{
    LoggerState logger(state.range(0) != 0);
    // Another component switched on: the mask test runs, but misses.
    KivLogger::m_featureDebug = KIV_COMP_USRSVR;
    KivLogger::m_featureTrace = KIV_COMP_USRSVR;
    s_built = 0;
    int value = 0;
    for (auto _ : state)
    {
        KIV_COMP_TRACE(KIV_COMP_VS, buildText(value));
        benchmark::DoNotOptimize(++value);
    }
    KivLogger::m_featureDebug = 0;
    KivLogger::m_featureTrace = 0;
    checkNothingBuilt(state);
}

// Argument 0: logger absent; 1: logger at information level.
BENCHMARK(BM_KivDebug)->ArgName("loggerAtInformation")->Arg(0)->Arg(1);
BENCHMARK(BM_KivTrace)->ArgName("loggerAtInformation")->Arg(0)->Arg(1);
BENCHMARK(BM_KivCompDebug)->ArgName("loggerAtInformation")->Arg(0)->Arg(1);
BENCHMARK(BM_KivCompTrace)->ArgName("loggerAtInformation")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
