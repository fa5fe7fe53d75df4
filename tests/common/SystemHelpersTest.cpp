/*
 * Checks the small system helpers: nonces, temp names, the bounded copy, the tick count, sleeping
 * and the change of folder. Forms are checked by exact length and alphabet, times against the
 * system clocks. Some tests change state of the whole process, namely a signal handler and the
 * current folder, and put it back at their end.
 */
#include "KivSystemHelpers.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>
#include <unistd.h>

using namespace kiv;
using tessel_test::LogCapture;

namespace {
bool isUrlSafe(const std::string& s)
{
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}
} // namespace

TEST(SystemHelpers, NoncesHaveTheirExactForms)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        std::string b64 = createBase64Nonce();
        // 44 characters with a single "=" at the end encode 32 bytes: 43 characters carry 258
        // bits, of which 256 are used. The 43 characters of the other form fit the same size
        // without padding.
        ASSERT_EQ(b64.size(), 44u);
        EXPECT_EQ(b64.back(), '=');
        EXPECT_NE(b64[42], '=');
        std::string kiv = createKivNonce();
        ASSERT_EQ(kiv.size(), 43u);
        EXPECT_TRUE(isUrlSafe(kiv)) << kiv;
        EXPECT_TRUE(seen.insert(kiv).second) << "nonce repeated";
    }
}

TEST(SystemHelpers, TempNameHasPrefixNonceAndPid)
{
    std::string name = kivTempName("clip");
    const std::string head = "/tmp/clip-";
    ASSERT_EQ(name.compare(0, head.size(), head), 0) << name;
    const std::string tail = "." + std::to_string(getpid());
    // Ensures the name is long enough for the substr calls below, which throw when their start
    // lies beyond the end.
    ASSERT_GT(name.size(), head.size() + 43 + tail.size() - 1);
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    EXPECT_EQ(name.size(), head.size() + 43 + tail.size());
    EXPECT_TRUE(isUrlSafe(name.substr(head.size(), 43)));
    EXPECT_NE(kivTempName("clip"), name);
}

TEST(SystemHelpers, BoundedCopy)
{
    LogCapture capture("critical");
    char src[16] = "0123456789abcde";
    char dst[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // A source that does not fit is refused as a whole, not cut to 8 bytes, and null is returned
    // in place of the destination.
    EXPECT_EQ(memcpy_s(dst, 8, src, 16), nullptr);
    EXPECT_EQ(std::string(dst, 8), "xxxxxxxx") << "nothing copied";
    EXPECT_EQ(capture.channel().texts(),
              std::vector<std::string>{"Error memcpy, dest buffer size of 8 too small, 16 bytes needed"});
    EXPECT_EQ(memcpy_s(dst, 8, src, 8), dst);
    EXPECT_EQ(std::string(dst, 8), "01234567");
}

TEST(SystemHelpers, TickCountIsTheFullMonotonicMillisecondCount)
{
    timespec ts{};
    // Read before the tick count, so the tick can only be equal or later; less than one second may
    // lie between them.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t expected = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const uint64_t tick = getTickCount();
    EXPECT_GE(tick, expected);
    EXPECT_LT(tick - expected, 1000u);
    uint64_t last = tick;
    for (int i = 0; i < 1000; ++i)
    {
        uint64_t now = getTickCount();
        ASSERT_GE(now, last);
        last = now;
    }
}

namespace {
void noopHandler(int) {}
} // namespace

TEST(SystemHelpers, SleepResumesAfterASignal)
{
    struct sigaction action
    {
    };
    struct sigaction old
    {
    };
    action.sa_handler = noopHandler; // no SA_RESTART: nanosleep returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    std::atomic<bool> sleeping{false};
    std::atomic<bool> done{false};
    pthread_t sleeper{};
    std::chrono::steady_clock::duration slept{};
    std::thread t([&] {
        // The handle is written before the flag is set, so the main thread may use it once it has
        // seen the flag.
        sleeper = pthread_self();
        sleeping = true;
        auto start = std::chrono::steady_clock::now();
        sleepMS(300);
        slept = std::chrono::steady_clock::now() - start;
        done = true;
    });
    ASSERT_TRUE(tessel_test::waitUntil([&] { return sleeping.load(); }, std::chrono::seconds(5)));
    // Five signals 20 ms apart fall into about the first 100 ms of the 300 ms sleep. A sleep that
    // ended at the first signal would miss the minimum checked below.
    for (int i = 0; i < 5 && !done; ++i)
    {
        pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The join comes before slept is read, as that variable is not atomic.
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 300);

    auto start = std::chrono::steady_clock::now();
    // A negative time returns at once and is not taken for a huge unsigned one.
    sleepMS(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(SystemHelpers, ChangeCurrentDirectory)
{
    tessel_test::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_FALSE(ChangeCurrentDirectory(dir.file("missing")));
    ASSERT_TRUE(ChangeCurrentDirectory(dir.path()));
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), dir.path());
    // Goes back before the temp folder object is destroyed, so that later tests do not run in its
    // folder.
    ASSERT_TRUE(ChangeCurrentDirectory(old));
}
