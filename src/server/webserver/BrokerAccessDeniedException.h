#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A refused broker sign-in. Display text: "Denied broker access: " and the message.
POCO_DECLARE_EXCEPTION(, BrokerAccessDeniedException, Poco::Exception)

} // namespace kiv
