/*
 * Defines the exception class its header declares, named "Two-factor authentication".
 */
#include "TwoFactorAuthenticationException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(TwoFactorAuthenticationException, Poco::Exception, "Two-factor authentication")

} // namespace kiv
