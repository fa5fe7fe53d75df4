#pragma once
// The user-space server's end of the audio road for tests: the console
// user's command, response and data pipes, a loop that reads the audio
// commands, and optionally the real capture child that runs the program.

#include "OSSession.h"
#include "StandinConsoleUser.h"
#include "TestSupport.h"
#include "UserSpaceServerInterface.h"
#include "UserSpaceTestSupport.h"
#include "kivAudioScraper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace audio_test {

using namespace std::chrono_literals;

/// A console user on the stand-in source with its three pipes; serve()
/// reads START, STOP and RESTART frames, keeps them, and with runChild
/// starts and stops capture children as the user-space server does.
class AudioPeer
{
public:
    explicit AudioPeer(bool runChild) : m_runChild(runChild)
    {
        kiv::UserSpaceServerInterface::shutdown();
        m_user = user_space_test::uniqueUser();
        kiv::StandinConsoleUser::writeState(m_standin.path(), kiv::StandinConsoleUser::recordFor(m_user, "", 4242));
        kiv::OSSession::setConsoleUserSource(std::make_unique<kiv::StandinConsoleUser>(m_standin.path()));
        kiv::OSSession::resetForTest();
        m_peer = std::make_unique<user_space_test::FakeUserSpaceServer>(m_user);
        m_dataPath = kiv::userSpacePipePath(kiv::UserSpacePipe::Data, m_user);
    }
    ~AudioPeer()
    {
        m_stop = true;
        kiv::UserSpaceServerInterface::shutdown();
        m_peer->join();
        pid_t pid = m_child.load();
        stopAudioScraper(&pid);
        m_peer.reset();
        ::unlink(m_dataPath.c_str());
        kiv::OSSession::setConsoleUserSource(nullptr);
        kiv::OSSession::resetForTest();
    }

    const std::string& user() const { return m_user; }
    const std::string& dataPath() const { return m_dataPath; }

    /// Makes the pipes (the data pipe with mode dataMode), connects the
    /// server side and starts the command loop.
    bool connect(mode_t dataMode = 0600)
    {
        if (!m_peer->makePipes() || ::mkfifo(m_dataPath.c_str(), 0600) != 0 ||
            ::chmod(m_dataPath.c_str(), dataMode) != 0 || !m_peer->openCommandEnd())
            return false;
        kiv::UserSpaceServerInterface::pingServer();
        if (!m_peer->openResponseEnd() ||
            !tessel_test::waitUntil([] { return kiv::UserSpaceServerInterface::isConnected(); }, 5s))
            return false;
        kiv::UserSpaceServerInterface::setIsOnline();
        m_peer->serve([this](user_space_test::FakeUserSpaceServer& peer) { loop(peer); });
        return true;
    }

    /// Codes received so far, in order.
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }
    std::string lastCommand()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_command;
    }
    int count(int code)
    {
        int n = 0;
        for (int c : codes())
            n += c == code ? 1 : 0;
        return n;
    }
    pid_t child() const { return m_child; }

private:
    void loop(user_space_test::FakeUserSpaceServer& peer)
    {
        while (!m_stop)
        {
            int32_t code = -1;
            if (!peer.readExact(&code, sizeof(code), 100ms))
                continue;
            std::string command;
            if (code == kiv::START_AUDIO_CAPTURE)
            {
                int32_t length = 0;
                if (!peer.readExact(&length, sizeof(length)) || length < 0)
                    return;
                command = peer.readBytes(static_cast<size_t>(length));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_codes.push_back(code);
                if (code == kiv::START_AUDIO_CAPTURE)
                    m_command = command;
            }
            if (!m_runChild)
                continue;
            // At most one capture child: every start or restart replaces it.
            pid_t running = m_child.load();
            if (code == kiv::START_AUDIO_CAPTURE || code == kiv::RESTART_AUDIO_CAPTURE ||
                code == kiv::STOP_AUDIO_CAPTURE)
                stopAudioScraper(&running);
            m_child = running;
            if (code == kiv::START_AUDIO_CAPTURE || code == kiv::RESTART_AUDIO_CAPTURE)
            {
                const pid_t pid = startAudioScraper(lastCommand().c_str(), m_user.c_str());
                m_child = pid > 0 ? pid : 0;
            }
        }
    }

    bool m_runChild;
    tessel_test::TempDir m_standin;
    std::string m_user;
    std::string m_dataPath;
    std::unique_ptr<user_space_test::FakeUserSpaceServer> m_peer;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_codes;
    std::string m_command;
    std::atomic<pid_t> m_child{0};
};

} // namespace audio_test
