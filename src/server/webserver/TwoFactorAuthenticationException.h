#pragma once
// One class of the web server's exception family (WebExceptions.h).

#include <Poco/Exception.h>

namespace kiv {

/// A sign-in that needs a second factor the server does not take. Display text: "Two-factor authentication: " and the message.
POCO_DECLARE_EXCEPTION(, TwoFactorAuthenticationException, Poco::Exception)

} // namespace kiv
