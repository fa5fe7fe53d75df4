/*
 * Hands status and title to the base class, which does the answering.
 */
#include "NotFoundHandler.h"

namespace kiv {

NotFoundHandler::NotFoundHandler(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title)
    : ErrorPageRequestHandler(status, title)
{
}

} // namespace kiv
