// A client that joins a running video source, or comes back to it, must be
// able to decode its first frame: on a real X server with a moving picture,
// for the screen-capture source (libx264) and the stream source (ffmpeg),
// what a joining or resuming client receives over its real video socket is
// decoded with libavcodec and must decode without a single error.

#include "SpsVuiReader.h"
#include "StreamDecodeSupport.h"

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

class JoinKeyFrameIntegration : public EncoderSourceTest
{
protected:
    /// A client with a session for display 0 that sets its video up and plays.
    SessionClient& play(SessionRig& rig)
    {
        SessionClient& client = rig.addSession(0);
        const int announced = rig.proxy.messageCount(kiv::KvlCSCom::SVR_VS_PARAM);
        client.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CPCS_VS_Setup, 0));
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] { return rig.proxy.messageCount(kiv::KvlCSCom::SVR_VS_PARAM) > announced; }, 30s));
        client.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Play, 0));
        EXPECT_TRUE(tessel_test::waitUntil([&] { return client.session->m_connectedToVS.load(); }, 30s));
        return client;
    }
};

} // namespace

TEST_P(JoinKeyFrameIntegration, AJoiningOrResumingClientStartsAtAKeyFrameWithoutDisturbingTheOthers)
{
    MovingPicture picture(WIDTH, HEIGHT);
    SessionRig firstRig("Client_1");
    SessionClient& first = play(firstRig);
    FrameRecorder firstFrames(*first.socket);
    // Well past the encoder's first key frame.
    ASSERT_TRUE(firstFrames.waitForCount(40, 60s)) << firstFrames.count() << " frames";

    // The control: the stream as it runs, cut in the middle, is what the
    // decoder must complain about; the check below can fail.
    {
        auto running = firstFrames.frames();
        std::size_t cut = 1;
        while (cut < running.size() && isKeyUnit(running[cut]))
            ++cut;
        running.erase(running.begin(), running.begin() + static_cast<long>(cut));
        const Decoded decoded = decode(running);
        EXPECT_FALSE(decoded.errors.empty() && decoded.rejected == 0 && decoded.damaged == 0)
            << "a stream cut at a dependent frame decoded without complaint";
    }

    // What the first client's stream must not see from here on: its queue
    // emptied, or a frame it can't decode.
    kiv::VideoSource* source = first.session->vsPtr();
    ASSERT_NE(nullptr, source);
    const int setups = source->setupCount();
    const int firstFlushes = first.session->m_sender->flushCount();

    // A second client joins the running source.
    SessionRig secondRig("Client_2");
    const std::size_t firstBeforeJoin = firstFrames.count();
    SessionClient& second = play(secondRig);
    EXPECT_EQ(second.session->vsPtr(), first.session->vsPtr()) << "the joiner shares the running source";
    FrameRecorder secondFrames(*second.socket);
    ASSERT_TRUE(secondFrames.waitForCount(20, 60s)) << secondFrames.count() << " frames";
    auto joined = secondFrames.frames();
    joined.resize(20);
    EXPECT_TRUE(decodesCleanly(joined)) << "the joiner's first 20 frames";
    // A fresh key frame is made for it (the outside encoder's by a new
    // encoder, started while the old one still delivers), and the first
    // client gets it too.
    const auto firstSeen = firstFrames.frames();
    const auto at = std::find(firstSeen.begin(), firstSeen.end(), joined.front());
    ASSERT_NE(at, firstSeen.end()) << "the joiner's key frame did not reach the first client";
    EXPECT_GE(static_cast<std::size_t>(at - firstSeen.begin()), firstBeforeJoin);

    // It stops and plays again (it left the source meanwhile): the first
    // frames after that decode on their own.
    second.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Stop, 0));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return !second.session->m_connectedToVS.load(); }, 10s));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return second.session->m_sender->queueLength() == 0; }, 10s));
    std::size_t resumedAt = secondFrames.count();
    ASSERT_TRUE(firstFrames.waitForCount(firstFrames.count() + 20, 30s));
    resumedAt = secondFrames.count(); // one frame may have been on its way
    second.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Play, 0));
    ASSERT_TRUE(secondFrames.waitForCount(resumedAt + 15, 60s));
    auto resumed = secondFrames.frames();
    resumed.erase(resumed.begin(), resumed.begin() + static_cast<long>(resumedAt));
    resumed.resize(15);
    EXPECT_TRUE(decodesCleanly(resumed)) << "after stop and play";

    // Its video is paused by its proxy (it stays bound and keeps only
    // references), then resumed.
    secondRig.proxy.m_paused = true;
    ASSERT_TRUE(firstFrames.waitForCount(firstFrames.count() + 5, 30s));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return second.session->m_sender->queueLength() == 0; }, 10s));
    ASSERT_TRUE(firstFrames.waitForCount(firstFrames.count() + 20, 30s));
    resumedAt = secondFrames.count();
    secondRig.proxy.m_paused = false;
    ASSERT_TRUE(secondFrames.waitForCount(resumedAt + 15, 60s));
    auto unpaused = secondFrames.frames();
    unpaused.erase(unpaused.begin(), unpaused.begin() + static_cast<long>(resumedAt));
    unpaused.resize(15);
    EXPECT_TRUE(decodesCleanly(unpaused)) << "after the proxy's video pause";

    // Neither the join, nor the stop and play, nor the pause emptied the
    // first client's queue; the screen-capture encoder was not restarted,
    // the outside one was, for each key frame.
    if (GetParam() == "quartz")
        EXPECT_EQ(setups, source->setupCount()) << "encoder starts";
    else
        EXPECT_LE(setups + 3, source->setupCount()) << "encoder starts";
    EXPECT_EQ(firstFlushes, first.session->m_sender->flushCount()) << "flushes of the first client's queue";

    // The first client's stream stayed decodable all along.
    firstFrames.stop();
    secondFrames.stop();
    EXPECT_TRUE(decodesCleanly(firstFrames.frames())) << "the first client's whole stream";

    EXPECT_TRUE(second.session->shutdownVideoCaptureSession());
    EXPECT_TRUE(first.session->shutdownVideoCaptureSession());
}

TEST_P(JoinKeyFrameIntegration, TheStreamTellsDecodersNotToHoldPictures)
{
    // A decoder that may hold a picture until the next one arrives adds a
    // frame's gap to every picture; the SPS rules that out: no reordering,
    // a one-picture buffer.
    MovingPicture picture(WIDTH, HEIGHT);
    SessionRig rig("Client_1");
    SessionClient& client = play(rig);
    FrameRecorder frames(*client.socket);
    ASSERT_TRUE(frames.waitForCount(5, 60s)) << frames.count() << " frames";
    frames.stop();
    int keyUnits = 0;
    for (const std::string& unit : frames.frames())
    {
        if (!isKeyUnit(unit))
            continue;
        ++keyUnits;
        const SpsVui vui = readSpsVui(unit);
        ASSERT_TRUE(vui.found) << vui.error;
        EXPECT_TRUE(vui.vuiPresent);
        EXPECT_TRUE(vui.bitstreamRestriction);
        EXPECT_EQ(0, vui.maxNumReorderFrames);
        EXPECT_EQ(1, vui.maxDecFrameBuffering);
    }
    EXPECT_GE(keyUnits, 1);
    EXPECT_TRUE(client.session->shutdownVideoCaptureSession());
}

TEST(SpsVuiReader, ReadsTheReorderingOfAStreamWithBFrames)
{
    // The control: ffmpeg's libx264 with B-frames and three references
    // announces reordering and a larger buffer, so the reader sees the fields.
    if (::access("/usr/bin/ffmpeg", X_OK) != 0)
        TESSEL_SKIP("/usr/bin/ffmpeg is not installed");
    tessel_test::TempDir dir;
    const std::string out = dir.file("b.h264");
    const std::string command =
        "/usr/bin/ffmpeg -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 5 "
        "-c:v libx264 -bf 2 -refs 3 -f h264 -y " +
        out;
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    std::ifstream file(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const SpsVui vui = readSpsVui(bytes);
    ASSERT_TRUE(vui.found) << vui.error;
    EXPECT_TRUE(vui.bitstreamRestriction);
    EXPECT_GE(vui.maxNumReorderFrames, 1);
    EXPECT_GE(vui.maxDecFrameBuffering, 3);
    EXPECT_GE(vui.numRefFrames, 3);
}

TEST_P(JoinKeyFrameIntegration, AVideoSocketBeforeTheClientInformationStillJoinsTheRunningSource)
{
    MovingPicture picture(WIDTH, HEIGHT);
    SessionRig firstRig("Client_1");
    firstRig.proxy.m_decodeCaps = {kiv::KivVideoStreamSpec(3, 0, 8)};
    SessionClient& first = play(firstRig);
    FrameRecorder firstFrames(*first.socket);
    ASSERT_TRUE(firstFrames.waitForCount(10, 60s)) << firstFrames.count() << " frames";

    // The second client's video socket comes first: its session is made on
    // the default encoding, with no decode capabilities yet. Its client
    // information (the same capabilities as the first's) comes before its
    // set-up, as the control socket lets it.
    SessionRig secondRig("Client_2");
    SessionClient& second = secondRig.addSession(0, true, 0, kiv::KivVideoStreamSpec(0, 0, 8));
    secondRig.proxy.m_decodeCaps = {kiv::KivVideoStreamSpec(3, 0, 8)};
    second.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CPCS_VS_Setup, 0));
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] { return secondRig.proxy.messageCount(kiv::KvlCSCom::SVR_VS_PARAM) > 0; }, 30s))
        << "the set-up was not answered";
    second.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Play, 0));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return second.session->m_connectedToVS.load(); }, 30s));
    EXPECT_EQ(second.session->vsPtr(), first.session->vsPtr()) << "the second client shares the running source";
    FrameRecorder secondFrames(*second.socket);
    EXPECT_TRUE(secondFrames.waitForCount(10, 60s)) << secondFrames.count() << " frames";
}

INSTANTIATE_TEST_SUITE_P(JoinKeyFrame, JoinKeyFrameIntegration, ::testing::Values("quartz", "stream"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
