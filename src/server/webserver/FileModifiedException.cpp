/*
 * Defines the members that the header's macro declares for the exception.
 */
#include "FileModifiedException.h"

#include <typeinfo>

namespace kiv {

POCO_IMPLEMENT_EXCEPTION(FileModifiedException, Poco::Exception, "FileModified error")

} // namespace kiv
