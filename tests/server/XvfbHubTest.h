#pragma once
// A running hub on a private X server whose display configuration is loaded,
// for the tests whose clients open video sessions.

#include "ServerTestSupport.h"

#include "DisplayList.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"
#include "video/DisplayConfig.h"
#include "video/VideoSourceFactory.h"

namespace server_test {

/// HubTest with an Xvfb display and the display configuration read from it;
/// skips when Xvfb cannot start. Admits any number of clients.
class XvfbHubTest : public HubTest
{
protected:
    void SetUp() override
    {
        HubTest::SetUp();
        setSetting(kiv::Server::m_maxClientCount, -1);
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        kiv::DisplayConfig::resetForTest();
        kiv::DisplayConfig::setDisplayList(nullptr);
        ASSERT_TRUE(kiv::DisplayConfig::loadGlobalConfig(true));
    }

    void TearDown() override
    {
        HubTest::TearDown();
        // The clients' released video sources are deleted by jobs of their
        // own threads; none may outlive the test.
        EXPECT_TRUE(tessel_test::waitUntil(
            [] {
                kiv::VideoSourceFactory::cleanVSDeleteVSJob();
                return kiv::VideoSourceFactory::pendingDeleteJobCount() == 0;
            },
            std::chrono::seconds(30)));
        kiv::DisplayConfig::resetForTest();
        kiv::DisplayConfig::setDisplayList(nullptr);
    }

    tessel_test::XvfbDisplay m_xvfb;
};

} // namespace server_test
