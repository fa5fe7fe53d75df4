/*
 * Supplies the out-of-line members of the exception its header declares, with their fixed name
 * text.
 */
#include "OAuth2TokenInfoResponseException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(OAuth2TokenInfoResponseException, Poco::Exception, "Token Info Response Exception")

} // namespace kiv
