/*
 * Expands Poco's macro into the member functions of the sign-in refusal.
 */
#include "AuthenticationDeniedException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(AuthenticationDeniedException, Poco::Exception, "Denied authentication")

} // namespace kiv
