#pragma once
// A private PulseAudio server for tests: its own socket and state in a
// temporary folder, anonymous access, null sinks, and $PULSE_SERVER pointing
// at it while the fixture lives. No system daemon is involved.

#include "TestSupport.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tessel_test {

/// Starts pulseaudio with one null sink per (name, rate), the first the
/// default; ends it (and any tone still playing) in the destructor and
/// restores $PULSE_SERVER. ok() is false when PulseAudio could not start,
/// with the reason in why().
class PulseAudioServer
{
public:
    explicit PulseAudioServer(const std::vector<std::pair<std::string, int>>& sinks);
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    bool ok() const { return m_pid > 0; }
    /// Ends the server (and its tones); $PULSE_SERVER stays. start() brings
    /// up a new one on the same socket with the same sinks: a sound server
    /// restarted under its clients.
    void stop();
    bool start();
    const std::string& why() const { return m_why; }
    /// "unix:<socket>"
    const std::string& server() const { return m_server; }

    /// Runs pactl against this server; its output, or empty when it failed.
    std::string pactl(const std::vector<std::string>& args, bool* succeeded = nullptr) const;
    bool setDefaultSink(const std::string& sink) const;
    /// Plays a sine tone of frequency Hz into the sink (FFmpeg's pulse
    /// output) until stopTones(); false when FFmpeg could not start.
    bool playTone(const std::string& sink, int frequency, int rate = 44100);
    void stopTones();

private:
    TempDir m_dir;
    std::vector<std::pair<std::string, int>> m_sinks;
    pid_t m_pid = -1;
    std::string m_server;
    std::string m_why;
    bool m_hadServer = false;
    std::string m_oldServer;
    std::vector<pid_t> m_tones;
};

/// Runs a program (no shell) with its output to out; its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

} // namespace tessel_test
