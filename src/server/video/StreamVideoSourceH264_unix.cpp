// The process side of the stream video source: the encoder process, its
// stream and the two frame readers, and the capture-device lookup that asks
// the encoder program.

#include "StreamVideoSourceH264.h"

#include "CaptureDeviceLookup.h"
#include "KivCompToken.h"
#include "KivExecuteCmd.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"
#include "VideoSourceFactory.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define KIV_CP_FILE 141

namespace kiv {

namespace {

constexpr unsigned long long VS = KIV_COMP_VS;

std::string errorText(int error)
{
    return std::strerror(error);
}

// The account the encoder runs as when the server runs as root: the owner of
// the X display's socket (the console user), else nobody. 0 keeps the
// server's own user.
int encoderUserId()
{
    if (::geteuid() != 0)
        return 0;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] == ':')
    {
        const std::string number(display + 1, std::strcspn(display + 1, "."));
        struct stat info;
        if (!number.empty() && ::stat(("/tmp/.X11-unix/X" + number).c_str(), &info) == 0 && info.st_uid != 0)
            return static_cast<int>(info.st_uid);
    }
    return 65534;
}

} // namespace

StreamVideoSourceH264::StreamVideoSourceH264(VideoQualitySpec& spec, KivVideoStreamSpec streamSpec,
                                             MacOSDisplayEntry* display)
    : VideoSource(VideoSourceTypes::StreamVideoSource, spec, streamSpec, display)
{
    // The capture device is looked up by the set-ups, on the source's own
    // thread: the query runs the encoder, and whoever builds a source may
    // hold locks.
}

StreamVideoSourceH264::~StreamVideoSourceH264()
{
    // The base destructor joins a thread still running; only then may the
    // stream be closed.
    killEncoder();
    if ((state() & THREAD_ACTIVE_MASK) == 0)
        closeStream();
}

void StreamVideoSourceH264::prepareStopThread()
{
    m_state = THREAD_STOP_REQUESTED;
    // Killing ends a blocked read with end of file; the stream itself is
    // closed by the source's own thread when its loop ends.
    killEncoder();
}

bool StreamVideoSourceH264::doSetup()
{
    if (m_encoderPid.load() > 0)
        shutdownEncoder();
    doCommonSetup();
    // Each encoder process starts a new byte stream.
    m_firstRead = true;
    m_splitter.reset(m_isHEVCStream);
    m_carry.clear();
    m_framesSinceSetup = 0;
    try
    {
        const std::string path = encoderPath();
        if (checkFileAttributes(path, IS_EXECUTABLE) != 0)
        {
            KivLogger::warning(id() + ": Can't find encoder '" + path + "'");
            KivLogger::error(id() + ": Setup of VideoSource failed (" + id() +
                             ": Failed to set up StreamVideoSourceH264, can't find encoder" + ")");
            return false;
        }
        std::vector<std::string> argv;
        std::string rejected;
        if (!checkEncoderArguments(m_commandOptions, argv, rejected))
        {
            KivLogger::error(id() + ": Setup of VideoSource failed (" + id() + ": Refusing encoder argument '" +
                             rejected + "'" + ")");
            return false;
        }
        int readFd = -1;
        {
            Poco::Mutex::ScopedLock lock(m_encoderMutex);
            readFd = startEncoder(argv);
        }
        m_startTick = static_cast<int64_t>(getTickCount());
        FILE* stream = readFd >= 0 ? ::fdopen(readFd, "r") : nullptr;
        if (stream == nullptr)
        {
            if (readFd >= 0)
                ::close(readFd);
            KivLogger::error(id() + ": Setup of VideoSource failed (" + id() + ": Can't open pipe" + ")");
            return false;
        }
        m_encoderStream = stream;
        KIV_COMP_DEBUG(VS, id() + ": Started encoder with pid '" + std::to_string(m_encoderPid.load()) + "'");
        return true;
    }
    catch (const Poco::Exception&)
    {
        KivLogger::error(id() + ": Setup of VideoSource failed (" + id() + ": Failed to set up StreamVideoSourceH264" +
                         ")");
        return false;
    }
}

int StreamVideoSourceH264::startEncoder(const std::vector<std::string>& argv)
{
    const std::string path = encoderPath();
    std::vector<const char*> args;
    args.push_back(path.c_str());
    for (const std::string& word : argv)
        args.push_back(word.c_str());
    args.push_back(nullptr);
    int pid = -1;
    int readFd = -1;
    if (!executeCmdArgvInOut(id(), args.data(), pid, nullptr, nullptr, readFd, false, false, false, encoderUserId()))
        return -1;
    m_encoderPid = pid;
    return readFd;
}

void StreamVideoSourceH264::killEncoder()
{
    Poco::Mutex::ScopedLock lock(m_encoderMutex);
    killProcess(m_retiringPid);
    killProcess(m_encoderPid);
}

void StreamVideoSourceH264::killProcess(std::atomic<int>& encoderPid)
{
    Poco::Mutex::ScopedLock lock(m_encoderMutex);
    const int pid = encoderPid.load();
    if (pid <= 0)
        return;
    if (::kill(pid, SIGKILL) == 0)
    {
        KIV_COMP_DEBUG(VS, id() + ": Stopping encoder with pid '" + std::to_string(pid) + "'");
        int status = 0;
        int result = ::waitpid(pid, &status, 0);
        while (result < 0 && errno == EINTR)
            result = ::waitpid(pid, &status, 0);
        if (result < 0)
        {
            KivLogger::warning("Can't get terminate encoder: Wait returned ': '" + errorText(errno) + "'");
            return;
        }
        KIV_COMP_TRACE(VS, id() + ": Joined encoder with pid '" + std::to_string(pid) + "'");
    }
    else
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) < 0 && errno != ECHILD)
        {
            sleepMS(40);
            ::waitpid(pid, &status, WNOHANG);
        }
    }
    encoderPid = -1;
}

void StreamVideoSourceH264::closeStream()
{
    if (m_retiringStream != nullptr)
    {
        ::fclose(m_retiringStream);
        m_retiringStream = nullptr;
    }
    if (m_encoderStream == nullptr)
        return;
    KIV_COMP_TRACE(VS, id() + ": Closing stream");
    ::fclose(m_encoderStream);
    KIV_COMP_TRACE(VS, id() + ": Closed stream");
    m_encoderStream = nullptr;
}

void StreamVideoSourceH264::shutdownEncoder()
{
    killEncoder();
    // Only the source's own thread reads the stream; any other thread closes
    // it only when that thread no longer runs.
    if (Poco::Thread::current() == &m_thread || (state() & THREAD_ACTIVE_MASK) == 0)
        closeStream();
}

bool StreamVideoSourceH264::encoderOutdated()
{
    return m_encoderGeneration < firstValidGeneration();
}

void StreamVideoSourceH264::doCleanup()
{
    // A restart of a running source (a key frame, new quality, cursor or
    // position): the old encoder goes on delivering until the new one has
    // written its first picture, instead of leaving the viewers without
    // pictures for the new encoder's whole start-up. Records make the switch
    // clean; the start-code reader keeps the stop-then-start. A new output
    // size or stream spec stops the old encoders at once: they were
    // announced gone.
    if (m_restartRequested && (state() & THREAD_ACTIVE_MASK) != 0 && !m_locked && m_optimizedStreamParsing &&
        !encoderOutdated())
    {
        if (m_encoderStream != nullptr && !::feof(m_encoderStream) && m_encoderPid.load() > 0 && m_frameCounter > 0)
        {
            retireEncoder();
            return;
        }
        if (m_retiringStream != nullptr)
        {
            // Its successor had not delivered yet: the successor is replaced,
            // the retiring encoder goes on.
            killProcess(m_encoderPid);
            if (m_encoderStream != nullptr)
                ::fclose(m_encoderStream);
            m_encoderStream = nullptr;
            return;
        }
    }
    shutdownEncoder();
}

void StreamVideoSourceH264::retireEncoder()
{
    endRetiring();
    Poco::Mutex::ScopedLock lock(m_encoderMutex);
    KIV_COMP_DEBUG(VS, id() + ": Encoder with pid '" + std::to_string(m_encoderPid.load()) +
                           "' delivers until its successor does");
    m_retiringPid = m_encoderPid.load();
    m_encoderPid = -1;
    m_retiringStream = m_encoderStream;
    m_encoderStream = nullptr;
    m_retiringSequence = m_frameCounter;
    m_retiringGeneration = m_encoderGeneration;
    m_retiringSince = getTickCount();
}

void StreamVideoSourceH264::endRetiring()
{
    if (m_retiringStream == nullptr && m_retiringPid.load() <= 0)
        return;
    KIV_COMP_DEBUG(VS, id() + ": Replaced encoder with pid '" + std::to_string(m_retiringPid.load()) + "'");
    killProcess(m_retiringPid);
    if (m_retiringStream != nullptr)
        ::fclose(m_retiringStream);
    m_retiringStream = nullptr;
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::retiringFrame()
{
    // A successor that writes nothing for this long is waited for alone.
    constexpr uint64_t LONGEST_OVERLAP_MS = 5000;
    pollfd successor{::fileno(m_encoderStream), POLLIN, 0};
    if (::poll(&successor, 1, 0) != 0 || getTickCount() - m_retiringSince > LONGEST_OVERLAP_MS)
    {
        endRetiring();
        return nullptr;
    }
    unsigned char prefix[4];
    int32_t length = 0;
    if (readFully(m_retiringStream, prefix, 4) == 4)
        std::memcpy(&length, prefix, 4);
    if (length <= 0 || static_cast<size_t>(length) > frameBufferCapacity())
    {
        endRetiring();
        return nullptr;
    }
    unsigned char* buffer = VideoFrame::allocImageBuffer(static_cast<unsigned long>(length));
    if (readFully(m_retiringStream, buffer, static_cast<size_t>(length)) < static_cast<size_t>(length))
    {
        VideoFrame::freeImageBuffer(buffer);
        endRetiring();
        return nullptr;
    }
    // Its pictures go on numbering its own stream; the successor's first is 1.
    return makeFrame(buffer, static_cast<size_t>(length), ++m_retiringSequence, m_retiringGeneration);
}

bool StreamVideoSourceH264::doTeardown()
{
    m_frameCounter = 0;
    shutdownEncoder();
    return true;
}

size_t StreamVideoSourceH264::readFully(unsigned char* target, size_t size)
{
    return readFully(m_encoderStream, target, size);
}

size_t StreamVideoSourceH264::readFully(FILE* stream, unsigned char* target, size_t size)
{
    size_t got = 0;
    while (got < size)
    {
        KIV_CHECKPOINT(this);
        const size_t count = ::fread(target + got, 1, size - got, stream);
        KIV_CHECKPOINT(this);
        if (count == 0)
            break;
        got += count;
    }
    return got;
}

size_t StreamVideoSourceH264::skipBytes(size_t size)
{
    unsigned char scratch[65536];
    size_t skipped = 0;
    while (skipped < size)
    {
        const size_t got = readFully(scratch, std::min(sizeof scratch, size - skipped));
        skipped += got;
        if (got == 0)
            break;
    }
    return skipped;
}

size_t StreamVideoSourceH264::frameBufferCapacity()
{
    return frameCapacity(getVQS().m_streamSpec);
}

void StreamVideoSourceH264::encoderStreamBroken(const char* what)
{
    // An encoder that ended on its own (or wrote what no encoder writes) is
    // started again while the source runs; one that delivered nothing since
    // its start is reported as a broken source instead, so that a program
    // that can't capture is not restarted for ever. Only a start with a
    // remembered device index gets one more try, after a fresh lookup: the
    // devices may have been renumbered since.
    if ((state() & THREAD_ACTIVE_MASK) == 0 || m_restartRequested)
        return;
    if (m_framesSinceSetup == 0)
    {
        if (!m_avIndexRemembered)
            return;
        CaptureDeviceLookup::forgetDeviceIndex(encoderPath(), m_displayIndex, m_avIndex);
        m_avIndexRemembered = false;
        if (m_locked)
            return;
        KivLogger::information(id() + ": Encoder delivered nothing with the remembered device index " +
                               std::to_string(m_avIndex) + ", looking it up again");
        doRestart();
        return;
    }
    if (m_locked)
        return;
    KivLogger::warning(id() + ": " + what + ", restarting encoder");
    doRestart();
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::noFrame(bool readAttempted)
{
    KIV_COMP_TRACE(VS, id() + ": Frame capture ended");
    if (readAttempted)
        VideoSourceFactory::readSystemScreenSize();
    const VideoQualitySpec spec = getVQS();
    if (spec.m_serverWidth == m_display->width() && spec.m_serverHeight == m_display->height())
    {
        KIV_COMP_DEBUG(VS, id() + ": " + "Failed to grab a frame");
        return Poco::AutoPtr<VideoFrame>(new VideoFrame(-1, -1, -1, VideoFrame::FS_ERROR, 0));
    }
    KIV_COMP_DEBUG(VS, id() + ": Screen resolution changed: " + std::to_string(spec.m_serverWidth) + "x" +
                           std::to_string(spec.m_serverHeight) + " -> " + std::to_string(m_display->width()) + "x" +
                           std::to_string(m_display->height()));
    return Poco::AutoPtr<VideoFrame>(
        new VideoFrame(m_display->width(), m_display->height(), -1, VideoFrame::FS_SIZE_CHANGED, 0));
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::dataFrame(unsigned char* buffer, size_t size)
{
    ++m_frameCounter;
    ++m_framesSinceSetup;
    if (m_framesSinceSetup == 1)
        KIV_COMP_DEBUG(VS, id() + ": First frame from the encoder with pid '" + std::to_string(m_encoderPid.load()) +
                               "', " + std::to_string(static_cast<int64_t>(getTickCount()) - m_startTick.load()) +
                               " ms after its start");
    return makeFrame(buffer, size, m_frameCounter, m_encoderGeneration);
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::makeFrame(unsigned char* buffer, size_t size, int32_t sequence,
                                                           uint32_t generation)
{
    const VideoQualitySpec spec = getVQS();
    Poco::AutoPtr<VideoFrame> frame(new VideoFrame(spec.m_serverWidth, spec.m_serverHeight, sequence));
    frame->setImageData(buffer, static_cast<unsigned int>(size));
    frame->m_encoderGeneration = generation;
    // Key pictures are where a joining or resyncing client can start.
    if (AccessUnitSplitter::holdsKeyPicture(buffer, size, m_isHEVCStream))
        frame->m_flags |= VideoFrame::FLAG_ID_FRAME | VideoFrame::FLAG_START;
    m_bValidFrameCaptured = true;
    return frame;
}

bool StreamVideoSourceH264::sizeMatchesDisplay()
{
    const VideoQualitySpec spec = getVQS();
    return spec.m_serverWidth == m_display->width() && spec.m_serverHeight == m_display->height();
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::encoderEnded()
{
    KivLogger::information(id() + ": Stream ended");
    encoderStreamBroken("Encoder ended");
    return noFrame(true);
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::notReadable()
{
    if (!sizeMatchesDisplay())
        return noFrame(false);
    if (m_encoderStream == nullptr)
    {
        KivLogger::error(id() + ": Uninitialized StreamVideoSourceH264");
        return noFrame(true);
    }
    return nullptr;
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::getNextVideoFrameOpt()
{
    if (Poco::AutoPtr<VideoFrame> marker = notReadable())
        return marker;
    if (m_retiringStream != nullptr)
    {
        if (Poco::AutoPtr<VideoFrame> frame = retiringFrame())
            return frame;
    }
    const size_t capacity = frameBufferCapacity();
    unsigned char prefix[4];
    if (readFully(prefix, 4) < 4)
        return encoderEnded();
    int32_t length = 0;
    std::memcpy(&length, prefix, 4);
    if (length == 0x01000000)
    {
        if (readFully(prefix, 4) < 4)
            return encoderEnded();
        std::memcpy(&length, prefix, 4);
    }
    if (length <= 0)
    {
        if (length == 0)
            KivLogger::information(id() + ": Stream ended");
        else
            KivLogger::error(id() + ": Invalid frame length " + std::to_string(length) + " from encoder");
        encoderStreamBroken("Encoder stream broken");
        return noFrame(true);
    }
    if (static_cast<size_t>(length) > capacity)
    {
        // Refused, but read past, so that the next call starts at the next
        // picture's length.
        KivLogger::error(id() + ": Frame of " + std::to_string(length) + " bytes from encoder exceeds " +
                         std::to_string(capacity) + ", dropped");
        if (skipBytes(static_cast<size_t>(length)) < static_cast<size_t>(length))
            return encoderEnded();
        return noFrame(true);
    }
    unsigned char* buffer = VideoFrame::allocImageBuffer(static_cast<unsigned long>(length));
    if (readFully(buffer, static_cast<size_t>(length)) < static_cast<size_t>(length))
    {
        VideoFrame::freeImageBuffer(buffer);
        return encoderEnded();
    }
    return dataFrame(buffer, static_cast<size_t>(length));
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::getNextVideoFrameTrad()
{
    if (Poco::AutoPtr<VideoFrame> marker = notReadable())
        return marker;
    endRetiring();
    const size_t capacity = frameBufferCapacity();
    if (::feof(m_encoderStream))
    {
        KIV_COMP_DEBUG(VS, id() + ": End of input reached");
        encoderStreamBroken("Encoder ended");
        return noFrame(true);
    }
    if (m_carry.size() > capacity)
    {
        KivLogger::critical("Stream framing pattern not found");
        return noFrame(true);
    }
    // The buffer grows to the capacity; the frame keeps only what it holds.
    std::vector<unsigned char> buffer(m_carry.begin(), m_carry.end());
    buffer.reserve(65536);
    m_firstRead = false;
    for (;;)
    {
        const size_t boundary = m_splitter.scan(buffer.data(), buffer.size());
        if (boundary > 0)
        {
            unsigned char* frameData = VideoFrame::allocImageBuffer(static_cast<unsigned long>(boundary));
            std::memcpy(frameData, buffer.data(), boundary);
            m_carry.assign(buffer.begin() + static_cast<std::ptrdiff_t>(boundary), buffer.end());
            m_splitter.rebase(boundary);
            return dataFrame(frameData, boundary);
        }
        if ((state() & THREAD_ACTIVE_MASK) == 0)
        {
            KivLogger::critical("Stream framing pattern not found");
            return noFrame(true);
        }
        if (buffer.size() >= capacity)
        {
            KivLogger::critical("Stream framing pattern not found");
            encoderStreamBroken("Encoder stream broken");
            m_carry.clear();
            m_splitter.reset(m_isHEVCStream);
            return noFrame(true);
        }
        KIV_CHECKPOINT(this);
        const int byte = ::getc_unlocked(m_encoderStream);
        if (byte == EOF)
        {
            if (::feof(m_encoderStream))
                KivLogger::critical("Stream framing pattern not found");
            else
                KivLogger::error("Can't read stream, framing pattern not found");
            // The encoder ended; the picture it was writing is incomplete.
            m_carry.clear();
            m_splitter.reset(m_isHEVCStream);
            encoderStreamBroken("Encoder ended");
            return noFrame(true);
        }
        buffer.push_back(static_cast<unsigned char>(byte));
    }
}

} // namespace kiv
