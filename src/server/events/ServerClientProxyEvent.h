#pragma once
// An event from or about one client proxy, posted to the hub.

#include "KivEvent.h"

#include <string>

namespace kiv {

class ClientProxy;

/// Names the client (its proxy's thread id) and, when the producer sets it,
/// the proxy itself. Built on the producer's thread, read by the hub.
class ServerClientProxyEvent : public BaseInternalEvent
{
public:
    ServerClientProxyEvent(KivEvent::KivEventType type, const std::string& clientId, ClientProxy* proxy = nullptr)
        : BaseInternalEvent(type), m_clientId(clientId), m_clientProxy(proxy)
    {
    }
    ~ServerClientProxyEvent() override = default;

    std::string m_clientId;
    ClientProxy* m_clientProxy;
};

} // namespace kiv
