#pragma once
// Failures of the anti-forgery token store and of the token check on posted
// requests.

#include <Poco/Exception.h>

namespace kiv {

/// A key asked for too many tokens within the rate window ("CSRF Token error").
POCO_DECLARE_EXCEPTION(, CSRFTokenException, Poco::Exception)
/// A protected request carried no token ("Missing CSRF Token").
POCO_DECLARE_EXCEPTION(, MissingCSRFTokenException, CSRFTokenException)
/// A protected request carried a token other than its session's ("Invalid CSRF Token").
POCO_DECLARE_EXCEPTION(, InvalidCSRFTokenException, CSRFTokenException)

} // namespace kiv
