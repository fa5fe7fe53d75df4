#pragma once
// The thread that reads a client's JSON control messages and turns each into
// an event for the thread that acts on it.

#include "KivThread.h"

#include <atomic>
#include <string>

namespace kiv {

class ClientProxy;
class KivWebSocket;

/// Receive thread of one client proxy ("<proxy> (Rcv)"). It waits on the
/// control socket (and a native client's second control socket) in 125 ms
/// slices, dispatches every message, answers nothing itself, and reports a
/// silent or failed connection to the proxy. It closes the sockets when its
/// loop ends but never frees them: they belong to the proxy.
class ClientProxyReceiveThread : public KivThread
{
public:
    explicit ClientProxyReceiveThread(ClientProxy* proxy);
    /// The owner stops and joins the thread first.
    ~ClientProxyReceiveThread() override;

    bool addWebClientCtrlSocket(KivWebSocket* socket);
    bool addNativeClientCtrlSocket(KivWebSocket* socket);
    virtual std::string sessionId();
    /// Closes and forgets the control sockets; true when a web-client socket was held.
    bool shutdownSockets();
    void work() override;
    /// Handles one received text (length bytes at text, NUL-terminated).
    void processMessage(char* text, int length);
    /// Slices of 125 ms that make up one receive time-out of ms milliseconds.
    static int slicesPerTimeout(int ms);

private:
    /// Posts to the proxy; the proxy outlives this thread.
    void postToProxy(int type);

    ClientProxy* m_proxy;
    std::atomic<KivWebSocket*> m_webClientCtrlSocket{nullptr};
    std::atomic<KivWebSocket*> m_nativeClientCtrlSocket{nullptr};
    std::string m_socketAddress = "unconnected";
};

} // namespace kiv
