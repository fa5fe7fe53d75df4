// Shared pieces of the capture-session tests.

#include "CaptureTestSupport.h"

#include <Poco/Buffer.h>
#include <Poco/Timespan.h>

namespace capture_test {

std::vector<std::string> SessionClient::readFrames(std::size_t count, std::chrono::milliseconds deadline)
{
    std::vector<std::string> frames;
    // One end time covers the whole call, so each frame that arrives shortens the wait for the
    // next.
    const auto end = std::chrono::steady_clock::now() + deadline;
    Poco::Buffer<char> buffer(0);
    while (frames.size() < count && std::chrono::steady_clock::now() < end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        // The time left can reach zero or less between the loop's check and this line. A zero
        // receive time-out means waiting without limit on a POSIX socket, hence the floor of 1000
        // microseconds.
        socket->setReceiveTimeout(Poco::Timespan(std::max<long long>(left.count(), 1000)));
        int flags = 0;
        // receiveFrame appends to the buffer, so without this a frame would begin with the bytes
        // of the one before.
        buffer.resize(0);
        int n = 0;
        try
        {
            n = socket->receiveFrame(buffer, flags);
        }
        catch (Poco::TimeoutException&)
        {
            break;
        }
        catch (Poco::Exception&)
        {
            break;
        }
        // Zero bytes alone do not end the loop, since an empty binary frame is a valid result and
        // is kept below.
        if (n <= 0 && (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
            break;
        if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_BINARY &&
            (flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0)
            frames.emplace_back(buffer.begin(), buffer.size());
    }
    return frames;
}

// Takes the frame off the socket if one arrives. A close or a socket error before the wait is over
// also gives true.
bool SessionClient::noMoreFrames(std::chrono::milliseconds wait)
{
    return readFrames(1, wait).empty();
}

SessionRig::SessionRig(const std::string& clientName) : proxy(clientName) {}

SessionRig::~SessionRig()
{
    // The sessions go first, in the body, while the proxy, the server and the client sockets still
    // exist; members are destroyed only afterwards.
    for (auto& client : clients)
    {
        delete client->session;
        client->session = nullptr;
    }
}

void SessionRig::attach(SessionClient& client, int socketBufferBytes)
{
    tessel_test::WebSocketPair pair = tessel_test::connectPair(server);
    if (socketBufferBytes > 0)
    {
        pair.client->setReceiveBufferSize(socketBufferBytes);
        pair.server->setSendBufferSize(socketBufferBytes);
    }
    client.socket = std::move(pair.client);
    client.serverSocket = new kiv::KivWebSocket(pair.server.release(), true, false, proxy.id());
    // client.session must be set by now. A refused socket is deleted here; after an accepted one
    // the rig keeps just the pointer and does not delete it.
    if (!client.session->addVideoSocket(client.serverSocket))
    {
        delete client.serverSocket;
        client.serverSocket = nullptr;
    }
}

SessionClient& SessionRig::addSession(int display, bool attachSocket, int socketBufferBytes,
                                      kiv::KivVideoStreamSpec spec)
{
    auto client = std::make_unique<SessionClient>();
    client->session = new kiv::VideoCaptureSession(&proxy, display, spec);
    client->session->startThread(-1);
    if (attachSocket)
        attach(*client, socketBufferBytes);
    clients.push_back(std::move(client));
    // The reference survives later addSession calls, because the vector holds pointers and the
    // clients themselves do not move.
    return *clients.back();
}

} // namespace capture_test

namespace capture_test {

Poco::AutoPtr<kiv::VideoFrame> makeFrame(const std::string& bytes, bool start)
{
    Poco::AutoPtr<kiv::VideoFrame> frame(new kiv::VideoFrame(16, 16));
    frame->allocAndCopyImageData(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                 static_cast<unsigned int>(bytes.size()));
    frame->m_flags = start ? (kiv::VideoFrame::FLAG_START | kiv::VideoFrame::FLAG_ID_FRAME) : 0;
    return frame;
}

} // namespace capture_test
