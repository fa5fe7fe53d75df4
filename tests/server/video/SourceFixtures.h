#pragma once
// Fixtures of the integration suites that run real video sources: a private
// X server, one display of a given size in the current configuration, and the
// sources' settings; the tear-down waits until every released source is
// deleted before its display goes.

#include "KivServerGlobals.h"
#include "NativeVideoSource.h"
#include "StreamVideoSourceH264.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "VideoSourceInterface.h"

#include "RecordingVideoSourceClient.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <Poco/Process.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tessel_test {

/// Every source released so far is deleted on its job thread.
inline bool videoSourcesDeleted()
{
    return waitUntil(
        [] {
            kiv::VideoSourceFactory::cleanVSDeleteVSJob();
            return kiv::VideoSourceFactory::pendingDeleteJobCount() == 0;
        },
        std::chrono::seconds(30));
}

/// The handed frames as one H.264 stream, decoded by ffmpeg to RGB24
/// pictures one after another; empty when ffmpeg fails.
inline std::vector<unsigned char> decodeToRgb(const std::vector<RecordingVideoSourceClient::Handed>& frames)
{
    TempDir dir;
    {
        std::ofstream out(dir.file("in.h264"), std::ios::binary);
        for (const auto& handed : frames)
            out.write(reinterpret_cast<const char*>(handed.frame->m_imageData),
                      static_cast<std::streamsize>(handed.frame->m_imageDataSize));
    }
    Poco::Process::Args args{
        "-v",    "error", "-nostdin",         "-f", "h264", "-i", dir.file("in.h264"), "-f", "rawvideo", "-pix_fmt",
        "rgb24", "-y",    dir.file("out.raw")};
    if (Poco::Process::launch("/usr/bin/ffmpeg", args).wait() != 0)
        return {};
    std::ifstream in(dir.file("out.raw"), std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// A new source for spec on display, serving client and started; null (and a
/// failure) when none can be had.
inline Poco::AutoPtr<kiv::VideoSourceInterface>
startVideoSource(const kiv::VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display, RecordingVideoSourceClient& client)
{
    int error = 0;
    Poco::AutoPtr<kiv::VideoSourceInterface> handle =
        kiv::VideoSourceFactory::acquireVideoSource(spec, false, display, error);
    EXPECT_FALSE(handle.isNull()) << "error " << error;
    if (handle.isNull())
        return handle;
    handle->videoSource()->addCaptureSession(&client);
    EXPECT_TRUE(handle->doStart());
    return handle;
}

/// Detaches client and releases the source; the handle is null after.
inline void stopVideoSource(RecordingVideoSourceClient& client, Poco::AutoPtr<kiv::VideoSourceInterface>& handle)
{
    if (handle.isNull())
        return;
    handle->videoSource()->removeCaptureSession(&client);
    kiv::VideoSourceFactory::releaseVS(client.id(), handle, false);
}

/// Screen-capture ("quartz") sources on display 0 of width x height.
class NativeSourceFixture : public ::testing::Test
{
protected:
    NativeSourceFixture(int width, int height) : m_width(width), m_height(height) {}

    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        videoConfiguration();
        setVideoSetting(kiv::s_sConfigVideoSourceType, std::string("quartz"));
        if (!kiv::NativeVideoSource::configureInstance())
            TESSEL_SKIP("libx264 164 or the FFmpeg libraries are not loadable here");
        kiv::VideoSource::configureInstance();
        m_display.reset(new TestDisplay(0, m_width, m_height));
    }

    void TearDown() override
    {
        EXPECT_TRUE(videoSourcesDeleted());
        EXPECT_EQ(0, kiv::VideoSourceFactory::activeVideoSourceCount());
        m_display.reset();
        setVideoSetting(kiv::s_sConfigVideoSourceType, std::string("auto"));
    }

    int m_width;
    int m_height;
    XvfbDisplay m_xvfb;
    std::unique_ptr<TestDisplay> m_display;
};

/// Stream sources over the staged "ffmpeg" stand-in on display 0 of width x height.
class StreamSourceFixture : public ::testing::Test
{
protected:
    StreamSourceFixture(int width, int height) : m_width(width), m_height(height) {}

    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        if (::access("/usr/bin/ffmpeg", X_OK) != 0)
            TESSEL_SKIP("/usr/bin/ffmpeg is not installed");
        videoConfiguration();
        useStagedTools();
        m_display.reset(new TestDisplay(0, m_width, m_height));
        kiv::StreamVideoSourceH264::configureInstance();
        kiv::VideoSource::configureInstance();
        ASSERT_TRUE(kiv::StreamVideoSourceH264::configureEncoderParameter());
    }

    void TearDown() override
    {
        EXPECT_TRUE(videoSourcesDeleted());
        EXPECT_EQ(0, kiv::VideoSourceFactory::activeVideoSourceCount());
        EXPECT_TRUE(waitUntil([] { return encoderChildren().empty(); }, std::chrono::seconds(10)));
        m_display.reset();
    }

    int m_width;
    int m_height;
    XvfbDisplay m_xvfb;
    std::unique_ptr<TestDisplay> m_display;
};

} // namespace tessel_test
