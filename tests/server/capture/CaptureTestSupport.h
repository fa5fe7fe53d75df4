#pragma once
// Shared pieces of the capture-session tests: encoded frames made to
// measure, video sessions of a recording proxy with real loopback video
// sockets, and a client end that reads binary frames.

#include "KivWebSocket.h"
#include "RecordingSessionProxy.h"
#include "TestSupport.h"
#include "VideoCaptureSession.h"
#include "VideoCaptureSessionSender.h"
#include "VideoFrame.h"
#include "VideoSourceStats.h"
#include "WebSocketPair.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace capture_test {

/// An Annex B access unit of about size bytes: an SPS, PPS and IDR slice for
/// a start frame, one non-IDR slice otherwise; the tag makes each unique.
inline std::string annexB(int tag, bool start, int size)
{
    std::string bytes;
    auto nal = [&](unsigned char type) {
        bytes += std::string("\x00\x00\x00\x01", 4);
        bytes += static_cast<char>(type);
    };
    if (start)
    {
        nal(0x67);
        bytes += "\x42\x00\x1f";
        nal(0x68);
        bytes += "\xce\x3c\x80";
        nal(0x65);
    }
    else
    {
        nal(0x41);
    }
    bytes += std::to_string(tag) + ":";
    while (static_cast<int>(bytes.size()) < size)
        bytes += static_cast<char>('a' + (bytes.size() % 26));
    return bytes;
}

Poco::AutoPtr<kiv::VideoFrame> makeFrame(const std::string& bytes, bool start);

/// The client end of one video socket.
struct SessionClient
{
    std::unique_ptr<Poco::Net::WebSocket> socket;
    kiv::VideoCaptureSession* session = nullptr;
    kiv::KivWebSocket* serverSocket = nullptr;

    /// Reads count binary frames (fewer when the deadline passes first).
    std::vector<std::string> readFrames(std::size_t count, std::chrono::milliseconds deadline);
    /// True when no frame arrives within the wait.
    bool noMoreFrames(std::chrono::milliseconds wait);
};

/// Video sessions of one recording proxy, each with a real video socket.
struct SessionRig
{
    explicit SessionRig(const std::string& clientName = "Client_7");
    ~SessionRig();

    /// A started session for the display, holding its video socket.
    SessionClient& addSession(int display, bool attachSocket = true, int socketBufferBytes = 0,
                              kiv::KivVideoStreamSpec spec = kiv::KivVideoStreamSpec(3, 0, 8));
    /// A connected video socket pair for a session; the server end wrapped.
    /// A positive socketBufferBytes shrinks both ends' kernel buffers, so a
    /// client that stops reading stalls the server's writes after a few frames.
    void attach(SessionClient& client, int socketBufferBytes = 0);

    RecordingSessionProxy proxy;
    tessel_test::WebSocketServer server;
    kiv::VideoSourceStats stats;
    std::vector<std::unique_ptr<SessionClient>> clients;
};

} // namespace capture_test
