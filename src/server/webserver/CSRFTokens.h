#pragma once
// The process-wide store of anti-forgery tokens: session tokens (no expiry),
// page tokens for browsers without a session and OAuth2 states, each a random
// text with an expiry, created under a per-key rate limit.

#include "CSRFTokenException.h"
#include "ConfigIntValue.h"

#include <cstddef>
#include <string>

namespace kiv {

/// Creations allowed per key within one rate window.
constexpr int kCSRFMaxCreationsPerWindow = 20;
/// Length of the rate window in microseconds (3 s).
constexpr long long kCSRFCreationWindowUs = 3000000;
/// Upper bound of rate-limit records kept; the records whose window started
/// longest ago go first, so that a flood of distinct keys cannot grow the
/// store without end.
constexpr std::size_t kCSRFMaxRateRecords = 65536;
/// "Server.Security.MaxCSRFTokens": upper bound of live tokens. Every page
/// sent to a browser without a session makes one, so beyond it the tokens
/// closest to expiry go first (the session tokens, which never expire, last).
extern ConfigIntValue s_iMaxCSRFTokens;

/// Counts the creation against key, stores a new token that expires after
/// lifetimeSeconds (-1: never) and returns it. Throws CSRFTokenException
/// with "Too many repeated CSRF Token requests from the same IP.  Try again
/// in 3 seconds" for the 21st and later creations of a key within 3 s.
/// Any thread; the store's mutex is always the innermost lock.
std::string createCSRFToken(const std::string& key, int lifetimeSeconds);

/// True when token is in the store and its expiry lies in the future. The
/// token stays in the store.
bool isValidCSRFToken(const std::string& token);

/// Removes every expired token in one pass (the server core's keep-alive
/// tick), and rate-limit records whose window has run out.
void cleanCSRFTokens();

/// Removes token if present; always true.
bool eraseCSRFToken(const std::string& token);

/// Removes token if present and reports whether it was there and unexpired:
/// a one-time check for values that must not be replayed.
bool consumeCSRFToken(const std::string& token);

/// Number of tokens in the store (diagnosis and tests).
std::size_t csrfTokenCount();

} // namespace kiv
