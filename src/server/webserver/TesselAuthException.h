#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A failure of the outside authentication service or of the session bookkeeping. Display text: "TesselAuth error: " and the message.
POCO_DECLARE_EXCEPTION(, TesselAuthException, Poco::Exception)

} // namespace kiv
