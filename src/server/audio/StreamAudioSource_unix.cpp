// The stream audio source on the capture program's data pipe: the capture
// command to the user-space server, the read end of the console user's data
// pipe, frames of whole sample frames, teardown and restart.

#include "StreamAudioSource.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"
#include "UserSpacePipe.h"
#include "UserSpaceServerInterface.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#define KIV_CP_FILE 251

namespace kiv {

std::atomic<int> StreamAudioSource::s_writerWaitMs{10000};
std::atomic<int> StreamAudioSource::s_recoveryWindowMs{30000};
std::atomic<int> StreamAudioSource::s_recoveryPauseMs{1000};

namespace {

void audioDebug(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_AUDIO, text);
}

void audioTrace(const std::string& text)
{
    KIV_COMP_TRACE(KIV_COMP_AUDIO, text);
}

void audioError(const std::string& text)
{
    compLog(KIV_COMP_AUDIO, 3, text);
}

} // namespace

StreamAudioSource::StreamAudioSource() : AudioSource(AudioSource::StreamAudioSource) {}

StreamAudioSource::~StreamAudioSource()
{
    if (isActive())
    {
        // Tear down while this part still exists: its doTeardown ends the read.
        KivLogger::warning(id() + ": Attempting to destroy a " + m_sourceKind + " AudioSource without teardown (" +
                           threadNumber() + ")");
        teardown();
    }
    shutdownEncoder();
    // A loop that ended by itself (a failed set-up) may still be on its way
    // out, calling virtual members: joined while this object is whole.
    KivThread::stopThread(true, false);
}

std::string StreamAudioSource::dataPipePath(const std::string& user)
{
    return userSpacePipePath(UserSpacePipe::Data, user);
}

bool StreamAudioSource::audioSourceAccessible()
{
    return !m_useUserSpaceServer || UserSpaceServerInterface::isOnline();
}

bool StreamAudioSource::sendParameterToAudioServer()
{
    const std::string command = encoderPath() + "\xC2\xA7" + m_captureArguments;
    const bool sent = UserSpaceServerInterface::sendAudioSourceParameter(command);
    if (sent)
        audioDebug(id() + ": Sent capture parameters to audio server");
    return sent;
}

bool StreamAudioSource::waitForWriter(int fd)
{
    const uint64_t end = getTickCount() + static_cast<uint64_t>(s_writerWaitMs.load());
    while (!m_closingStream.load())
    {
        struct pollfd entry = {fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 10);
        // Data, or a writer that came and went: either way the program ran.
        if (ready > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        if (getTickCount() >= end)
        {
            errno = ETIMEDOUT;
            return false;
        }
    }
    errno = ECANCELED;
    return false;
}

void StreamAudioSource::waitForWriterToLeave(int fd)
{
    const uint64_t end = getTickCount() + static_cast<uint64_t>(s_writerWaitMs.load());
    char scrap[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, scrap, sizeof(scrap));
        if (n == 0)
            return;
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (errno != EAGAIN)
            return;
        if (getTickCount() >= end)
        {
            audioDebug(id() + ": The capture program still holds the data pipe");
            return;
        }
        struct pollfd entry = {fd, POLLIN, 0};
        ::poll(&entry, 1, 10);
    }
}

bool StreamAudioSource::doSetup()
{
    if (!UserSpaceServerInterface::isConnected())
    {
        audioError(id() + ": Not connected to audio server");
        return false;
    }
    doCommonSetup();
    // The device check's last answer, not a question to the sound server:
    // a set-up may run while the factory's lock is held, and the hub may
    // wait for that lock.
    m_deviceListedAtSetup = s_bAudioSourceFound.load();
    const int frameSize = AudioSource::m_channels.get() * (AudioSource::m_bitsPerSample.get() / 8);
    if (frameSize <= 0)
    {
        // A sample frame of no bytes would make every read loop for ever.
        audioError(id() + ": Sample frames of " + std::to_string(AudioSource::m_bitsPerSample.get()) +
                   " bits per sample are not supported");
        return false;
    }
    if (!sendParameterToAudioServer())
    {
        audioError(id() + ": Error sending capture parameter to audio server");
        return false;
    }
    KivScopedLock lock(&m_streamMutex);
    if (m_audioStream.load() != nullptr)
    {
        audioDebug(id() + ": Closing old connection to audio server");
        closeAudioStream();
    }
    m_closingStream = false;
    // A teardown that began meanwhile marked the stream closing before we
    // cleared it; its stop request is already visible here.
    if ((state() & THREAD_STOPPING_MASK) != 0)
        return false;
    const std::string user = OSSession::getConsoleUser();
    const std::string path = dataPipePath(user);
    audioDebug(id() + ": Opening connection to audio server");
    // Not a blocking open: a capture program that never comes must not hold
    // this lock (and the factory's) for ever. The wait below has a limit.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    FILE* stream = nullptr;
    if (fd >= 0)
    {
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        {
            ::close(fd);
            fd = -1;
            errno = EINVAL;
        }
    }
    if (fd >= 0)
    {
        stream = ::fdopen(fd, "rb");
        if (stream == nullptr)
            ::close(fd);
    }
    if (stream != nullptr && !UserSpaceServerInterface::pipeIsTrusted(stream, path, user))
    {
        std::fclose(stream);
        stream = nullptr;
        errno = EPERM;
    }
    if (stream != nullptr && !waitForWriter(::fileno(stream)))
    {
        const int err = errno;
        std::fclose(stream);
        stream = nullptr;
        errno = err;
    }
    if (stream == nullptr)
    {
        const int err = errno;
        audioError(id() + ": Can't open " + path + ", '" + std::strerror(err) + "'");
        return false;
    }
    m_carry.clear();
    m_restartDeadline = 0;
    m_audioStream = stream;
    m_closingStream = false;
    m_setNonBlocking = true;
    audioDebug(id() + ": Set up connection to audio server done");
    return true;
}

Poco::AutoPtr<AudioFrame> StreamAudioSource::getNextAudioFrame()
{
    const int frameSize = AudioSource::m_channels.get() * (AudioSource::m_bitsPerSample.get() / 8);
    const int samples = AudioSource::m_samplesPerFrame.get();
    unsigned char* buffer = nullptr;
    {
        KivScopedLock lock(&m_readMutex);
        FILE* stream = m_audioStream.load();
        if (stream == nullptr || frameSize <= 0)
        {
            audioError(id() + ": Uninitialized StreamAudioSource");
        }
        else
        {
            const int fd = ::fileno(stream);
            if (m_setNonBlocking.exchange(false))
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            const std::size_t capacity = static_cast<std::size_t>(frameSize) * static_cast<std::size_t>(samples);
            buffer = new unsigned char[capacity];
            KIV_CHECKPOINT(this);
            // Bytes of a sample frame split by the last read come first.
            std::size_t filled = m_carry.size();
            std::memcpy(buffer, m_carry.data(), filled);
            m_carry.clear();
            KIV_CHECKPOINT(this);
            for (;;)
            {
                if (m_closingStream.load() || m_audioStream.load() == nullptr)
                {
                    audioTrace(id() + ": Received shutdown signal");
                    break;
                }
                const ssize_t n = ::read(fd, buffer + filled, capacity - filled);
                if (n > 0)
                {
                    filled += static_cast<std::size_t>(n);
                    const std::size_t whole = filled - filled % static_cast<std::size_t>(frameSize);
                    if (whole == 0)
                        continue;
                    m_carry.assign(reinterpret_cast<const char*>(buffer) + whole, filled - whole);
                    KIV_CHECKPOINT(this);
                    const int32_t number = ++m_frameNumber;
                    return Poco::AutoPtr<AudioFrame>(
                        new AudioDataFrame(number, getTickCount(), buffer, static_cast<int32_t>(whole)));
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno == EAGAIN)
                {
                    sleepMS(1);
                    continue;
                }
                if (n == 0 && getTickCount() < m_restartDeadline.load())
                {
                    // The old capture program left after a restart; its
                    // successor opens the pipe again shortly.
                    sleepMS(1);
                    continue;
                }
                if (n == 0)
                    audioDebug(id() + ": End of input reached");
                else
                    audioDebug(id() + ": Read failed, '" + std::strerror(errno) + "'");
                break;
            }
        }
    }
    audioTrace(id() + ": Frame capture ended");
    delete[] buffer;
    KIV_DEBUG(id() + ": Failed to grab a frame");
    return Poco::AutoPtr<AudioFrame>(new ErrorAudioFrame());
}

void StreamAudioSource::closeAudioStream()
{
    KivScopedLock lock(&m_streamMutex);
    if (m_audioStream.load() == nullptr)
        return;
    audioTrace(id() + ": Closing stream");
    m_closingStream = true;
    KivScopedLock read(&m_readMutex);
    // A capture program that still writes would be taken for the next one
    // by a set-up that opens the pipe again before the program is stopped,
    // and its end for the new program's end. The stop is on its way (or
    // the program has ended already): let it go first.
    if (UserSpaceServerInterface::isConnected())
        waitForWriterToLeave(::fileno(m_audioStream.load()));
    std::fclose(m_audioStream.exchange(nullptr));
    m_carry.clear();
    audioTrace(id() + ": Closed stream");
}

void StreamAudioSource::shutdownEncoder()
{
    KivScopedLock lock(&m_streamMutex);
    closeAudioStream();
}

void StreamAudioSource::doCleanup()
{
    shutdownEncoder();
}

bool StreamAudioSource::stopCaptureOnAudioServer()
{
    const bool sent = UserSpaceServerInterface::stopAudioSource();
    if (sent)
        audioDebug(id() + ": Sent stop to audio server");
    return sent;
}

bool StreamAudioSource::doTeardown()
{
    m_frameNumber = 0;
    // Ends a set-up that still waits for the capture program.
    m_closingStream = true;
    if (UserSpaceServerInterface::isConnected())
        stopCaptureOnAudioServer();
    else
        shutdownEncoder();
    closeAudioStream();
    return true;
}

bool StreamAudioSource::recoverCapture()
{
    // Only an end that the sound server explains is waited out: it listed
    // the output device when capture started and does not now. While it
    // lists it, a capture program that ended was killed or failed, and
    // capture ends as it always did.
    if (!m_deviceListedAtSetup || outputDeviceListed())
        return false;
    audioDebug(id() + ": The sound server lost the output device, waiting for it");
    doCleanup();
    const uint64_t end = getTickCount() + static_cast<uint64_t>(s_recoveryWindowMs.load());
    while (getTickCount() < end)
    {
        const uint64_t resume = getTickCount() + static_cast<uint64_t>(s_recoveryPauseMs.load());
        while (getTickCount() < resume)
        {
            // A teardown asks the thread to stop before it closes the stream.
            if ((state() & THREAD_RUNNING) == 0)
                return false;
            sleepMS(10);
        }
        if (!outputDeviceListed())
            continue;
        // A new capture command: the device is filled in again for this start.
        audioDebug(id() + ": The output device is back, starting capture again");
        return doSetup();
    }
    audioDebug(id() + ": The output device did not come back");
    return false;
}

bool StreamAudioSource::doRestart()
{
    m_restartDeadline = getTickCount() + static_cast<uint64_t>(s_writerWaitMs.load());
    const bool sent = UserSpaceServerInterface::restartAudioSource();
    if (sent)
        audioDebug(id() + ": Sent restart command to audio server");
    else
        m_restartDeadline = 0;
    return sent;
}

} // namespace kiv
