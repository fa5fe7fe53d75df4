// Hand-off rate of events from one producer thread to one consumer thread:
// a KivEventThread (producer addEvent, consumer takeEvent by the consume
// protocol) beside a plain std::mutex + std::condition_variable +
// std::deque queue with the same bound and the same refusal rule. Prints both
// and their ratio from the same run.

#include "KivEvent.h"
#include "KivEventThread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

// Both queues go through the same sendBatch() template, so the two benchmarks differ only in how
// addEvent() and the consuming loop hand an event over. An iteration sends kBatch events, then
// yields until the consumer's m_consumed reaches a running target, so the time covers the whole
// hand-off and not just the sending. RatioReporter collects the time per batch, which main() turns
// into rates once the benchmarks have run.
constexpr int kBatch = 2000;

class BenchEvent : public BaseInternalEvent
{
public:
    BenchEvent() : BaseInternalEvent(KivEvent::PingFrame) {}
};

class Consumer : public KivEventThread
{
public:
    Consumer() { m_id = "BenchConsumer"; }
    // The thread must end here, while m_consumed and this class's work() still exist; by the time
    // a base destructor runs, both are gone.
    ~Consumer() override { stopThread(); }

    void work() override
    {
        while (BaseEvent* event = takeEvent())
        {
            event->release();
            m_consumed.fetch_add(1, std::memory_order_release);
        }
    }

    std::atomic<long> m_consumed{0};
};

// The comparison queue: bounded alike, a refused event is deleted alike.
class StdQueue
{
public:
    StdQueue() : m_thread([this] { consume(); }) {}
    ~StdQueue()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex, so that the consumer cannot test the flag, find it false and
            // then miss the notification before it waits.
            m_stop = true;
        }
        m_cond.notify_one();
        m_thread.join();
        for (BaseEvent* event : m_events)
            delete event;
    }

    bool addEvent(BaseEvent* event)
    {
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            refused = m_events.size() >= 728;
            if (!refused)
                m_events.push_back(event);
        }
        if (refused)
        {
            // Deleted outside the lock, so that the destructor does not hold up the consumer.
            delete event;
            return false;
        }
        m_cond.notify_one();
        return true;
    }

    std::atomic<long> m_consumed{0};

private:
    void consume()
    {
        for (;;)
        {
            BaseEvent* event = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return m_stop || !m_events.empty(); });
                // m_stop alone does not end the loop: events still queued are taken first, and the
                // thread returns once the deque is empty.
                if (m_events.empty())
                    return;
                event = m_events.front();
                m_events.pop_front();
            }
            event->release();
            m_consumed.fetch_add(1, std::memory_order_release);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<BaseEvent*> m_events;
    bool m_stop = false;
    // Declared last, so that the mutex, condition, deque and flag are built before the thread
    // starts using them.
    std::thread m_thread;
};

// Sends one batch, retrying refused events with fresh ones, and waits until
// the consumer has taken all of it.
template <class Queue>
long sendBatch(Queue& queue, std::atomic<long>& consumed, long& target)
{
    long refused = 0;
    for (int i = 0; i < kBatch; ++i)
    {
        while (!queue.addEvent(new BenchEvent))
        {
            ++refused;
            std::this_thread::yield();
        }
    }
    // m_consumed is not reset between batches, so the target accumulates: after the third batch it
    // is 6000. A new queue needs a target starting at 0.
    target += kBatch;
    while (consumed.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
    return refused;
}

void BM_KivEventThreadHandoff(benchmark::State& state)
{
    Consumer consumer;
    consumer.startThread(0);
    long target = 0;
    long refused = 0;
    for (auto _ : state)
        refused += sendBatch(consumer, consumer.m_consumed, target);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["refused"] = static_cast<double>(refused);
    consumer.stopThread();
}

void BM_StdQueueHandoff(benchmark::State& state)
{
    StdQueue queue;
    long target = 0;
    long refused = 0;
    for (auto _ : state)
        refused += sendBatch(queue, queue.m_consumed, target);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["refused"] = static_cast<double>(refused);
}

BENCHMARK(BM_KivEventThreadHandoff)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdQueueHandoff)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the real time per batch of each benchmark so that main can print
// their ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The time is per iteration in the run's own unit; for microseconds the factor is 1e9 /
        // 1e6 = 1000, so 50 us is kept as 50000 ns. The function name lacks the "/real_time"
        // suffix, so main() can look up the bare name.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_nsPerBatch[run.run_name.function_name] =
                    run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> m_nsPerBatch;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto kiv = reporter.m_nsPerBatch.find("BM_KivEventThreadHandoff");
    const auto plain = reporter.m_nsPerBatch.find("BM_StdQueueHandoff");
    // A benchmark filter on the command line can leave either one out; then there is no ratio to
    // print.
    if (kiv == reporter.m_nsPerBatch.end() || plain == reporter.m_nsPerBatch.end())
        return 0;
    // For example, 2000 events in 50000 ns are 40 million events per second.
    const double kivRate = kBatch / (kiv->second * 1e-9);
    const double plainRate = kBatch / (plain->second * 1e-9);
    std::printf("\nhand-off rate, events/s: KivEventThread %.0f, std::mutex+condition_variable+deque %.0f\n", kivRate,
                plainRate);
    std::printf("ratio KivEventThread / std queue: %.2f\n", kivRate / plainRate);
    return 0;
}
