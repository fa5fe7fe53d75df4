#include "EventPoster.h"

namespace kiv {

EventPoster::~EventPoster() = default;

} // namespace kiv
