// A client's control message: the JSON text read off the control socket goes
// through KivMessage and the receive thread's dispatch to the hub (a running
// Server) and the client's proxy, as from a connected browser. The proxy is a
// fake only in that its loop never runs: the target drains its queue through
// the proxy's own event handling after each input.

#include "FuzzHub.h"
#include "FuzzSupport.h"

#include "ClientProxy.h"
#include "ClientProxyReceiver.h"
#include "GuestInvite.h"
#include "KivEvent.h"
#include "KivMessage.h"
#include "KivMutex.h"
#include "KvlCSCom.h"
#include "Server.h"
#include "ServerWiring.h"

#include <Poco/Exception.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kiv;

namespace {

/// A listed client whose queue the target empties itself, on its own thread.
class FuzzProxy : public ClientProxy
{
public:
    FuzzProxy(const std::string& name, Poco::AutoPtr<GuestInvite> invite)
        : ClientProxy(name, false, invite, false, false, nullptr, "en")
    {
    }

    /// Takes as the proxy's loop takes (the queue's signal count goes down
    /// with each event), without waiting for a time-out.
    void drain()
    {
        while (m_eventQueue.length() > 0)
        {
            bool timedOut = false;
            BaseEvent* raw = readMessageBuffer(timedOut);
            if (raw == nullptr)
                continue;
            if (auto* event = dynamic_cast<ClientInternalEvent*>(raw))
                processRemoteClientEvent(event);
            raw->release();
        }
    }
};

Server* s_hub = nullptr;
FuzzProxy* s_host = nullptr;
FuzzProxy* s_guest = nullptr;

void list(ClientProxy* proxy)
{
    KivScopedLock lock(&Server::m_clientListMutex);
    Server::m_clientList.push_front(proxy);
    Server::m_clientListSize.store(Server::m_clientList.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    // The proxies reach the hub through the adapters the application installs.
    wireServer();
    s_hub = new Server();
    s_hub->startThread(-1);
    // The hub stops before the settings it reads are destroyed at exit, as
    // the server's own shutdown stops it first.
    std::atexit([] {
        s_hub->stopThread();
        // The proxies end as the hub ends them: off the list, then deleted
        // (which stops what they started, an audio session for one).
        for (FuzzProxy* proxy : {s_host, s_guest})
        {
            Server::removeClientProxyFromList(proxy);
            delete proxy;
        }
    });
    s_host = new FuzzProxy("host", nullptr);
    s_host->m_hasKBMAccess.store(true);
    s_guest = new FuzzProxy("guest", Poco::AutoPtr<GuestInvite>(new GuestInvite("guest", "key")));
    list(s_guest);
    list(s_host);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The receive thread's buffer holds the frame and a NUL behind it.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // The first byte picks the sender: the host (with keyboard-and-mouse
    // control) or a guest.
    ClientProxy* sender = (size > 0 && (data[0] & 1) == 0) ? static_cast<ClientProxy*>(s_host) : s_guest;
    {
        ClientProxyReceiveThread receiver(sender);
        receiver.processMessage(text.data(), static_cast<int>(size));
    }
    // The typed getters a handler uses, on whatever members came.
    try
    {
        KivMessage message(std::string(reinterpret_cast<const char*>(data), size));
        for (const std::string& key : {KvlCSCom::KIV_MSG_TYPE, KvlCSCom::KIV_MSG_SCREEN_ID, KvlCSCom::KIV_VCONF})
        {
            message.getStringValue(key);
            message.has(key);
            message.isNull(key);
            fuzz::quietly([&] { message.getIntValue(key); });
            fuzz::quietly([&] { message.getIntBoolValue(key); });
            fuzz::quietly([&] { message.getDoubleValue(key); });
            fuzz::quietly([&] { message.getTickValue(key); });
        }
        message.toString();
    }
    catch (const Poco::Exception&)
    {
    }
    s_host->drain();
    s_guest->drain();
    fuzz::waitForHub(*s_hub);
    s_host->drain();
    s_guest->drain();
    // A rule that took control away gives it back for the next input.
    s_host->m_hasKBMAccess.store(true);
    return 0;
}
