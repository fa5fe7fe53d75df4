#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A refused user or guest sign-in. Display text: "Denied authentication: " and the message.
POCO_DECLARE_EXCEPTION(, AuthenticationDeniedException, Poco::Exception)

} // namespace kiv
