// The hub's adapters are installed as the application does at start-up, once
// per test program, before any test makes a hub or a client proxy. The
// display registry keeps its default host (a console in a user session):
// the hub tests run on Xvfb displays whose socket belongs to root, which the
// server's own display host takes for the login window. The tests of that
// host install it themselves.

#include "DisplayHub.h"
#include "ServerWiring.h"

#include <gtest/gtest.h>

namespace {

class WireServer : public ::testing::Environment
{
public:
    void SetUp() override
    {
        kiv::wireServer();
        kiv::DisplayHub::install(nullptr);
    }
};

[[maybe_unused]] ::testing::Environment* const s_wireServer = ::testing::AddGlobalTestEnvironment(new WireServer);

} // namespace
