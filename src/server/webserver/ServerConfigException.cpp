/*
 * Implements an exception class whose name text is "Server config error".
 */
#include "ServerConfigException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(ServerConfigException, Poco::Exception, "Server config error")

} // namespace kiv
