#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A WebSocket set-up refused by its origin or ticket check. Display text: "Denied WebSocket authentication: " and the message.
POCO_DECLARE_EXCEPTION(, WebSocketAuthenticationDeniedException, Poco::Exception)

} // namespace kiv
