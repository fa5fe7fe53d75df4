/*
 * Accepts local connections for a client tunnel end and passes them to the tunnel's relay. The
 * constructor binds and listens; work() then waits on the socket in its own thread, wraps each
 * accepted connection with a fresh id and gives it to addConnection(), which takes ownership. The
 * destructor joins the thread before it frees the socket, because work() uses it without a lock.
 */
#include "KivTunnelClientListener.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivTunnelClientInterface.h"
#include "KivTunnelConnection.h"
#include "KivTunnelLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <cerrno>
#include <cstring>

#define KIV_CP_FILE 121

namespace kiv {

std::atomic<int32_t> KivTunnelClientListener::s_tunnelIDCount{0};

namespace {

// Falls back to errno when the exception has no text, so it has to run before another call changes
// errno.
std::string reasonOf(const Poco::Exception& e)
{
    const std::string text = e.displayText();
    return text.empty() ? std::string(std::strerror(errno)) : text;
}

} // namespace

// A failure is logged, not thrown: the object then exists without a socket, and the owner has to
// ask listening() before it starts the thread.
KivTunnelClientListener::KivTunnelClientListener(std::string clientId, std::string name,
                                                 KivTunnelClientInterface* tunnel, int port)
    : KivThread(false), m_port(port), m_name(name), m_clientId(std::move(clientId)), m_tunnel(tunnel)
{
    m_id = std::move(name);
    try
    {
        m_serverSocket = new Poco::Net::ServerSocket();
    }
    catch (const Poco::Exception& e)
    {
        vhLog(Poco::Message::PRIO_ERROR, m_name + ": Create of socket failed '" + reasonOf(e) + "'");
        m_serverSocket = nullptr;
        return;
    }
    try
    {
        // Address reuse lets a restarted server take its port back at once;
        // port reuse stays off, so nobody else can listen on it beside us.
        m_serverSocket->bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(m_port)), true, false);
        // The backlog of 12 holds connections that arrive while work() is busy with an earlier
        // one.
        m_serverSocket->listen(12);
    }
    catch (const Poco::Exception& e)
    {
        try
        {
            m_serverSocket->close();
        }
        catch (...)
        {
        }
        delete m_serverSocket;
        m_serverSocket = nullptr;
        vhLog(Poco::Message::PRIO_ERROR, m_name + ": Bind of socket failed '" + reasonOf(e) + "'");
        return;
    }
    m_listening = true;
    KIV_COMP_DEBUG(KIV_COMP_VH, m_name + ": Listen socket created at port " + std::to_string(m_port));
}

KivTunnelClientListener::~KivTunnelClientListener()
{
    vhLog(Poco::Message::PRIO_DEBUG, "Shutting down tunnel listener at port " + std::to_string(m_port));
    prepareStopThread();
    // After a failed bind the owner starts no thread, so there is none to join. A running one sees
    // the stop after at most one select wait.
    if (started())
        joinThread(-1, false);
    m_listening = false;
    // Null when the bind failed or when work() gave the socket up itself.
    if (m_serverSocket != nullptr)
    {
        try
        {
            m_serverSocket->close();
        }
        catch (...)
        {
        }
        delete m_serverSocket;
        m_serverSocket = nullptr;
    }
}

void KivTunnelClientListener::work()
{
    if (m_serverSocket == nullptr)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, m_name + ": Setup error, exiting ...");
        requestStopIfActive();
        return;
    }
    while (state() == THREAD_RUNNING)
    {
        KIV_CHECKPOINT(this);
        Poco::Net::Socket::SocketList readList{*m_serverSocket};
        Poco::Net::Socket::SocketList writeList;
        Poco::Net::Socket::SocketList exceptList{*m_serverSocket};
        try
        {
            // The 125 ms limit is what lets the loop look at the state again when no client comes.
            Poco::Net::Socket::select(readList, writeList, exceptList, Poco::Timespan(0, 125000));
        }
        catch (const Poco::Exception& e)
        {
            vhLog(Poco::Message::PRIO_ERROR, m_name + ": select socket failed '" + e.displayText() + "'");
            requestStopIfActive();
            break;
        }
        if (!exceptList.empty())
        {
            // Taken before close(), which may change errno.
            const std::string reason = std::strerror(errno);
            m_listening = false;
            m_serverSocket->close();
            delete m_serverSocket;
            m_serverSocket = nullptr;
            KivLogger::fatal(m_name + ": Listening on socket failed '" + reason + "'");
            requestStopIfActive();
            break;
        }
        if (readList.empty())
            continue;
        Poco::Net::SocketAddress peer;
        Poco::Net::StreamSocket accepted;
        try
        {
            accepted = m_serverSocket->acceptConnection(peer);
        }
        catch (const Poco::Exception& e)
        {
            // The peer may have given up between select and accept.
            KIV_COMP_DEBUG(KIV_COMP_VH, m_name + ": Accept failed: " + e.displayText());
            continue;
        }
        // The first id is 0. After 2147483647 the atomic counter wraps to -2147483648, which the
        // cast turns into 2147483648, so the ids run on through the unsigned range.
        const uint32_t connectionId = static_cast<uint32_t>(s_tunnelIDCount.fetch_add(1));
        vhLog(Poco::Message::PRIO_INFORMATION,
              m_name + ": New client connected, id " + std::to_string(connectionId) + ", peer " + peer.toString());
        try
        {
            accepted.setNoDelay(true);
        }
        catch (const Poco::Exception&)
        {
        }
        auto* connection = new KivTunnelConnection(accepted, connectionId, m_name);
        // The relay holds the only reference from here, so the socket is
        // freed on the relay's thread, never under its close.
        accepted = Poco::Net::StreamSocket();
        // The relay may have deleted the connection by the time this returns, so the log line
        // below uses the saved id and not the pointer.
        m_tunnel->addConnection(connection);
        KIV_COMP_DEBUG(KIV_COMP_VH, m_name + ": New Connection '" + std::to_string(connectionId) + "'");
    }
}

} // namespace kiv
