// The thread rules of the hub and the client proxy are checked: their
// thread-only members called from another thread are reported with both
// thread names, and the hub's and the proxy's own calls are not.

#include "ServerTestSupport.h"

#include "ServerRequestWarningEvent.h"
#include "ServerWarningEvent.h"
#include "ThreadCheck.h"

#include <cstdlib>
#include <functional>

using namespace kiv;
using namespace server_test;

namespace {

/// Violations are logged, not fatal, while the test calls members on the
/// wrong thread on purpose.
class ThreadRulesIntegration : public HubTest
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TESSEL_THREAD_CHECK");
        m_hadMode = old != nullptr;
        if (m_hadMode)
            m_oldMode = old;
        ::setenv("TESSEL_THREAD_CHECK", "log", 1);
        HubTest::SetUp();
    }
    void TearDown() override
    {
        HubTest::TearDown();
        if (m_hadMode)
            ::setenv("TESSEL_THREAD_CHECK", m_oldMode.c_str(), 1);
        else
            ::unsetenv("TESSEL_THREAD_CHECK");
    }

private:
    bool m_hadMode = false;
    std::string m_oldMode;
};

} // namespace

TEST_F(ThreadRulesIntegration, ThreadOnlyMembersCalledFromAnotherThreadAreReported)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    ClientProxy* proxy = Server::lookupClientProxy(client->id);
    ASSERT_NE(proxy, nullptr);

    // The own paths: the hub stores a warning and replays it on request,
    // the proxy sends it, each on its own thread.
    const uint64_t before = ThreadCheck::violations();
    hub->addEvent(new ServerWarningEvent(51, true));
    hub->addEvent(new ServerRequestWarningEvent(client->id));
    hub->addEvent(new ServerWarningEvent(77, false));
    EXPECT_TRUE(capture.channel().waitFor("Server: Can't find warning to erase, code = '77'", 3000ms));
    int seen = 0;
    EXPECT_NE(client->waitFor(KvlCSCom::SVR_WARNING,
                              [&](const KivMessage& m) {
                                  return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == 51 && ++seen == 2;
                              }),
              nullptr)
        << "set once, replayed once";
    EXPECT_EQ(ThreadCheck::violations(), before) << "the hub's and the proxy's own calls break no rule";

    const std::string caller = ThreadCheck::currentThreadName();
    struct Case
    {
        const char* member;
        std::string owner;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"Server::sendWarningToSingleClient", "Server", [&] { Server::sendWarningToSingleClient(client->id); }},
        {"Server::storeOrEraseServerWarning", "Server", [] { Server::storeOrEraseServerWarning(9999, false); }},
        {"ClientProxy::sendServerWarning", client->id, [&] { proxy->sendServerWarning(-1, 9999, false, ""); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.member);
        const uint64_t count = ThreadCheck::violations();
        c.call();
        EXPECT_EQ(ThreadCheck::violations(), count + 1);
        EXPECT_TRUE(capture.channel().contains(std::string("Thread check: ") + c.member + " called on thread '" +
                                               caller + "', owned by thread '" + c.owner + "'"));
    }
}
