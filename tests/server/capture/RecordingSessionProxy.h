/*
 * Each recording override appends to its own list under one mutex and then notifies one condition
 * variable. The waiting methods sleep on that variable and rescan their list from its start at
 * each wake-up, so an entry recorded before the wait began counts as well. Entries are never
 * removed, so a test that wants a new one takes a count first and compares or skips by it. The
 * other overrides answer with constants or with public fields that the test sets.
 */
#pragma once
// A client proxy as capture sessions see it, recording what the sessions
// hand it: control messages, events and warnings.

#include "CaptureSessionProxy.h"
#include "KivEvent.h"
#include "KivMessage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace capture_test {

/// Thread-safe recorder; events posted to it are kept (type and display)
/// and released at once.
class RecordingSessionProxy : public kiv::CaptureSessionProxy
{
public:
    // Shared by warnings and disconnects; a disconnect has no set flag of its own and is stored
    // with true.
    struct Warning
    {
        int code;
        bool set;
        int display;
    };

    explicit RecordingSessionProxy(std::string name = "Client_7") : m_name(std::move(name)) {}

    std::string id() override { return m_name; }
    // Keeps the text alone and drops the other two arguments. The callback runs after the lock is
    // released, so it may call messageCount() or another locking method without deadlock. A thread
    // in waitForMessage() can therefore return before the callback has run.
    bool sendControlMessage(std::string text, std::string, bool) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(text);
            m_cond.notify_all();
        }
        // A client that answers before the sending call returns.
        if (m_onControlMessage)
            m_onControlMessage(kiv::KivMessage(text));
        return true;
    }
    /// Called with each control message as it is sent; set before the sessions start.
    std::function<void(const kiv::KivMessage&)> m_onControlMessage;
    bool sendDisconnectMessage(int display, int code) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disconnects.push_back({code, true, display});
        m_cond.notify_all();
        return true;
    }
    // Takes over the caller's reference, so the caller must not use the event afterwards. An event
    // that is no ClientInternalEvent leaves no entry, but is released all the same.
    bool postEvent(kiv::BaseEvent* event) override
    {
        auto* typed = dynamic_cast<kiv::ClientInternalEvent*>(event);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (typed != nullptr)
                m_events.emplace_back(typed->m_type, typed->m_display);
            m_cond.notify_all();
        }
        event->release();
        return true;
    }
    bool addVideoEvent(kiv::KivEvent::KivEventType type, int display) override
    {
        return postEvent(new kiv::ClientInternalEvent(type, display));
    }
    bool postWarning(int code, bool set, int display) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_warnings.push_back({code, set, display});
        m_cond.notify_all();
        return true;
    }
    // Separate from m_mutex, so a session that holds it does not block the recording.
    kiv::KivMutex& socketMutex() override { return m_socketMutex; }
    void reportSendIntervalBytes(int videoBytes, int) override
    {
        // Zero and negative reports are ignored, so the total never falls because of one.
        if (videoBytes > 0)
            m_videoBytes += videoBytes;
    }
    int minPing() override { return 12; }
    int recentMinPing() override { return 15; }
    bool videoPaused() override { return m_paused; }
    bool isWebClient() const override { return m_webClient; }
    std::list<kiv::KivVideoStreamSpec> decodeCaps() override { return m_decodeCaps; }
    long long audioBitsPerInterval() override { return m_audioBits; }

    /// Count of events of a type posted so far.
    int eventCount(kiv::KivEvent::KivEventType type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const auto& event : m_events)
            count += event.first == type ? 1 : 0;
        return count;
    }
    bool waitForEvent(kiv::KivEvent::KivEventType type, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first sleep, so a second wait for the same type
        // returns at once. False means the deadline passed without a match.
        return m_cond.wait_for(lock, deadline, [&] {
            for (const auto& event : m_events)
                if (event.first == type)
                    return true;
            return false;
        });
    }
    /// The first control message of that type (after skip earlier ones), waiting for it.
    bool waitForMessage(int type, kiv::KivMessage& out, std::chrono::milliseconds deadline, int skip = 0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, deadline, [&] {
            // Counting restarts with each scan. With skip 1 and recorded types 102, 5, 102, the
            // first 102 compares 0 with 1, the 5 is not counted, and the last 102 matches. On a
            // timeout out is left as it was.
            int seen = 0;
            for (const auto& text : m_messages)
            {
                kiv::KivMessage message(text);
                if (message.getMsgType() == type && seen++ == skip)
                {
                    out = message;
                    return true;
                }
            }
            return false;
        });
    }
    int messageCount(int type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const auto& text : m_messages)
            count += kiv::KivMessage(text).getMsgType() == type ? 1 : 0;
        return count;
    }
    // Returns a copy, which the caller can walk while recording goes on.
    std::vector<Warning> warnings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_warnings;
    }
    std::vector<Warning> disconnects()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnects;
    }

    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_webClient{true};
    std::atomic<long long> m_videoBytes{0};
    // Neither atomic nor locked, as is m_audioBits: set both before a session can read them.
    std::list<kiv::KivVideoStreamSpec> m_decodeCaps;
    long long m_audioBits = 0;

private:
    std::string m_name;
    kiv::KivMutex m_socketMutex;
    // Guards the four lists below; m_cond waits on it.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_messages;
    std::vector<std::pair<kiv::KivEvent::KivEventType, int>> m_events;
    std::vector<Warning> m_warnings;
    std::vector<Warning> m_disconnects;
};

} // namespace capture_test
