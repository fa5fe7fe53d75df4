/*
 * Expands Poco's macros into the token exceptions' member functions; catching CSRFTokenException
 * also catches the other two.
 */
#include "CSRFTokenException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(CSRFTokenException, Poco::Exception, "CSRF Token error")
POCO_IMPLEMENT_EXCEPTION(MissingCSRFTokenException, CSRFTokenException, "Missing CSRF Token")
POCO_IMPLEMENT_EXCEPTION(InvalidCSRFTokenException, CSRFTokenException, "Invalid CSRF Token")

} // namespace kiv
