#pragma once
// One class of the OAuth2 sign-in's failures: the authorization server's
// answer to the token request.

#include <Poco/Exception.h>

namespace kiv {

/// The token reply named an error or carried no access token. Display text:
/// "Access Token Response Exception: " and the message.
POCO_DECLARE_EXCEPTION(, OAuth2AccessTokenResponseException, Poco::Exception)

} // namespace kiv
