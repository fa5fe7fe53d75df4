// The sound server is asked off the hub's thread: with a "pactl" that takes
// seconds to answer on PATH and audio on, a key event still reaches XTest at
// once; the hub only receives the watcher's result and restarts capture.

#include "AudioDeviceWatcher.h"
#include "AudioSource.h"
#include "AudioSourceFactory.h"
#include "ForwardingEventPoster.h"
#include "KeyboardTestSupport.h"
#include "KvlServerWorkThread.h"
#include "ServerMessageEvent.h"
#include "ServerTestSupport.h"
#include "UserSpaceServerInterface.h"
#include "XvfbDisplay.h"

// Xlib's macros break gtest's headers: after them.
#include "X11EventPoster.h"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

using namespace kiv;
using namespace std::chrono_literals;

namespace {

/// A directory first on PATH for the life of the object.
class PathFirst
{
public:
    explicit PathFirst(const std::string& dir)
    {
        const char* old = std::getenv("PATH");
        m_old = old != nullptr ? old : "";
        ::setenv("PATH", (dir + ":" + m_old).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", m_old.c_str(), 1); }

private:
    std::string m_old;
};

bool anyKeyDown(Display* display)
{
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (char byte : keys)
        if (byte != 0)
            return true;
    return false;
}

} // namespace

TEST(AudioWatchIntegration, KeyReachesXTestWhileTheSoundServerTakesSecondsToAnswer)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    std::atomic<int> keysDown{0};
    auto poster = std::make_shared<tessel_test::ForwardingEventPoster>(std::make_shared<X11EventPoster>(),
                                                                       [&](bool isDown) {
                                                                           if (isDown)
                                                                               keysDown.fetch_add(1);
                                                                       });
    ASSERT_TRUE(poster->ok());
    keyboard_test::resetKeyboard(poster);

    // Every question to the sound server takes three seconds.
    tessel_test::TempDir bin;
    const std::string pactl = bin.write("pactl", "#!/bin/sh\nexec sleep 3\n");
    ASSERT_EQ(::chmod(pactl.c_str(), 0755), 0);
    PathFirst path(bin.path());

    // Audio on: a loopback device was found and the user-space server is on line.
    server_test::configuration();
    s_bAudioSourceFound.store(true);
    UserSpaceServerInterface::setIsOnline();
    auto* hub = new Server();
    hub->startThread(-1);
    KvlServerWorkThread::startAudioWatch();

    // The global timer's keep-alive, then a key, as a client's receive thread posts them.
    hub->addEvent(new BaseInternalEvent(KivEvent::SVR_KeepAlive));
    hub->addEvent(new BaseInternalEvent(KivEvent::SVR_KeepAlive));
    hub->addEvent(new ServerMessageEvent(KivEvent::CP_Key, keyboard_test::keyMessage(true, "KeyA", "a", 97)));
    const bool posted = tessel_test::waitUntil([&] { return keysDown.load() >= 1; }, 1000ms);
    const bool down = tessel_test::waitUntil([&] { return anyKeyDown(display); }, 1000ms);
    hub->addEvent(new ServerMessageEvent(KivEvent::CP_Key, keyboard_test::keyMessage(false, "KeyA", "a", 97)));
    EXPECT_TRUE(posted) << "the key waited behind the sound server's answer";
    EXPECT_TRUE(down) << "the key is not down on the X server";
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !anyKeyDown(display); }, 5000ms));
    // The watcher was asking the sound server meanwhile, on its own thread.
    EXPECT_TRUE(AudioDeviceWatcher::instance().running());

    KvlServerWorkThread::stopAudioWatch();
    hub->stopThread();
    delete hub;
    UserSpaceServerInterface::setIsOffline();
    s_bAudioSourceFound.store(false);
    keyboard_test::resetKeyboard(nullptr);
    XCloseDisplay(display);
}

TEST(AudioWatch, TicksCheckDevicesEveryFifthTimeAndReportARateChangeOnlyWhileAudioIsInUse)
{
    server_test::configuration();
    int checks = 0;
    AudioDeviceWatcher::Duties duties;
    duties.checkDevices = [&] { ++checks; };
    for (uint64_t n = 0; n < 11; ++n)
        AudioDeviceWatcher::tick(duties, n);
    EXPECT_EQ(checks, 3);

    // No loopback device in use: the rate is not even asked for.
    s_bAudioSourceFound.store(false);
    bool changed = false;
    duties.outputRateChanged = [&] { changed = true; };
    AudioDeviceWatcher::tick(duties, 1);
    EXPECT_FALSE(changed);

    // A running watcher ticks on its own thread until it is stopped.
    AudioDeviceWatcher::Duties counting;
    std::atomic<int> seen{0};
    counting.checkDevices = [&] { seen.fetch_add(1); };
    AudioDeviceWatcher::instance().start(counting, 10);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return seen.load() >= 2; }, 5000ms));
    AudioDeviceWatcher::instance().stop();
    EXPECT_FALSE(AudioDeviceWatcher::instance().running());
    const int after = seen.load();
    const uint64_t ticks = AudioDeviceWatcher::instance().ticks();
    EXPECT_GE(ticks, 6u);
    EXPECT_EQ(seen.load(), after);
}
