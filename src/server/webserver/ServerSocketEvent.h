#pragma once
// The event that carries a newly opened WebSocket from a web handler thread
// to the server hub.

#include "KivEvent.h"

#include <Poco/AutoPtr.h>

#include <memory>
#include <string>

namespace kiv {

class KivWebSocket;
class GuestInvite;
class UserSession;

/// Event type 28 (WS_Request): a new control, video, audio or native-control
/// socket. Made on a handler thread, consumed on the hub's thread, which
/// takes the socket over; the event never deletes the socket.
class ServerSocketEvent : public BaseInternalEvent
{
public:
    /// A guest invite, when given, supplies the user name (the guest's name).
    ServerSocketEvent(KivWebSocket* socket, const std::string& userName, bool isServerAdmin,
                      const Poco::AutoPtr<GuestInvite>& guestInvite, int displayIndex, bool isNativeClient,
                      std::shared_ptr<UserSession> userSession, const std::string& language);
    ~ServerSocketEvent() override;

    std::string toString() override;

    KivWebSocket* m_socket;
    std::string m_userName;
    std::string m_language;
    Poco::AutoPtr<GuestInvite> m_guestInvite;
    int m_displayIndex;
    bool m_isNativeClient;
    bool m_isServerAdmin;
    /// The request's web session (null while sign-in is off); shared, so a
    /// session removed meanwhile stays valid for the consumer.
    std::shared_ptr<UserSession> m_userSession;
};

} // namespace kiv
