#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A request that the server's configuration or generated files cannot serve. Display text: "Server config error: " and the message.
POCO_DECLARE_EXCEPTION(, ServerConfigException, Poco::Exception)

} // namespace kiv
