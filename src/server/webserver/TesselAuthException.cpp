/*
 * Defines the exception class its header declares, named "TesselAuth error".
 */
#include "TesselAuthException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(TesselAuthException, Poco::Exception, "TesselAuth error")

} // namespace kiv
