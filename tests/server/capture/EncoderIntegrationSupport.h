#pragma once
// Shared pieces of the capture tests that run a real encoder on Xvfb: a
// moving picture on the test display, a reader that keeps every binary frame
// of a client's video socket, and a fixture that configures the video source
// kind under test, "quartz" (screen capture and libx264 in process) or
// "stream" (ffmpeg through the staged stand-in).

#include "CaptureTestSupport.h"
#include "KivOSCmd.h"
#include "NativeVideoSource.h"
#include "QoSTestSupport.h"
#include "StreamVideoSourceH264.h"
#include "VideoSourceFactory.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capture_test {

/// True when the access unit holds a sequence parameter set and an IDR slice.
inline bool isKeyUnit(const std::string& bytes)
{
    bool sps = false;
    bool idr = false;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i)
    {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
        {
            const int type = static_cast<unsigned char>(bytes[i + 3]) & 0x1f;
            sps = sps || type == 7;
            idr = idr || type == 5;
        }
    }
    return sps && idr;
}

/// Draws a moving bar pattern on the default display until destroyed, so
/// that every captured frame differs.
class MovingPicture
{
public:
    MovingPicture(int width, int height)
    {
        m_thread = std::thread([this, width, height] {
            Display* display = XOpenDisplay(nullptr);
            if (display == nullptr)
                return;
            const Window root = DefaultRootWindow(display);
            GC gc = XCreateGC(display, root, 0, nullptr);
            for (unsigned long step = 0; !m_stop.load(); ++step)
            {
                for (int bar = 0; bar < 16; ++bar)
                {
                    XSetForeground(display, gc, ((step * 2654435761UL) ^ (bar * 40503UL)) & 0xFFFFFFUL);
                    XFillRectangle(display, root, gc, static_cast<int>((bar * 20 + step * 7) % width), 0, 20,
                                   static_cast<unsigned int>(height));
                }
                XSync(display, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            XFreeGC(display, gc);
            XCloseDisplay(display);
        });
    }
    ~MovingPicture()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// Keeps every binary frame a client's video socket receives, read on its
/// own thread until stopped.
class FrameRecorder
{
public:
    /// A frame that arrives in pieces must not meet the receive time-out
    /// half way (the next read would start inside it): a client whose
    /// frames trickle in is read with a longer one.
    explicit FrameRecorder(Poco::Net::WebSocket& socket,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(200))
        : m_socket(socket), m_timeout(timeout), m_thread([this] { run(); })
    {
    }
    ~FrameRecorder() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds deadline)
    {
        return tessel_test::waitUntil([&] { return this->count() >= count; }, deadline);
    }
    /// The index of the first key frame at or after from, or npos; looked
    /// for where the frames are kept, so that a wait need not copy them.
    std::size_t keyFrameFrom(std::size_t from)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = from; i < m_frames.size(); ++i)
            if (isKeyUnit(m_frames[i]))
                return i;
        return std::string::npos;
    }
    /// Waits until there is a key frame at or after from with count frames from it on.
    bool waitForKeyFrameRun(std::size_t from, std::size_t count, std::chrono::milliseconds deadline)
    {
        return tessel_test::waitUntil(
            [&] {
                const std::size_t key = keyFrameFrom(from);
                return key != std::string::npos && this->count() >= key + count;
            },
            deadline);
    }

private:
    void run()
    {
        m_socket.setReceiveTimeout(Poco::Timespan(static_cast<long>(m_timeout.count()) * 1000));
        Poco::Buffer<char> buffer(0);
        while (!m_stop)
        {
            int flags = 0;
            buffer.resize(0);
            try
            {
                m_socket.receiveFrame(buffer, flags);
            }
            catch (Poco::TimeoutException&)
            {
                continue;
            }
            catch (Poco::Exception&)
            {
                return;
            }
            const int op = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            if (op == Poco::Net::WebSocket::FRAME_OP_CLOSE)
                return;
            if (op == Poco::Net::WebSocket::FRAME_OP_BINARY)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.emplace_back(buffer.begin(), buffer.size());
            }
        }
    }

    Poco::Net::WebSocket& m_socket;
    std::chrono::milliseconds m_timeout;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_frames;
    std::thread m_thread;
};

/// Configures the video source kind of the parameter on a private Xvfb
/// display of width x height, and waits for the sources to be gone after the test.
class EncoderSourceTest : public ::testing::TestWithParam<std::string>
{
protected:
    static constexpr int WIDTH = 320;
    static constexpr int HEIGHT = 240;

    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        qosConfiguration();
        m_oldType = kiv::s_sConfigVideoSourceType.get();
        kiv::s_sConfigVideoSourceType.m_value.store(GetParam());
        if (GetParam() == "quartz")
        {
            if (!kiv::NativeVideoSource::configureInstance())
                TESSEL_SKIP("libx264 or the FFmpeg libraries are not loadable here");
        }
        else
        {
            if (::access("/usr/bin/ffmpeg", X_OK) != 0)
                TESSEL_SKIP("/usr/bin/ffmpeg is not installed");
            m_oldAppPath = kiv::gAppPath;
            kiv::gAppPath = TESSEL_TEST_STAGE_MACOS;
            kiv::StreamVideoSourceH264::configureInstance();
            ASSERT_TRUE(kiv::StreamVideoSourceH264::configureEncoderParameter());
        }
        kiv::VideoSource::configureInstance();
        m_display = std::make_unique<QoSDisplay>(0, WIDTH, HEIGHT);
    }

    /// Sets the session up and starts its stream: its source runs and it is connected.
    void startPlaying(SessionRig& rig, kiv::VideoCaptureSession* session)
    {
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CPCS_VS_Setup, 0));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return rig.proxy.messageCount(kiv::KvlCSCom::SVR_VS_PARAM) > 0; },
                                           std::chrono::seconds(30)));
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Play, 0));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return session->m_connectedToVS.load(); }, std::chrono::seconds(30)));
    }

    /// Released video sources are deleted by jobs of their own, which log:
    /// a test that captures the log waits for them before its capture ends.
    void awaitVideoSourceDeletes()
    {
        EXPECT_TRUE(tessel_test::waitUntil(
            [] {
                kiv::VideoSourceFactory::cleanVSDeleteVSJob();
                return kiv::VideoSourceFactory::pendingDeleteJobCount() == 0;
            },
            std::chrono::seconds(30)));
    }

    void TearDown() override
    {
        awaitVideoSourceDeletes();
        m_display.reset();
        kiv::s_sConfigVideoSourceType.m_value.store(m_oldType);
        if (GetParam() != "quartz")
            kiv::gAppPath = m_oldAppPath;
    }

    tessel_test::XvfbDisplay m_xvfb;
    std::unique_ptr<QoSDisplay> m_display;
    std::string m_oldType;
    std::string m_oldAppPath;
};

} // namespace capture_test
