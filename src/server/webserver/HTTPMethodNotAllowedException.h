#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A request method that the handler does not take. Display text: "HTTP method not allowed: " and the message.
POCO_DECLARE_EXCEPTION(, HTTPMethodNotAllowedException, Poco::Exception)

} // namespace kiv
