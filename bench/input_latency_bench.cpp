// Time of a client key event from its arrival on the hub's queue to the
// return of the XTest call that injects it, with audio on: the audio device
// watcher asks a private PulseAudio server (or, without one, fails to) on
// its own thread every second while the keys go through. A private Xvfb
// receives the keys, and the hub gets the global timer's keep-alive once a
// second. Prints the distribution; nothing is asserted.
//
// Method: a key down or up is posted to the running hub as a client's
// receive thread posts it (a ServerMessageEvent of type CP_Key); the event
// poster in front of XTest notes when the call returned. One event at a
// time, 5 ms apart, for 15 s, so that the watcher's queries overlap them.

#include "AudioSource.h"
#include "ForwardingEventPoster.h"
#include "KivKeyMapper.h"
#include "KivMessage.h"
#include "KivOSKey.h"
#include "KvlCSCom.h"
#include "KvlServerWorkThread.h"
#include "PulseAudioServer.h"
#include "Server.h"
#include "ServerConfig.h"
#include "ServerKeyboard.h"
#include "ServerMessageEvent.h"
#include "UserSpaceServerInterface.h"
#include "XvfbDisplay.h"
#include "KivBaseConfig.h"

// Xlib's macros break other headers: last.
#include "X11EventPoster.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

/// Wakes the bench when a key's XTest call returned.
class KeyClock
{
public:
    void posted()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = Clock::now();
            ++m_count;
        }
        m_wake.notify_all();
    }

    /// The time of the count-th key call, waiting up to 10 s.
    bool waitFor(long count, Clock::time_point& when)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_wake.wait_for(lock, std::chrono::seconds(10), [&] { return m_count >= count; }))
            return false;
        when = m_last;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Clock::time_point m_last;
    long m_count = 0;
};

KivMessage keyMessage(bool down)
{
    KivMessage message(KvlCSCom::CLNT_KEY);
    message.addField(KvlCSCom::KIV_CLNT_KEY_EVT, std::string(down ? "keydown" : "keyup"));
    message.addField(KvlCSCom::KIV_CLNT_KEY_CODE, std::string("KeyA"));
    message.addField(KvlCSCom::KIV_CLNT_KEY_KEY, std::string("a"));
    message.addField(KvlCSCom::KIV_CLNT_KEY_KEY_UFT16, static_cast<long long>(97));
    message.addField(KvlCSCom::KIV_CLNT_OS, std::string("Linux"));
    message.addField(KvlCSCom::KIV_CLNT_KEY_MOD, static_cast<long long>(0));
    return message;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main()
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
    {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    tessel_test::PulseAudioServer pulse({{"BlackHole_2ch", 44100}});
    std::printf("sound server: %s\n", pulse.ok() ? "private PulseAudio" : ("none (" + pulse.why() + ")").c_str());

    Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
    ServerConfig::initInstance(*config);
    KeyClock clock;
    auto poster = std::make_shared<tessel_test::ForwardingEventPoster>(std::make_shared<X11EventPoster>(),
                                                                       [&](bool) { clock.posted(); });
    if (!poster->ok())
    {
        std::fprintf(stderr, "XTest is not available\n");
        return 1;
    }
    KivOSKey::setPoster(poster);
    s_bAudioSourceFound.store(true);
    UserSpaceServerInterface::setIsOnline();
    auto* hub = new Server();
    hub->startThread(-1);
    KvlServerWorkThread::startAudioWatch();

    // The global timer's keep-alive, once a second, as in the running server.
    std::atomic<bool> ticking{true};
    std::thread keepAlive([&] {
        while (ticking.load())
        {
            hub->addEvent(new BaseInternalEvent(KivEvent::SVR_KeepAlive));
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    std::vector<double> micros;
    const auto end = Clock::now() + std::chrono::seconds(15);
    long posted = 0;
    while (Clock::now() < end)
    {
        const bool down = posted % 2 == 0;
        const Clock::time_point sent = Clock::now();
        hub->addEvent(new ServerMessageEvent(KivEvent::CP_Key, keyMessage(down)));
        ++posted;
        Clock::time_point reached;
        if (!clock.waitFor(posted, reached))
        {
            std::fprintf(stderr, "a key did not reach XTest within 10 s\n");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(reached - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ticking = false;
    keepAlive.join();
    KvlServerWorkThread::stopAudioWatch();
    hub->stopThread();
    delete hub;
    UserSpaceServerInterface::setIsOffline();
    KivOSKey::setPoster(nullptr);
    if (micros.empty())
        return 1;
    std::printf("key events: %zu, receipt to XTest in microseconds:\n", micros.size());
    std::printf("  p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", percentile(micros, 0.5), percentile(micros, 0.9),
                percentile(micros, 0.99), percentile(micros, 1.0));
    return 0;
}
