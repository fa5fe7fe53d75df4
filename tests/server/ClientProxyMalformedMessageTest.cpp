// Control-socket messages that can't be read (no JSON, no object, no type)
// are answered with the protocol's error message, and the client stays.

#include "ServerTestSupport.h"

#include "KvlCSCom.h"

#include <string>
#include <vector>

using namespace kiv;
using namespace server_test;

class MalformedMessageIntegration : public HubTest
{
};

TEST_F(MalformedMessageIntegration, AnUnreadableMessageIsAnsweredWithAnErrorAndTheClientStays)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    const std::vector<std::string> table = {
        "{\"type\":", "not json", "[11, 12]", "{\"session\":0}", "{\"type\":\"eleven\"}",
    };
    auto errors = [&] {
        std::vector<std::string> texts;
        for (const KivMessage& message : client->received)
            if (message.getIntValue(KvlCSCom::KIV_MSG_TYPE) == KvlCSCom::MU_SVR_ERROR)
                texts.push_back(message.getStringValue(KvlCSCom::KIV_MU_SVR_ERROR_TXT));
        return texts;
    };
    for (const std::string& text : table)
    {
        const std::size_t before = errors().size();
        client->socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] {
                client->drain(100ms);
                return errors().size() > before;
            },
            8000ms))
            << text;
    }
    const std::vector<std::string> texts = errors();
    ASSERT_EQ(texts.size(), table.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        EXPECT_EQ(texts[i].rfind(client->id + " ", 0), 0u) << table[i] << ": " << texts[i];
        const char* const expected =
            i < 3 ? "Unreadable client message: " : "Retrieved invalid value for type (KIV_MSG_TYPE)";
        EXPECT_NE(texts[i].find(expected), std::string::npos) << table[i] << ": " << texts[i];
    }
    client->drain(300ms);
    EXPECT_FALSE(client->closed) << "the client is still connected";
    EXPECT_NE(Server::lookupClientProxy(client->id), nullptr);
}
