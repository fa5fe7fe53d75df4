/*
 * Builds the surroundings an audio test needs and takes them down in a fixed order. AudioRig
 * creates sessions on one recording proxy, starts their threads and, if asked, joins each to a
 * WebSocket pair whose client end stays in AudioClient for reading. Frames a session sends come
 * out of readFrames, while post queues events for a session's thread. Configuration is shared by
 * the whole process, so ScopedSetting puts back what it changed.
 */
#pragma once
// What the audio tests share: the process configuration, settings set for
// one test, audio sessions on real WebSocket pairs and reading their frames.

#include "AudioCaptureSession.h"
#include "AudioSource.h"
#include "KivBaseConfig.h"
#include "KivWebSocket.h"
#include "RecordingSessionProxy.h"
#include "ServerConfig.h"
#include "StreamAudioSource.h"
#include "TestSupport.h"
#include "WebSocketPair.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace audio_test {

inline Poco::Util::LayeredConfiguration& configuration()
{
    // Created on the first call and reused afterwards, so keys and settings that a test leaves
    // behind are visible to later tests.
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
    return kiv::KivBaseConfig::m_baseConfig.load()->m_config;
}

/// Sets an audio setting for the life of the object, then restores it.
template <typename Entry, typename Value>
class ScopedSetting
{
public:
    ScopedSetting(Entry& entry, Value value) : m_entry(entry)
    {
        // The configuration has to exist before the old value is read, or the wrong value would be
        // restored later.
        configuration();
        m_old = entry.get();
        m_wasDefault = entry.m_isDefault.load();
        entry.m_value.store(value);
        // Marks the value as configured. The flag is saved and restored with the value, since
        // otherwise the entry would still pass for configured afterwards.
        entry.m_isDefault = false;
    }
    ~ScopedSetting()
    {
        m_entry.m_value.store(m_old);
        m_entry.m_isDefault = m_wasDefault;
    }

private:
    Entry& m_entry;
    Value m_old;
    bool m_wasDefault;
};

/// One client's audio: a session with its proxy's paused flag and, when
/// attached, the client end of its audio WebSocket.
struct AudioClient
{
    // The session holds this flag's address, so the object must not move while the session lives;
    // the rig keeps it on the heap for that reason.
    std::atomic<bool> paused{false};
    kiv::AudioCaptureSession* session = nullptr;
    std::unique_ptr<Poco::Net::WebSocket> socket;

    /// Binary messages received within the wait, at most max.
    std::vector<std::string> readFrames(std::size_t max, std::chrono::milliseconds wait)
    {
        std::vector<std::string> frames;
        if (!socket)
            return frames;
        const auto end = std::chrono::steady_clock::now() + wait;
        std::vector<char> buffer(1 << 20);
        while (frames.size() < max && std::chrono::steady_clock::now() < end)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // Gives the receive just the time that is left, in microseconds: 200 ms become 200000.
            // The floor of 1 ms matters because a zero socket timeout means waiting without limit.
            socket->setReceiveTimeout(Poco::Timespan(std::max<long>(1, static_cast<long>(left.count())) * 1000));
            int flags = 0;
            int n = 0;
            try
            {
                n = socket->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
            }
            catch (Poco::Exception&)
            {
                // A timeout ends up here like any other socket error, and what was read so far is
                // returned. Callers therefore check the number of frames.
                break;
            }
            if (n <= 0 && (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
                break;
            // Text, control and fragmented frames are passed over and reading goes on, so they do
            // not count towards max.
            if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_BINARY &&
                (flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0)
                frames.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return frames;
    }
};

/// Audio sessions of one recording proxy, each on a real WebSocket pair.
class AudioRig
{
public:
    explicit AudioRig(const std::string& name = "Client_3") : proxy(name) {}
    ~AudioRig()
    {
        // Threads are stopped before their sessions are deleted. The members go after this body,
        // so sockets and proxy outlive the sessions that use them.
        for (auto& client : clients)
        {
            client->session->KivEventThread::stopThread();
            delete client->session;
        }
    }

    AudioClient& addClient(bool attachSocket = true)
    {
        auto client = std::make_unique<AudioClient>();
        client->session = new kiv::AudioCaptureSession(&proxy, &client->paused);
        client->session->startThread(-1);
        if (attachSocket)
        {
            tessel_test::WebSocketPair pair = tessel_test::connectPair(server);
            client->socket = std::move(pair.client);
            // The server end passes to the KivWebSocket, which the rig owns; the session gets a
            // plain pointer.
            sockets.push_back(std::make_unique<kiv::KivWebSocket>(pair.server.release(), false, true, proxy.id()));
            client->session->addAudioSocket(sockets.back().get());
        }
        clients.push_back(std::move(client));
        // The reference stays valid when the vector grows, because the vector holds pointers to
        // the clients.
        return *clients.back();
    }

    void post(AudioClient& client, kiv::KivEvent::KivEventType type)
    {
        client.session->addEvent(new kiv::ClientInternalEvent(type, -1));
    }

    capture_test::RecordingSessionProxy proxy;
    tessel_test::WebSocketServer server;
    std::vector<std::unique_ptr<kiv::KivWebSocket>> sockets;
    std::vector<std::unique_ptr<AudioClient>> clients;
};

} // namespace audio_test
