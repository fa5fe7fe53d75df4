#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A web file whose digest does not match the shipped one; the message is its path. Display text: "FileModified error: " and the message.
POCO_DECLARE_EXCEPTION(, FileModifiedException, Poco::Exception)

} // namespace kiv
