#pragma once
// The wrapper around every WebSocket the web server accepts: an id for log
// lines, the peer's address, one-time shutdown and close, frame send and
// receive with simple result codes, and the receive time-out helper.

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Poco {
namespace Net {
class WebSocket;
}
} // namespace Poco

namespace kiv {

/// How the bytes at the start of a buffer read as the header of a frame that
/// a client sent. Clients must mask every frame; control frames are final
/// and carry at most 125 bytes; no extension is agreed, so the reserved bits
/// and opcodes are errors.
enum class ClientFrameCheck
{
    Incomplete,    ///< more bytes are needed for the header
    Complete,      ///< a valid header (its payload may still be arriving)
    ProtocolError, ///< unmasked, reserved bits or opcode, a bad control frame
    TooLarge,      ///< a payload over the limit
};

struct ClientFrameHeader
{
    int flags = 0;                ///< first byte: FIN, reserved bits, opcode
    std::size_t headerLength = 0; ///< bytes before the payload
    std::uint64_t payloadLength = 0;
    unsigned char mask[4] = {};
    std::string problem; ///< why it is refused, for the log
};

ClientFrameCheck checkClientFrame(const char* bytes, std::size_t size, std::uint64_t maxPayload,
                                  ClientFrameHeader& header);
/// Undoes the client's mask on a payload.
void unmaskPayload(char* payload, std::size_t length, const unsigned char mask[4]);

/// Owns one accepted WebSocket and names it "wSocket_<n>" for log lines.
/// One thread receives while others may send: every write (frames, the pong
/// of a received ping, the close frame, the close) runs under one write lock,
/// so a TLS connection is never written by two threads at once. The state
/// flags only ever go from false to true and may be read from any thread.
class KivWebSocket
{
public:
    /// Takes the socket over; it is deleted with the wrapper.
    KivWebSocket(Poco::Net::WebSocket* socket, bool videoSocket, bool audioSocket, const std::string& clientID);
    KivWebSocket(const KivWebSocket&) = delete;
    KivWebSocket& operator=(const KivWebSocket&) = delete;

    virtual std::string id();
    /// Closes once; unless skipShutdown, a socket not yet shut down sends its
    /// close frame first.
    virtual void close(bool skipShutdown);
    virtual void setSendTimeout(int ms);
    virtual void setReceiveTimeout(int ms);
    /// Payload length of a text, binary or continuation frame; 0 after a
    /// ping (answered) or pong; -2 when the peer closed or sent an empty
    /// frame (either frame is answered with the close frame 1000); -1 once
    /// shut down or closed. The receive time-out is raised as
    /// a heap-allocated Poco::TimeoutException*: call receiveFrameOrTimeout.
    virtual int receiveFrame(void* buffer, int length);
    /// One final text frame; -1 without sending once shut down or closed.
    virtual int sendFrame(const void* data, int length);
    /// One final binary frame; -1 without sending once shut down or closed.
    virtual int sendBinaryFrame(const void* data, unsigned long length);
    virtual std::string getSocketID();
    virtual std::string getClientID();
    /// Sends the close frame (status 1000) once.
    virtual void shutdown();
    /// Subclasses (test doubles) are deleted through KivWebSocket*, as every
    /// owner does with the real one.
    virtual ~KivWebSocket();

    /// True for a peer on this machine: "127.0.0.1" or "::1".
    bool isLocalHost();
    void setSessionToken(const std::string& token);
    /// Reads frames straight from connection, the stream under the WebSocket
    /// (which must hold no bytes read ahead), checking each as a client's
    /// frame: a protocol error is answered with close code 1002.
    void readFramesFrom(const Poco::Net::StreamSocket& connection);

    /// The host as printed by POCO, without the "::ffff:" of a mapped IPv4 address.
    static std::string getHostString(const Poco::Net::SocketAddress& address);
    /// getHostString + ":" + port.
    static std::string getAddressString(const Poco::Net::SocketAddress& address);
    static uint16_t getPortNumber(const Poco::Net::SocketAddress& address);

    std::string m_sessionToken;
    std::string m_socketID;
    std::string m_address;
    std::string m_host;
    int32_t m_port;
    Poco::Net::WebSocket* m_socket;
    bool m_videoSocket;
    bool m_audioSocket;
    std::string m_clientID;
    std::atomic<bool> m_receiveTimedOut;
    std::atomic<bool> m_shutDown;
    std::atomic<bool> m_closed;
    /// The connection ended without the peer's closing frame (a crashed or
    /// cut-off peer rather than one that said goodbye).
    std::atomic<bool> m_endedWithoutClose{false};
    /// Serialises every write to the connection; recursive because close
    /// sends the close frame through shutdown.
    std::recursive_mutex m_writeMutex;
    /// Set by readFramesFrom; otherwise the library reads frames unchecked.
    Poco::Net::StreamSocket m_connection;
    bool m_checkedFrames = false;

    /// Number of the next socket id; sockets are made on several handler threads.
    static std::atomic<int32_t> s_socketIdCount;

private:
    int receiveCheckedFrame(void* buffer, int length, int& flags);
    void receiveExactly(char* buffer, std::size_t length);
    /// Sends the close frame (1000) after the peer's closing frame; no log line.
    void answerPeersEnd();
    /// Closes with code after a frame no client may send; returns -2.
    int refuseFrame(Poco::UInt16 code, const std::string& problem);
};

/// Calls socket.receiveFrame and turns its receive time-out (a heap-allocated
/// Poco::TimeoutException*, freed here) into -1 with timedOut set. Any other
/// result is receiveFrame's, with timedOut false; other exceptions pass.
int receiveFrameOrTimeout(KivWebSocket& socket, void* buffer, int length, bool& timedOut);

} // namespace kiv
