/*
 * Supplies the member definitions and the fixed display name for the exception declared in the
 * header.
 */
#include "HTTPMethodNotAllowedException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(HTTPMethodNotAllowedException, Poco::Exception, "HTTP method not allowed")

} // namespace kiv
