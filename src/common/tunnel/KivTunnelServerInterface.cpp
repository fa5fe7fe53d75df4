#include "KivTunnelServerInterface.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

KivTunnelServerInterface::KivTunnelServerInterface(std::string clientId, std::string name, int port,
                                                   KivWebSocket* webSocket)
    : KivTunnelInterface(std::move(clientId), std::move(name), 1, port, webSocket)
{
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Created KivTunnelServerInterface");
    startThread(-1);
}

KivTunnelServerInterface::~KivTunnelServerInterface()
{
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Deleted KivTunnelServerInterface");
    // Joined while this object is whole: the relay thread still calls
    // virtual members on its way out.
    stopRelay();
}

} // namespace kiv
