#include "QoS.h"

namespace kiv {

void QoS::configureInstance()
{
}

} // namespace kiv
