#pragma once
// One class of the OAuth2 sign-in's failures: the authorization server's
// answer to the token-information request.

#include <Poco/Exception.h>

namespace kiv {

/// The token-information reply named an error or carried no usable
/// "user_id". Display text: "Token Info Response Exception: " and the message.
POCO_DECLARE_EXCEPTION(, OAuth2TokenInfoResponseException, Poco::Exception)

} // namespace kiv
