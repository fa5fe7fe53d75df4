// Control-socket messages that can't be read (no JSON, no object, no type)
// or come before the client information are answered with the protocol's
// error message, and the client stays; an empty frame ends the client with
// a close frame.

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

namespace {

/// A browser's client information, as the page sends it.
KivMessage browserInfo()
{
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
    info.addField(KvlCSCom::KIV_VCONF, "3,0,8;0,0,8");
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
    return info;
}

/// The texts of the error messages (140) a client received so far.
std::vector<std::string> errorTexts(TestClient& client)
{
    std::vector<std::string> texts;
    for (const KivMessage& message : client.received)
        if (message.getIntValue(KvlCSCom::KIV_MSG_TYPE) == KvlCSCom::MU_SVR_ERROR)
            texts.push_back(message.getStringValue(KvlCSCom::KIV_MU_SVR_ERROR_TXT));
    return texts;
}

} // namespace

TEST_F(MalformedMessageIntegration, OnlyTheHandshakeAndKeepAlivesPassBeforeTheClientInfo)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // Each of these reaches its target only after the client information
    // has been accepted; before, each is dropped with an error message.
    std::vector<KivMessage> early;
    KivMessage setup(KvlCSCom::CLNT_VIDEO_SETUP);
    setup.addField(KvlCSCom::KIV_MSG_SCREEN_ID, 0LL);
    setup.addField(KvlCSCom::KIV_VCONF, "3,0,8");
    early.push_back(setup);
    KivMessage paste(KvlCSCom::CLNT_PASTE);
    paste.addField(KvlCSCom::KIV_CLNT_PASTE_VAL, "early text");
    early.push_back(paste);
    early.emplace_back(static_cast<unsigned>(KvlCSCom::CLNT_AUDIO_SETUP));
    early.emplace_back(static_cast<unsigned>(KvlCSCom::CLNT_KEY));
    early.emplace_back(static_cast<unsigned>(KvlCSCom::MU_CLNT_REMOVE_ALL_INVITES));
    for (const KivMessage& message : early)
    {
        const std::size_t before = errorTexts(*client).size();
        client->send(message);
        const int type = message.getMsgType();
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] {
                client->drain(100ms);
                return errorTexts(*client).size() > before;
            },
            8000ms))
            << type;
        const std::vector<std::string> texts = errorTexts(*client);
        ASSERT_FALSE(texts.empty()) << type;
        EXPECT_NE(texts.back().find("Message type " + std::to_string(type) + " before the client information"),
                  std::string::npos)
            << texts.back();
    }
    // The video set-up did not reach the proxy (which has no display 0 here).
    EXPECT_FALSE(capture.channel().contains("Received invalid display"));

    // The heartbeat passes without a word, the handshake completes, and
    // then the same messages are taken.
    client->send(KivMessage(static_cast<unsigned>(KvlCSCom::CLNT_HEARTBEAT)));
    client->send(browserInfo());
    ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
    client->send(paste);
    client->send(early[4]);
    client->drain(500ms);
    EXPECT_EQ(errorTexts(*client).size(), early.size());
    EXPECT_FALSE(client->closed);
}

TEST_F(MalformedMessageIntegration, AnEmptyFrameEndsTheClientWithACloseFrame)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    client->send(browserInfo());
    ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
    client->socket->sendFrame("", 0, Poco::Net::WebSocket::FRAME_TEXT);
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->closeStatus, 1000);
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
}
