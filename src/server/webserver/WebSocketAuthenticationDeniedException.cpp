/*
 * Defines the methods that POCO_DECLARE_EXCEPTION declared for
 * WebSocketAuthenticationDeniedException.
 */
#include "WebSocketAuthenticationDeniedException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(WebSocketAuthenticationDeniedException, Poco::Exception, "Denied WebSocket authentication")

} // namespace kiv
