#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Exception.h>

using namespace kiv;
using tessel_test::LogCapture;

TEST(Logger, WritesNothingBeforeSetUp)
{
    ASSERT_EQ(KivLogger::m_kivPocoLogger.load(), nullptr);
    EXPECT_FALSE(KivLogger::debugOn(KivLogger::m_kivPocoLogger));
    EXPECT_FALSE(KivLogger::traceOn(KivLogger::m_kivPocoLogger));
    // Must neither crash nor write anywhere.
    KivLogger::fatal("x");
    KivLogger::debugFL("y", true);
    LogCapture capture("trace");
    EXPECT_TRUE(capture.channel().lines().empty());
}
