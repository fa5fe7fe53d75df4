// The web handlers reach the hub through WebServerHub: the server core's
// implementation answers them here as it does in the product.

#include "ServerWebHub.h"

#include <gtest/gtest.h>

namespace {

class InstallHub : public ::testing::Environment
{
public:
    void SetUp() override { kiv::ServerWebHub::install(); }
};

[[maybe_unused]] ::testing::Environment* const s_installHub = ::testing::AddGlobalTestEnvironment(new InstallHub);

} // namespace
