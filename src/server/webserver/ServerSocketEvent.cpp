/*
 * Packs what a web handler knows about a new WebSocket into a WS_Request event, holding session
 * and invite by counted reference but the socket by plain pointer.
 */
#include "ServerSocketEvent.h"

#include "GuestInvite.h"
#include "KivWebSocket.h"
#include "UserSession.h"

namespace kiv {

// The name is settled here: with an invite, userName is ignored.
ServerSocketEvent::ServerSocketEvent(KivWebSocket* socket, const std::string& userName, bool isServerAdmin,
                                     const Poco::AutoPtr<GuestInvite>& guestInvite, int displayIndex,
                                     bool isNativeClient, std::shared_ptr<UserSession> userSession,
                                     const std::string& language)
    : BaseInternalEvent(KivEvent::WS_Request), m_socket(socket),
      m_userName(guestInvite ? guestInvite->guestName() : userName), m_language(language), m_guestInvite(guestInvite),
      m_displayIndex(displayIndex), m_isNativeClient(isNativeClient), m_isServerAdmin(isServerAdmin),
      m_userSession(std::move(userSession))
{
}

// The socket belongs to whoever consumed the event.
ServerSocketEvent::~ServerSocketEvent() = default;

std::string ServerSocketEvent::toString()
{
    std::string text = KivEvent::toString(m_type);
    // The id is read through the pointer, so a non-null socket must still exist.
    if (m_socket != nullptr)
        text += ", " + m_socket->m_socketID;
    return text;
}

} // namespace kiv
