#pragma once
// The web server's exception family, for handlers that tell failures apart
// by type and answer each kind in its own way.

#include "AuthenticationDeniedException.h"
#include "BrokerAccessDeniedException.h"
#include "FileModifiedException.h"
#include "HTTPMethodNotAllowedException.h"
#include "ServerConfigException.h"
#include "TesselAuthException.h"
#include "TwoFactorAuthenticationException.h"
#include "WebSocketAuthenticationDeniedException.h"
