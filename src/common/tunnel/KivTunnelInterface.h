#pragma once
// The part both tunnel ends share: frames on the tunnel WebSocket (a 32-bit
// command, 0 data, 1 open, 2 close, and a 32-bit connection id, both
// little-endian, then the data), the table of local connections and the relay
// thread that moves bytes between them.

#include "KivMutex.h"
#include "KivThread.h"

#include <Poco/Net/DatagramSocket.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace kiv {

class KivWebSocket;
struct KivTunnelConnection;

/// One tunnel end's relay: a thread named after the tunnel that serves the
/// WebSocket and every local connection with one select loop. Only the relay
/// thread touches the connection table and writes to the WebSocket while it
/// runs; other threads hand work over through the two pending lists under
/// m_mutex and wake the relay at once. The owner constructs and deletes it.
class KivTunnelInterface : public KivThread
{
public:
    enum Command : uint32_t
    {
        TUNNEL_DATA = 0,
        TUNNEL_OPEN = 1,
        TUNNEL_CLOSE = 2,
    };
    static constexpr int HEADER_SIZE = 8;
    /// Largest payload of a frame to the peer.
    static constexpr int MAX_PAYLOAD = 1048576;
    /// Largest frame accepted from the peer, header included.
    static constexpr int MAX_RECEIVE = 1048576;
    /// Longest a relay write may wait for its reader, to the peer or to a
    /// local connection: a side that stops reading loses its connection (or,
    /// for the peer, the tunnel) instead of holding the relay, and with it
    /// everyone who stops or deletes the tunnel.
    static constexpr int WRITE_DEADLINE_MS = 5000;

    /// Takes the WebSocket over; does not start the thread.
    KivTunnelInterface(std::string clientId, std::string name, int type, int port, KivWebSocket* webSocket);
    ~KivTunnelInterface() override;

    /// Hands a connection to the relay, which announces it to the peer; when
    /// the relay no longer runs the connection is deleted at once.
    void addConnection(KivTunnelConnection* connection);
    /// Schedules the removal of a connection at the start of the next pass.
    void removeConnection(unsigned int id);
    /// Sends an 8-byte control frame; a short send stops the relay.
    void sendPeerUpdate(int command, int connectionId);
    /// Asks the tunnel to end and returns at once: a relay write that waits
    /// for a local reader gives up now. Any thread, under any lock; deleting
    /// the tunnel (which joins) is left to a thread that holds none.
    virtual void requestStop();
    void work() override;
    std::string id() override;

    int type() const { return m_type; }
    int port() const { return m_port; }
    const std::string& clientId() const { return m_clientId; }

    /// Writes a frame header in wire order.
    static void putHeader(char* at, uint32_t command, uint32_t connectionId);
    static uint32_t getWord(const char* at);

protected:
    /// Requests the stop and wakes the relay; joins when it was started.
    void stopRelay();

    int m_port;
    KivWebSocket* m_webSocket;
    std::list<KivTunnelConnection*> m_connections;
    std::list<KivTunnelConnection*> m_pendingConnections;
    std::list<unsigned int> m_pendingRemovals;
    KivMutex m_mutex;
    std::string m_clientId;
    int m_type;

private:
    void wake();
    /// Empties the wake-up socket (the relay is awake by then).
    void drainWakeSocket();
    void drainPending();
    void pass(char* buffer);
    /// False when the relay must end.
    bool readPeer(char* buffer);
    void handlePeerFrame(char* buffer, int length);
    void openLocal(uint32_t connectionId);
    void readLocal(KivTunnelConnection* connection, char* buffer);
    /// Writes all of data to a local connection within WRITE_DEADLINE_MS;
    /// false when it failed or the deadline passed.
    bool writeLocal(KivTunnelConnection* connection, const char* data, int length);
    /// Sends close for the connection and schedules its removal.
    void closeLocal(uint32_t connectionId);
    KivTunnelConnection* findConnection(uint32_t connectionId);

    /// Loopback datagram socket the relay waits on beside its sockets: a
    /// byte sent to it ends the relay's wait at once.
    Poco::Net::DatagramSocket m_wakeSocket;
    std::string m_peerHost;
};

} // namespace kiv
