/*
 * Expands Poco's macro into the member functions of the broker refusal.
 */
#include "BrokerAccessDeniedException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(BrokerAccessDeniedException, Poco::Exception, "Denied broker access")

} // namespace kiv
