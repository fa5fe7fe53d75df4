// Sign-out against the running hub and web listener on a private Xvfb: a
// raw client of the signed-out session that ignores its end and keeps
// sending keys types nothing into the desktop, and a new socket of its
// session is refused, for both ways to sign out (POST /auth/signout and the
// sign-out page).

#include "../ServerTestSupport.h"
#include "../keysupport/KeyboardTestSupport.h"
#include "WebFrontTestSupport.h"

#include "KivKeyMapper.h"
#include "ServerMessageEvent.h"
#include "UserSession.h"
#include "X11EventPoster.h"
#include "XvfbDisplay.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

using namespace kiv;
using namespace server_test;

namespace {

/// The outcome of a WebSocket upgrade: the socket, or the refusal's status.
struct Upgrade
{
    std::unique_ptr<Poco::Net::WebSocket> socket;
    int status = 0;
};

class SignOutIntegration : public HubTest
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_front = std::make_unique<web_front_test::ConfigUserFront>();
        HubTest::SetUp();
        ASSERT_TRUE(m_front->start());
        openWindow();
        // The key path types through XTest into this display, in the us layout.
        ASSERT_TRUE(m_xvfb.setKeyboardLayout("us"));
        KivKeyMapper::getMapper()->layoutChanged();
        ServerKeyboard::getKeyboard()->execClearModifiers();
        KivKeyMapper::changeLayout();
        keyboard_test::resetKeyboard(std::make_shared<X11EventPoster>());
        ASSERT_TRUE(KivOSKey::poster().ok());
    }

    void TearDown() override
    {
        if (!m_front)
            return;
        HubTest::TearDown();
        keyboard_test::resetKeyboard(nullptr);
        KivOSKey::setPoster(nullptr);
        if (m_display != nullptr)
            XCloseDisplay(m_display);
        m_front.reset();
    }

    /// A focused window on the display that reads the keys typed into it.
    void openWindow()
    {
        m_display = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 400, 300, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                XEvent event{};
                return XCheckTypedWindowEvent(m_display, m_window, MapNotify, &event) == True;
            },
            5000ms));
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    /// The characters the window has read since the last call.
    std::string typedSoFar()
    {
        XSync(m_display, False);
        std::string text;
        XEvent event{};
        while (XCheckWindowEvent(m_display, m_window, KeyPressMask, &event))
        {
            char buffer[16] = {};
            KeySym keysym = NoSymbol;
            const int length = XLookupString(&event.xkey, buffer, sizeof buffer - 1, &keysym, nullptr);
            text.append(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
        }
        return text;
    }

    /// Everything the window reads up to a "z" typed through the hub's queue
    /// now: whatever a client posted before is typed before it.
    std::string typedBeforeSentinel()
    {
        hub->addEvent(new ServerMessageEvent(KivEvent::CP_Key, keyboard_test::keyMessage(true, "KeyZ", "z", 'z')));
        hub->addEvent(new ServerMessageEvent(KivEvent::CP_Key, keyboard_test::keyMessage(false, "KeyZ", "z", 'z')));
        std::string text;
        tessel_test::waitUntil(
            [&] {
                text += typedSoFar();
                return text.find('z') != std::string::npos;
            },
            10000ms);
        EXPECT_NE(text.find('z'), std::string::npos) << "the sentinel typed through the hub";
        return text.substr(0, text.find('z'));
    }

    std::string origin() const { return m_front->origin(); }

    /// Signs the configuration file's user in; the session cookie ("name=value").
    std::string signIn()
    {
        const web_test::Reply reply = auth_test::fetchFrom(
            "127.0.0.1", m_front->port, "POST", "/auth/signin",
            auth_test::form({{"inputUsername", web_front_test::kUser}, {"inputPassword", web_front_test::kPassword}}),
            {{"Origin", origin()}});
        EXPECT_EQ(reply.body, web_front_test::kAccepted);
        return getCookieName(false) + "=" + auth_test::cookiesOf(reply).value(getCookieName(false));
    }

    static std::string idOf(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

    std::string csrfTokenOf(const std::string& cookie)
    {
        const auto session = UserSession::lookupUserSession(idOf(cookie));
        return session ? session->m_csrfToken : std::string();
    }

    /// An upgrade of the control socket with the session cookie; on success
    /// the resource ticket, asked for as the page does, goes first.
    Upgrade openControl(const std::string& cookie, const std::string& ticket)
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", m_front->port);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws/desktop/ctrl",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Origin", origin());
        request.set("Cookie", cookie);
        Poco::Net::HTTPResponse response;
        Upgrade upgrade;
        try
        {
            upgrade.socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        }
        catch (const Poco::Net::WebSocketException&)
        {
        }
        upgrade.status = response.getStatus();
        if (upgrade.socket)
        {
            const std::string frame = "{\"token\":\"" + ticket + "\",\"uri\":\"/ws/desktop/ctrl\"}";
            upgrade.socket->sendFrame(frame.data(), static_cast<int>(frame.size()), Poco::Net::WebSocket::FRAME_TEXT);
        }
        return upgrade;
    }

    std::string ticketFor(const std::string& cookie)
    {
        const web_test::Reply reply = auth_test::fetchFrom(
            "127.0.0.1", m_front->port, "POST", "/resource-ticket",
            "uri=/ws/desktop/ctrl&CSRFToken=" + csrfTokenOf(cookie), {{"Origin", origin()}, {"Cookie", cookie}});
        Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        return object->optValue<std::string>("token", "");
    }

    /// A signed-in client through the real web entry and the handshake.
    std::unique_ptr<TestClient> connectedClient(const std::string& cookie)
    {
        auto client = std::make_unique<TestClient>();
        Upgrade upgrade = openControl(cookie, ticketFor(cookie));
        EXPECT_EQ(upgrade.status, 101);
        if (!upgrade.socket)
            return client;
        client->socket = std::move(upgrade.socket);
        const KivMessage* idMessage = client->waitFor(KvlCSCom::SVR_CLNT_ID);
        if (idMessage == nullptr)
            return client;
        client->id = idMessage->getStringValue(KvlCSCom::KIV_SVR_CLNT_ID_STR);
        KivMessage info(KvlCSCom::CLNT_INFO);
        info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
        info.addField(KvlCSCom::KIV_VCONF, "3,0,8;0,0,8");
        info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
        info.addField(KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
        client->send(info);
        EXPECT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr) << "no server parameters";
        return client;
    }

    static void typeKey(TestClient& client, const std::string& code, const std::string& key)
    {
        client.send(keyboard_test::keyMessage(true, code, key, key[0]));
        client.send(keyboard_test::keyMessage(false, code, key, key[0]));
    }

    tessel_test::XvfbDisplay m_xvfb;
    std::unique_ptr<web_front_test::ConfigUserFront> m_front;
    Display* m_display = nullptr;
    Window m_window = 0;
};

} // namespace

TEST_F(SignOutIntegration, AClientThatIgnoresItsEndTypesNothingAndItsSessionOpensNoSocket)
{
    struct Entry
    {
        const char* name;
        std::function<web_test::Reply(const std::string& cookie)> signOut;
    };
    const Entry entries[] = {
        {"POST /auth/signout",
         [this](const std::string& cookie) {
             return auth_test::fetchFrom("127.0.0.1", m_front->port, "POST", "/auth/signout",
                                         "CSRFToken=" + csrfTokenOf(cookie), {{"Origin", origin()}, {"Cookie", cookie}});
         }},
        {"the sign-out page",
         [this](const std::string& cookie) {
             // As the page's own link asks for it.
             return auth_test::fetchFrom("127.0.0.1", m_front->port, "GET", "/signout.html", "",
                                         {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}});
         }},
    };
    for (const Entry& entry : entries)
    {
        SCOPED_TRACE(entry.name);
        const std::string cookie = signIn();
        auto client = connectedClient(cookie);
        ASSERT_FALSE(client->id.empty());
        // The only client holds keyboard and mouse, and its keys reach the desktop.
        ASSERT_TRUE(tessel_test::waitUntil([&] { return Server::sessionHoldsKBM(idOf(cookie)); }, 5000ms));
        typeKey(*client, "KeyA", "a");
        std::string typed;
        tessel_test::waitUntil(
            [&] {
                typed += typedSoFar();
                return !typed.empty();
            },
            10000ms);
        EXPECT_EQ(typed, "a");

        const web_test::Reply out = entry.signOut(cookie);
        EXPECT_EQ(out.status, 200);
        EXPECT_FALSE(UserSession::lookupUserSession(idOf(cookie)));

        const KivMessage* end = client->waitFor(KvlCSCom::SVR_ERROR);
        EXPECT_NE(end, nullptr) << "no end message";
        if (end != nullptr)
        {
            EXPECT_EQ(end->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 212);
        }
        // It ignores the end and goes on typing until its socket is closed.
        int sent = 0;
        for (; sent < 200 && !client->closed; ++sent)
        {
            try
            {
                typeKey(*client, "KeyQ", "q");
            }
            catch (const Poco::Exception&)
            {
                break;
            }
            client->drain(20ms);
        }
        EXPECT_TRUE(client->waitClosed()) << "the server closes the control socket (" << sent << " keys sent)";
        // Once the client is gone it cannot post anything more to the hub.
        EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        EXPECT_EQ(typedBeforeSentinel(), "") << "keys of a signed-out session reached the desktop";

        // A new socket of the signed-out session is refused before its first frame.
        Upgrade again = openControl(cookie, "no-ticket");
        EXPECT_EQ(again.status, 403);
        EXPECT_FALSE(again.socket);
    }
}
