#pragma once
// The stream audio source: PCM from an outside capture program that the
// user-space server runs in the console user's session, read from the
// console user's data pipe; its settings, the capture command, and the
// choice of the loopback output device.
#include "AudioSource.h"
#include "ConfigStringValue.h"
#include "KivMutex.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

/// One audio capture device of the loopback list. Plain value.
class StreamDeviceInfo
{
public:
    bool m_active = false;
    bool m_supported = false;
    /// Position in the system's list of capture devices, in decimal.
    std::string m_deviceIndex;
    std::string m_deviceName;

    /// name + " (" + index + ")".
    std::string getOutputName() const;
    /// getOutputName(), then " (active)" and/or " (not supported)".
    std::string toString() const;
};

/// The audio source over the capture program's data pipe. Its thread runs
/// doSetup, getNextAudioFrame and doCleanup; doTeardown and doRestart come
/// from the factory's callers. m_streamMutex (taken before m_readMutex)
/// guards opening and closing the stream, m_readMutex a whole read. The
/// device list is used by one thread at a time: the dry run before the
/// worker starts, then the housekeeping worker.
class StreamAudioSource : public AudioSource
{
public:
    StreamAudioSource();
    ~StreamAudioSource() override;

    bool doSetup() override;
    Poco::AutoPtr<AudioFrame> getNextAudioFrame() override;
    bool doTeardown() override;
    bool doRestart() override;
    void doCleanup() override;
    /// The capture program ended while clients listen. When the device check
    /// had found the output device at set-up and the sound server no longer
    /// lists it (it went away or restarts),
    /// closes the pipe, waits up to s_recoveryWindowMs for the device (asking
    /// every s_recoveryPauseMs) and sets up anew: a new capture command with
    /// the device filled again. Otherwise false at once. Source thread.
    bool recoverCapture() override;
    /// Whether the sound server lists the device capture needs: the
    /// configured one, or with "auto" one that carries a loopback tag.
    /// Asks the sound server.
    static bool outputDeviceListed();
    /// Builds m_captureArguments for the current settings; always true.
    virtual bool doCommonSetup();
    virtual bool isAvailable() { return true; }

    bool sendParameterToAudioServer();
    bool stopCaptureOnAudioServer();
    void closeAudioStream();
    void shutdownEncoder();
    const std::string& captureArguments() const { return m_captureArguments; }

    /// The capture program: the application folder's "ffmpeg-audio" unless
    /// another program is configured.
    static std::string encoderPath();
    static bool audioSourceAccessible();
    static bool connectToUserAudioServer() { return true; }
    static bool initInstance();
    static bool checkToolVersion() { return true; }
    /// The data pipe of a console user.
    static std::string dataPipePath(const std::string& user);
    /// How long set-up waits for the capture program to open the data pipe
    /// and a read after a restart waits for the new one, in ms.
    static std::atomic<int> s_writerWaitMs;
    static std::atomic<int> s_recoveryWindowMs;
    static std::atomic<int> s_recoveryPauseMs;

    /// "Server.Audio.Output.Stream.Device": the device to capture, "auto"
    /// for the first loopback device.
    static ConfigStringValue m_outputDevice;
    static ConfigStringValue m_streamEncoderOptions;
    static ConfigStringValue m_audioOutputFormat;
    static ConfigStringValue m_encoderName;
    static ConfigStringValue m_audioOutputFragmentSize;
    static std::string m_encInputDevice;
    static std::string m_encInputDeviceOptions;
    static bool m_useUserSpaceServer;
    /// Registers the stream audio settings and takes the bits per sample from the format.
    static void registerVariables();

    /// True when the configured device is listed by the sound server (its
    /// name into deviceName) or, with "auto", a loopback device was found
    /// (its index text into deviceName). Asks the sound server: not for the
    /// hub's thread.
    static bool configureOutputAudioDevice(std::string& deviceName, bool verbose);
    /// The capture arguments with the output device filled in: the only
    /// place that fills it, at every start of the capture program. With
    /// "auto" through the user-space server the placeholder stays for it.
    static std::string fillOutputDevice(const std::string& args);
    /// Whether device is one of names, or a position in that list.
    static bool isListedDevice(const std::string& device, const std::vector<std::string>& names);
    /// Rebuilds m_outputDevices; true when at least one device carries a tag.
    static bool queryOutputDevices(bool verbose);
    static bool selectOutputDevice(std::string& device, bool verbose);
    /// No default device to detect here: false.
    static bool selectDefaultOutputDevice(std::string& device, bool verbose);
    static bool testOutputDevice(StreamDeviceInfo& info);
    static void logOutputDeviceList();

    static std::list<StreamDeviceInfo> m_outputDevices;
    /// The configured device name, or empty; written by the worker, read at
    /// set-up, both under s_currentOutputDeviceMutex.
    static std::string m_currentOutputDevice;
    static std::mutex s_currentOutputDeviceMutex;

private:
    /// Waits for the capture program's first bytes or its end, at most
    /// s_writerWaitMs; false on time-out or when the stream is being closed.
    bool waitForWriter(int fd);
    /// Reads and drops what the capture program still writes until it has
    /// closed its end (end of input), at most s_writerWaitMs.
    void waitForWriterToLeave(int fd);

    std::atomic<bool> m_setNonBlocking{true};
    std::atomic<bool> m_closingStream{false};
    KivMutex m_readMutex;
    std::atomic<FILE*> m_audioStream{nullptr};
    KivMutex m_streamMutex;
    std::string m_captureArguments;
    /// Bytes of a sample frame that a read split; they open the next frame.
    std::string m_carry;
    /// Until this tick an end of input is the old capture program leaving
    /// after a restart, not the end of capture.
    std::atomic<uint64_t> m_restartDeadline{0};
    /// The device check had found the output device at the last set-up. Source thread.
    bool m_deviceListedAtSetup = false;
};

} // namespace kiv

extern "C" {
/// The loopback driver tags, "BlackHole", "Soundflower", then null.
__attribute__((visibility("default"))) const char** getAudioDriverTags();
/// Writes the name of the capture device at pos into buf (at most size - 1
/// bytes and a NUL) and returns its index; -1 when there is no device at pos.
__attribute__((visibility("default"))) int getAudioDevice(char* buf, int size, int pos);
}
