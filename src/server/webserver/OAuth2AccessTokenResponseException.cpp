/*
 * Defines the members that POCO's declaring macro only declared.
 */
#include "OAuth2AccessTokenResponseException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(OAuth2AccessTokenResponseException, Poco::Exception, "Access Token Response Exception")

} // namespace kiv
