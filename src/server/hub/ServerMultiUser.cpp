// Client admission, the host and guest rules with keyboard-and-mouse
// control, and the multi-user status broadcast.

#include "ClientMessageEvent.h"
#include "ClientProxy.h"
#include "FileDownloadMonitor.h"
#include "Invite.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivWebSocket.h"
#include "KvlServerWorkThread.h"
#include "OSSession.h"
#include "Server.h"
#include "ThreadCheck.h"
#include "webserver/FileUploadHandler.h"
#include "webserver/ServerSocketEvent.h"
#include "webserver/ServerTunnelSocketEvent.h"
#include "webserver/UserSession.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace kiv {

namespace {

std::string hubName()
{
    return "Server";
}

/// Destroys a refused socket and clears the event's pointer to it.
void dropSocket(ServerSocketEvent* event)
{
    delete event->m_socket;
    event->m_socket = nullptr;
}

/// Closes a refused socket; a peer already gone is no matter.
void closeRefusedSocket(KivWebSocket* socket)
{
    try
    {
        socket->close(false);
    }
    catch (const Poco::Exception&)
    {
    }
}

/// With web sign-in every socket comes with its web session, and nothing of
/// a session that has ended is admitted: not a socket that was on its way in
/// when it ended (its ticket taken just before), nor one joining a client of
/// it. A control socket (browser or native) is told the code of that end
/// when it had one (212 after a sign-out); every refused socket is closed.
/// Keyboard and mouse stay where they are. True when the socket was refused.
/// Else live is the socket's session as this one lookup found it, which a
/// new client is built from: a sign-out after the lookup then finds the
/// client holding its session, not a client without one.
bool refuseSocketOfEndedSession(ServerSocketEvent* event, ClientProxy* joined, std::shared_ptr<UserSession>& live)
{
    const std::string cameWith =
        event->m_userSession != nullptr ? event->m_userSession->m_sessionID : event->m_socket->m_sessionToken;
    live = cameWith.empty() ? nullptr : UserSession::lookupUserSession(cameWith);
    std::string sessionId;
    if (event->m_userSession != nullptr && !live)
        sessionId = cameWith;
    else if (joined != nullptr && joined->webSessionEnded())
        sessionId = joined->sessionId();
    else
        return false;
    KivWebSocket* socket = event->m_socket;
    const int code = UserSession::endCodeOf(sessionId);
    KivLogger::notice("Refused socket of '" + event->m_userName + "' from " + socket->m_address +
                      ", its web session ended" + (code != 0 ? " (" + std::to_string(code) + ")" : std::string()));
    if (code != 0 && !socket->m_videoSocket && !socket->m_audioSocket)
    {
        const std::string text = ClientProxy::disconnectMessageText(-1, code);
        try
        {
            if (!text.empty())
                socket->sendFrame(text.data(), static_cast<int>(text.size()));
        }
        catch (const Poco::Exception&)
        {
        }
    }
    closeRefusedSocket(socket);
    dropSocket(event);
    return true;
}

/// Two clients are one user's when they share the web session (with web
/// sign-in off there is no session: then the host).
bool sameSessionOrHost(const std::string& sessionA, const std::string& hostA, const std::string& sessionB,
                       const std::string& hostB)
{
    if (sessionA.empty() && sessionB.empty())
        return hostA == hostB;
    return sessionA == sessionB;
}

/// A socket joining an existing client must come from the same web session
/// (with web sign-in off there is no session: then from the same host).
bool sameWebSession(ClientProxy* proxy, KivWebSocket* socket)
{
    return sameSessionOrHost(proxy->sessionId(), proxy->clientHost(), socket->m_sessionToken, socket->m_host);
}

/// The disconnect codes after which the page connects again by itself: the
/// displays changing (80 to 82), video that could not be captured or
/// connected for now (90, 91, 92, 94, 95, 101) and a display waking (130).
bool pageReconnectsAfter(int code)
{
    switch (code)
    {
    case 80:
    case 81:
    case 82:
    case 90:
    case 91:
    case 92:
    case 94:
    case 95:
    case 101:
    case 130:
        return true;
    default:
        return false;
    }
}

/// How keyboard and mouse became free, as the client list tells the pages.
enum class FreedHow
{
    Pending,   ///< the holder is off the list, its end not yet known
    SignedOut, ///< the holder signed out (here or in another page)
    Left,      ///< the holder's page went: closed, or lost with no grace
    Ended,     ///< the server ended the holder's connection (kicked, shut down)
    GraceOver, ///< kept for a holder who did not come back in time
    Released,  ///< the holder's access was withdrawn by request
};

const char* freedHowName(FreedHow how)
{
    switch (how)
    {
    case FreedHow::SignedOut:
        return "signedOut";
    case FreedHow::Left:
        return "left";
    case FreedHow::Ended:
        return "ended";
    case FreedHow::GraceOver:
        return "graceOver";
    case FreedHow::Released:
        return "released";
    case FreedHow::Pending:
        break;
    }
    return "";
}

// Members of the client list (154) that say where keyboard and mouse are
// when the list alone cannot: kept for a holder whose connection was lost
// (whose name, for how many more milliseconds), or free since a holder's
// end (whose name, and how). Clients that do not know them skip them.
const std::string kKeptForMember = "CSKbmKeptFor";
const std::string kKeptMsMember = "CSKbmKeptMs";
const std::string kFreedFromMember = "CSKbmFreedFrom";
const std::string kFreedHowMember = "CSKbmFreedHow";

/// Keyboard and mouse kept for the user whose client held them when it
/// ended by a hiccup, so that another page coming back first does not take
/// them. Lives in this process only.
struct KeyboardMouseGrace
{
    bool active = false;
    /// Ended (time up or signed out): the first-comer rule is still to apply.
    bool settle = false;
    /// Why it ended, once it has: GraceOver or SignedOut.
    FreedHow endedHow = FreedHow::GraceOver;
    std::string session;
    std::string host;
    std::string holderId;
    /// The holder's name as the client list showed it.
    std::string holderName;
    std::chrono::steady_clock::time_point end;
};

/// Nobody holds keyboard and mouse since their holder's end.
struct KeyboardMouseFreed
{
    bool set = false;
    std::string holderId;
    std::string holderName;
    FreedHow how = FreedHow::Pending;
};

/// Keyboard and mouse went to another client while their holder's page was
/// away (during its grace); its first client back is told to whom.
struct KeyboardMouseTaken
{
    bool set = false;
    std::string session;
    std::string host;
    std::string byName;
};

// Guarded by s_graceMutex: admission and the settling run on the hub
// thread, the end at sign-out and the client list on any.
std::mutex s_graceMutex;
KeyboardMouseGrace s_grace;
KeyboardMouseFreed s_freed;
KeyboardMouseTaken s_taken;

/// A new holder: what was said of earlier ones no longer holds.
void forgetHandsNotes()
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    s_freed = KeyboardMouseFreed();
    s_taken = KeyboardMouseTaken();
}

void noteFreed(const std::string& holderId, const std::string& holderName, FreedHow how)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    s_freed.set = true;
    s_freed.holderId = holderId;
    s_freed.holderName = holderName;
    s_freed.how = how;
    s_taken = KeyboardMouseTaken();
}

/// The holder that left the list has left for good: its end says how they
/// became free.
void settleFreedHow(ClientProxy* leaving)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    if (!s_freed.set || s_freed.how != FreedHow::Pending || s_freed.holderId != leaving->id())
        return;
    const int code = leaving->m_disconnectCode.load();
    // 212: signed out in another page of the same sign-in.
    if (leaving->m_signedOut.load() || code == 212)
        s_freed.how = FreedHow::SignedOut;
    else if (code != 0 && !pageReconnectsAfter(code))
        s_freed.how = FreedHow::Ended;
    else
        s_freed.how = FreedHow::Left;
    KIV_COMP_DEBUG(KIV_COMP_MUSER, "Keyboard and mouse free since " + leaving->id() + " (" + s_freed.holderName +
                                       ") ended: " + freedHowName(s_freed.how));
}

/// Adds to the client list what it cannot say by itself of keyboard and mouse.
void addHandsNotes(KivMessage& status, bool held)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    if (s_grace.active)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s_grace.end -
                                                                                std::chrono::steady_clock::now());
        status.addField(kKeptForMember, s_grace.holderName);
        status.addField(kKeptMsMember, static_cast<long long>(std::max<long long>(0, left.count())));
        return;
    }
    if (!held && s_freed.set && s_freed.how != FreedHow::Pending)
    {
        status.addField(kFreedFromMember, s_freed.holderName);
        status.addField(kFreedHowMember, std::string(freedHowName(s_freed.how)));
    }
}

/// What the grace says of a newcomer.
enum class GraceClaim
{
    None,   ///< no grace: the first-comer rule
    Holder, ///< the holder's session is back
    Other,  ///< kept for somebody else
};

GraceClaim graceClaim(const std::string& session, const std::string& host)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    if (!s_grace.active)
        return GraceClaim::None;
    return sameSessionOrHost(s_grace.session, s_grace.host, session, host) ? GraceClaim::Holder : GraceClaim::Other;
}

/// Ends the grace without settling: keyboard and mouse have a holder again.
/// Returns the grace that ended (inactive when none ran).
KeyboardMouseGrace endGraceHeld(const std::string& why)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    if (s_grace.active)
        KIV_COMP_DEBUG(KIV_COMP_MUSER, "Keyboard and mouse grace for " + s_grace.holderId + " ended: " + why);
    const KeyboardMouseGrace ended = s_grace;
    s_grace = KeyboardMouseGrace();
    return ended;
}

/// Keyboard and mouse went to byName while the grace's holder was away.
void noteTakenWhileAway(const KeyboardMouseGrace& grace, const std::string& byName)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    s_taken.set = true;
    s_taken.session = grace.session;
    s_taken.host = grace.host;
    s_taken.byName = byName;
}

/// For a newcomer of the user whose keyboard and mouse went to somebody else
/// while it was away: to whom (said once), else "".
std::string takenWhileAwayFrom(const std::string& session, const std::string& host)
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    if (!s_taken.set || !sameSessionOrHost(s_taken.session, s_taken.host, session, host))
        return "";
    const std::string byName = s_taken.byName;
    s_taken = KeyboardMouseTaken();
    return byName;
}

/// A local client is kept from keyboard and mouse unless its settings allow them.
bool localLimited(bool localHost)
{
    return localHost && !s_localhostKBMAutoAssign.get() && s_bLocalHostAccessLimited.get();
}

/// A listed client that keyboard and mouse may go to without a host's grant.
bool mayReceiveKBM(ClientProxy* proxy)
{
    return !proxy->m_videoPaused.load() && !localLimited(proxy->m_isLocalHost.load());
}

// Every fourth client-list update is logged at debug level. The hub, the
// worker and the web handlers all send updates.
std::atomic<unsigned int> s_updateCycle{0};

} // namespace

// ---------------------------------------------------------------- admission

void Server::handleSocketConnectEvent(ServerSocketEvent* event)
{
    KIV_TRACE(hubName() + ": Adding socket to ClientProxy");
    assertOnThread(m_ServerInstance.load(), "Server::handleSocketConnectEvent");
    if (event == nullptr || event->m_socket == nullptr || event->m_socket->m_closed.load())
    {
        KivLogger::error(hubName() + ": Received invalid ServerSocketEvent");
        return;
    }
    KivWebSocket* socket = event->m_socket;
    Poco::AutoPtr<GuestInvite> invite = event->m_guestInvite;
    const std::string userName = event->m_userName;
    const std::string language = event->m_language;
    const bool video = socket->m_videoSocket;
    const bool audio = socket->m_audioSocket;
    const bool native = event->m_isNativeClient;
    socket->setSendTimeout(video ? m_videoSendTimeout.load() : m_ctrlSendTimeout.load());

    const std::string socketClientId = socket->getClientID();
    ClientProxy* proxy = lookupClientProxy(socketClientId);
    std::shared_ptr<UserSession> session;
    if (refuseSocketOfEndedSession(event, proxy, session))
        return;
    bool newClient = false;
    if (proxy != nullptr)
    {
        if (!native && !video && !audio)
        {
            KivLogger::error("Received ctrl socket for existing client, " + socket->m_address);
            dropSocket(event);
            return;
        }
        if (video && native)
        {
            KivLogger::error("Received video socket request for native client, " + socket->m_address);
            dropSocket(event);
            return;
        }
        if (!sameWebSession(proxy, socket))
        {
            KivLogger::error("Received socket of another web session for client " + socketClientId + ", " +
                             socket->m_address);
            dropSocket(event);
            return;
        }
    }
    else
    {
        if (video)
        {
            KivLogger::error("Received video socket for non-existing client: " + socketClientId);
            dropSocket(event);
            return;
        }
        if (native)
        {
            KivLogger::error("Received native client control socket for non-existing client: " + socketClientId);
            dropSocket(event);
            return;
        }
        if (audio)
        {
            KivLogger::error("Received audio socket for non-existing client: " + socketClientId);
            dropSocket(event);
            return;
        }
        const int maxClients = effectiveMaxClientCount();
        if (maxClients >= 0 && clientListSize() + 1 > static_cast<uint64_t>(maxClients))
        {
            KivLogger::error("Max number of clients reached, refusing connection of peer " + socket->m_address);
            dropSocket(event);
            return;
        }
        bool giveKBM = false;
        {
            KivScopedLock lock(&m_clientListMutex);
            giveKBM = !keyboardMouseControlIsAquired();
        }
        // After a hiccup they wait for the user who held them.
        const GraceClaim grace = graceClaim(socket->m_sessionToken, socket->m_host);
        if (grace == GraceClaim::Other)
            giveKBM = false;
        if (localLimited(socket->isLocalHost()))
        {
            KivLogger::notice("Initially no keyboard/mouse access: " + socket->m_address);
            giveKBM = false;
        }
        // A guest gets keyboard and mouse only from a host's grant, or back
        // after a hiccup while a host is there and its video runs.
        if (!invite.isNull())
            giveKBM = giveKBM && grace == GraceClaim::Holder && !m_guestVideoPaused.load() && getHostCount() > 0;
        const bool guest = !invite.isNull();
        proxy = new ClientProxy(userName, event->m_isServerAdmin, invite, m_guestVideoPaused.load() && guest,
                                m_guestAudioPaused.load() && guest, session, language);
        newClient = true;
        if (socket->isLocalHost())
            proxy->m_isLocalHost.store(true);
        std::string action = "viewing your screen";
        if (giveKBM)
        {
            action = "accessing your computer";
            updateClientKBMStatus(proxy, true);
            if (grace == GraceClaim::Holder)
                endGraceHeld(proxy->id() + " of the same user came back");
        }
        const std::string notice = proxy->displayName() + " is " + action;
        if (userNotificationsEnabled())
            notifySessionOwner(notice);
        KivLogger::notice(proxy->id() + ": " + notice);
    }
    if (newClient || audio)
        KIV_COMP_DEBUG(KIV_COMP_SMGNT, "Assigned client ID " + proxy->id() + " to " + socket->m_address);

    if (proxy->addSocket(video, audio, native, socket, event->m_displayIndex))
    {
        if (newClient)
        {
            {
                KivScopedLock lock(&m_clientListMutex);
                m_clientList.push_front(proxy);
                m_clientListSize.store(m_clientList.size());
            }
            proxy->sendClientID();
            if (!proxy->m_hasKBMAccess.load())
            {
                const std::string byName = takenWhileAwayFrom(proxy->sessionId(), proxy->clientHost());
                if (!byName.empty())
                {
                    KIV_COMP_DEBUG(KIV_COMP_MUSER, proxy->id() + ": Telling that keyboard and mouse went to " +
                                                       byName + " while it was away");
                    proxy->tellKBMTakenBy(byName, true);
                }
            }
            int pending = m_clientRequestPending.load();
            while (pending > 0 && !m_clientRequestPending.compare_exchange_weak(pending, pending - 1))
            {
            }
            updateAllMUClients(nullptr, "client connected (" + proxy->id() + ")");
        }
        userAction();
        return;
    }
    KivLogger::error(proxy->id() + ": Failed to add Socket for peer " + socket->m_address);
    if (newClient)
        delete proxy;
    dropSocket(event);
}

void Server::handleSocketTunnelConnectEvent(ServerTunnelSocketEvent*& event)
{
    KIV_DEBUG(hubName() + ": Adding tunnel socket to ClientProxy");
    if (event == nullptr || event->m_socket == nullptr)
    {
        KivLogger::error(hubName() + ": Received invalid ServerTunnelSocketEvent");
        return;
    }
    KivWebSocket* socket = event->m_socket;
    socket->setSendTimeout(m_ctrlSendTimeout.load());
    ClientProxy* proxy = lookupClientProxy(socket->getClientID());
    if (proxy != nullptr && !sameWebSession(proxy, socket))
    {
        KivLogger::error("Received socket of another web session for client " + socket->getClientID() + ", " +
                         socket->m_address);
        proxy = nullptr;
    }
    else if (proxy != nullptr && proxy->webSessionEnded())
    {
        KivLogger::notice("Refused tunnel socket for client " + socket->getClientID() + ", its web session ended");
        proxy = nullptr;
    }
    else if (proxy == nullptr)
        KivLogger::error("Received tunnel socket for non-existing client: " + socket->getClientID());
    if (proxy != nullptr)
    {
        proxy->addEvent(event);
        userAction();
        event = nullptr;
        return;
    }
    delete event->m_socket;
    event->m_socket = nullptr;
}

bool Server::requestClientConnect()
{
    KivScopedLock lock(&m_clientListMutex);
    const int limit = effectiveMaxClientCount();
    const uint64_t clients = m_clientList.size();
    const int pending = m_clientRequestPending.load();
    if (clients + static_cast<uint64_t>(pending) < static_cast<uint64_t>(static_cast<int64_t>(limit)))
    {
        const int now = m_clientRequestPending.fetch_add(1) + 1;
        KIV_DEBUG("Server: Accepting new client " + std::to_string(clients) + "/" + std::to_string(now));
        return true;
    }
    KIV_DEBUG("Server: Rejecting new client " + std::to_string(clients) + "/" + std::to_string(pending));
    return false;
}

bool Server::checkClientReconnect(Poco::Net::SocketAddress address)
{
    const std::string host = KivWebSocket::getHostString(address);
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
    {
        if (proxy->clientHost() == host)
        {
            KIV_DEBUG("Server: Client found in list");
            return true;
        }
    }
    KIV_DEBUG("Server: Client not found in list");
    return false;
}

// ---------------------------------------------------------------- hosts and guests

bool Server::keyboardMouseControlIsAquired()
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (proxy->m_hasKBMAccess.load())
            return true;
    return false;
}

int Server::getHostCount()
{
    KivScopedLock lock(&m_clientListMutex);
    int count = 0;
    for (ClientProxy* proxy : m_clientList)
        if (!proxy->isGuest())
            ++count;
    return count;
}

bool Server::getConnectedHost(std::string& name)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
    {
        if (!proxy->isGuest())
        {
            name = proxy->m_userName;
            return true;
        }
    }
    return false;
}

namespace {

// The web session of each client given keyboard and mouse, by client id,
// taken on the hub thread, so that web threads can ask about a session.
std::mutex s_kbmSessionsMutex;
std::map<std::string, std::string> s_kbmSessions;

} // namespace

bool Server::sessionHoldsKBM(const std::string& sessionID)
{
    if (sessionID.empty())
        return false;
    KivScopedLock lock(&m_clientListMutex);
    std::lock_guard<std::mutex> sessions(s_kbmSessionsMutex);
    for (ClientProxy* proxy : m_clientList)
    {
        const auto held = s_kbmSessions.find(proxy->id());
        if (proxy->m_hasKBMAccess.load() && held != s_kbmSessions.end() && held->second == sessionID)
            return true;
    }
    return false;
}

void Server::updateClientKBMStatus(ClientProxy* proxy, bool give)
{
    const bool had = proxy->m_hasKBMAccess.load();
    {
        std::lock_guard<std::mutex> sessions(s_kbmSessionsMutex);
        if (give)
            s_kbmSessions[proxy->id()] = proxy->sessionId();
        else
            s_kbmSessions.erase(proxy->id());
    }
    // The download monitor follows the holder of keyboard and mouse.
    if (give && !proxy->m_hasKBMAccess.load())
    {
        forgetHandsNotes();
        proxy->assignKBMAccess();
        if (FileDownloadMonitor::enabled())
            FileDownloadMonitor::startFileDownloadMonitor(proxy->id());
        // The new holder may upload at once: its folder must be ready.
        if (s_bFileUploadEnabled.get())
            FileUploadHandler::initFileUpload();
    }
    else if (!give && proxy->m_hasKBMAccess.load())
    {
        proxy->revokeKBMAccess();
        if (FileDownloadMonitor::enabled())
            FileDownloadMonitor::stopFileDownloadMonitor(proxy->id());
    }
    // A guest's session may upload only while one of its clients holds
    // keyboard and mouse: its clients learn the change with the upload bit.
    if (proxy->isGuest() && had != proxy->m_hasKBMAccess.load())
    {
        const std::string session = proxy->sessionId();
        const bool mayUpload = sessionHoldsKBM(session);
        proxy->m_sessionMayUpload.store(mayUpload);
        proxy->addEvent(new ClientMessageEvent(KivEvent::CP_UpdateConfig, -1));
        KivScopedLock lock(&m_clientListMutex);
        for (ClientProxy* other : m_clientList)
            if (other != proxy && !session.empty() && other->sessionId() == session)
            {
                other->m_sessionMayUpload.store(mayUpload);
                other->addEvent(new ClientMessageEvent(KivEvent::CP_UpdateConfig, -1));
            }
    }
}

bool Server::enableKBMAccess(const std::string& clientId)
{
    userAction();
    ClientProxy* proxy = lookupClientProxy(clientId);
    if (proxy == nullptr)
    {
        KivLogger::warning("Can't enable keyboard and mouse access for " + clientId + ".  Client ID does not exist.");
        return false;
    }
    if (proxy->m_videoPaused.load())
    {
        KivLogger::warning("Can't enable keyboard and mouse access for " + clientId + ".  Client's video is paused.");
        return false;
    }
    if (proxy->m_hasKBMAccess.load())
        return true;
    KivScopedLock lock(&m_clientListMutex);
    const std::string byName = proxy->displayName();
    for (ClientProxy* other : m_clientList)
        if (other->m_hasKBMAccess.load())
        {
            // Its page says who has them now.
            other->tellKBMTakenBy(byName, false);
            updateClientKBMStatus(other, false);
        }
    updateClientKBMStatus(proxy, true);
    // A host's choice outranks what was kept for a hiccup; the holder's
    // page, when back, learns where they went.
    const KeyboardMouseGrace ended = endGraceHeld("granted to " + clientId);
    if (ended.active)
        noteTakenWhileAway(ended, byName);
    updateAllMUClients(nullptr, "Granted KBM access");
    return true;
}

bool Server::disableKBMAccess(const std::string& clientId)
{
    KivScopedLock lock(&m_clientListMutex);
    userAction();
    ClientProxy* proxy = lookupClientProxy(clientId);
    if (proxy == nullptr)
    {
        KivLogger::warning("Can't disable keyboard and mouse access for " + clientId + ".  Client ID does not exist.");
        return false;
    }
    if (proxy->m_hasKBMAccess.load())
    {
        updateClientKBMStatus(proxy, false);
        noteFreed(proxy->id(), proxy->displayName(), FreedHow::Released);
        updateAllMUClients(nullptr, "Revoked KBM access");
    }
    return true;
}

bool Server::revokeKBMGuestAccess()
{
    KivScopedLock lock(&m_clientListMutex);
    bool any = false;
    for (ClientProxy* proxy : m_clientList)
    {
        if (proxy->isGuest() && proxy->m_hasKBMAccess.load())
        {
            KIV_DEBUG(proxy->id() + ": Revoking keyboard access");
            updateClientKBMStatus(proxy, false);
            any = true;
        }
    }
    if (any)
        updateAllMUClients(nullptr, "Removed guest kbm access");
    return any;
}

bool Server::pauseGuestStreams(bool video, bool audio)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
    {
        if (!proxy->isGuest())
            continue;
        if (video)
        {
            KIV_DEBUG(hubName() + ": Pausing client '" + proxy->id() + "' video transmission");
            proxy->pauseVideo();
        }
        if (audio)
        {
            KIV_DEBUG(hubName() + ": Pausing client '" + proxy->id() + "' audio transmission");
            proxy->pauseAudio();
        }
    }
    return true;
}

bool Server::resumeGuestStreams(bool video, bool audio)
{
    {
        KivScopedLock lock(&m_clientListMutex);
        for (ClientProxy* proxy : m_clientList)
        {
            if (!proxy->isGuest())
                continue;
            if (video)
            {
                KIV_DEBUG(hubName() + ": Resuming client '" + proxy->id() + "' video transmission");
                proxy->resumeVideo();
            }
            if (audio)
            {
                KIV_DEBUG(hubName() + ": Resuming client '" + proxy->id() + "' audio transmission");
                proxy->resumeAudio();
            }
        }
    }
    if (video)
        sendVideoSourceUpdate(VSE_GENERATE_IDFRAME);
    return true;
}

bool Server::processHostConnect(ClientProxy* proxy)
{
    userAction();
    {
        KivScopedLock lock(&m_clientListMutex);
        if (m_clientList.empty() || getHostCount() > 0)
            return true;
    }
    KIV_DEBUG(hubName() + ": Host rejoined session (" + proxy->id() + ")");
    resumeGuestStreams(true, true);
    proxy->resumeVideo();
    proxy->resumeAudio();
    KvlServerWorkThread::cancelRemoveGuestsRequest();
    return true;
}

bool Server::processGuestConnect(ClientProxy* proxy)
{
    userAction();
    if (!proxy->m_guestInvite.isNull())
        proxy->m_guestInvite->inviteStatus(GuestActive);
    if (getHostCount() > 0)
        return true;
    updateClientKBMStatus(proxy, false);
    proxy->pauseVideo();
    return true;
}

bool Server::processHostLeave(ClientProxy* proxy)
{
    settleFreedHow(proxy);
    const bool hostRemains = getHostCount() > 0;
    if (!hostRemains)
    {
        bool lostHost = true;
        if (proxy->m_signedOut.load())
        {
            KIV_DEBUG(hubName() + ": Last host signed off (" + proxy->id() + ")");
            Invite::cancelAllInvites();
            if (m_muKickGuestWhenNoHost.get())
            {
                disconnectGuests(false);
                lostHost = false;
            }
        }
        else
            KIV_DEBUG(hubName() + ": Last host left session (" + proxy->id() + ")");
        if (lostHost && clientListSize() > 0)
        {
            revokeKBMGuestAccess();
            pauseGuestStreams(true, true);
            KvlServerWorkThread::addRemoveGuestsRequest();
        }
    }
    if (clientListSize() == 0)
        UserSession::cleanUserSessions();
    updateAllMUClients(nullptr, "Host left session (" + proxy->id() + ")");
    return true;
}

bool Server::processGuestLeave(ClientProxy* proxy)
{
    settleFreedHow(proxy);
    if (!proxy->m_guestInvite.isNull())
    {
        if (proxy->m_signedOut.load())
            proxy->m_guestInvite->inviteStatus(GuestCanceled);
        else
        {
            const GuestInviteState state = proxy->m_guestInvite->state();
            if (state != GuestRejected && state != GuestCanceled)
            {
                KIV_DEBUG(proxy->id() + ": disconnected");
                proxy->m_guestInvite->inviteStatus(GuestDisconnected);
            }
            KvlServerWorkThread::addCleanUpGuestsRequest();
        }
    }
    if (clientListSize() == 0)
        UserSession::cleanUserSessions();
    updateAllMUClients(proxy, "Guest left");
    return true;
}

bool Server::disconnectGuests(bool serverShutdown, int shutdownCode)
{
    const int guestCode = !serverShutdown ? 70 : shutdownCode == 72 ? 72 : 74;
    KivScopedLock lock(&m_clientListMutex);
    std::vector<ClientProxy*> guests;
    for (ClientProxy* proxy : m_clientList)
        if (proxy->isGuest())
            guests.push_back(proxy);
    KIV_DEBUG(hubName() + ": Disconnecting all guests: " + std::to_string(clientListSize()) + " active clients");
    int count = 0;
    for (ClientProxy* guest : guests)
    {
        const std::string name = guest->displayName();
        guest->m_guestInvite->inviteStatus(GuestRejected);
        UserSession::removeGuestSessionID(guest->m_guestInvite);
        guest->sendDisconnectMessage(-1, guestCode);
        if (removeClientProxyFromList(guest))
        {
            stopProxy(guest);
            KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_SMGNT, guest->id() + ": Kicked " + name);
            ++count;
        }
        else
            KivLogger::warning(guest->id() + ": Can't kick " + name + ": An unexpected error occurred");
    }
    if (count > 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS, hubName() + ": Disconnected " + std::to_string(count) + " guest clients");
        if (!serverShutdown)
            updateAllMUClients(nullptr, "Disconnected all guest clients");
    }
    m_clientListSize.store(m_clientList.size());
    return true;
}

bool Server::confirmGuestUserConnect(std::string guestName, std::string inviteKey)
{
    KivScopedLock lock(&m_clientListMutex);
    if (getHostCount() > 0)
    {
        for (ClientProxy* proxy : m_clientList)
            if (!proxy->isGuest())
                proxy->sendConfirmGuestUserConnect(guestName, inviteKey);
        return true;
    }
    KivLogger::information("No host present, can't confirm guest " + guestName);
    return false;
}

bool Server::startReconnectCleanUpTimer()
{
    KvlServerWorkThread::addCleanUpConnectConfirmRequest();
    return true;
}

// ---------------------------------------------------------------- keyboard-and-mouse grace

void Server::keepKeyboardMouseForHolder(ClientProxy* holder)
{
    assertOnThread(m_ServerInstance.load(), "Server::keepKeyboardMouseForHolder");
    // A sign-out, a kick or a close by the user lets them go at once.
    if (holder->m_signedOut.load())
        return;
    const int code = holder->m_disconnectCode.load();
    if (code != 0 ? !pageReconnectsAfter(code) : !holder->m_connectionLost.load())
        return;
    const int graceMs = m_muKeyboardMouseGrace.get();
    if (graceMs <= 0)
        return;
    const std::string session = holder->sessionId();
    const std::string host = holder->clientHost();
    {
        // The holder's page may be back already, its new client admitted
        // before the old one was gone.
        KivScopedLock lock(&m_clientListMutex);
        for (ClientProxy* proxy : m_clientList)
        {
            if (!sameSessionOrHost(session, host, proxy->sessionId(), proxy->clientHost()) || !mayReceiveKBM(proxy) ||
                (proxy->isGuest() && getHostCount() == 0))
                continue;
            KIV_COMP_DEBUG(KIV_COMP_MUSER, proxy->id() + ": Keyboard and mouse back from " + holder->id());
            updateClientKBMStatus(proxy, true);
            updateAllMUClients(nullptr, "Granted KBM access");
            return;
        }
    }
    std::lock_guard<std::mutex> lock(s_graceMutex);
    // Kept, not free: the pages are told for whom.
    s_freed = KeyboardMouseFreed();
    s_taken = KeyboardMouseTaken();
    s_grace.active = true;
    s_grace.settle = false;
    s_grace.endedHow = FreedHow::GraceOver;
    s_grace.session = session;
    s_grace.host = host;
    s_grace.holderId = holder->id();
    s_grace.holderName = holder->displayName();
    s_grace.end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    KIV_COMP_DEBUG(KIV_COMP_MUSER, "Keyboard and mouse kept for the user of " + holder->id() + " for " +
                                       std::to_string(graceMs) + " ms (ended with code " + std::to_string(code) +
                                       (code == 0 ? ", connection lost)" : ")"));
}

void Server::settleKeyboardMouseGrace()
{
    KeyboardMouseGrace ended;
    {
        std::lock_guard<std::mutex> lock(s_graceMutex);
        if (s_grace.active && std::chrono::steady_clock::now() >= s_grace.end)
        {
            KIV_COMP_DEBUG(KIV_COMP_MUSER, "Keyboard and mouse grace for " + s_grace.holderId + " ended: time is up");
            s_grace.active = false;
            s_grace.settle = true;
            s_grace.endedHow = FreedHow::GraceOver;
        }
        if (!s_grace.settle)
            return;
        ended = s_grace;
        s_grace = KeyboardMouseGrace();
    }
    ClientProxy* chosen = nullptr;
    {
        KivScopedLock lock(&m_clientListMutex);
        if (!keyboardMouseControlIsAquired())
        {
            // The first-comer rule, late: the earliest admitted host (the
            // list is newest first).
            for (auto it = m_clientList.rbegin(); it != m_clientList.rend() && chosen == nullptr; ++it)
                if (!(*it)->isGuest() && mayReceiveKBM(*it))
                    chosen = *it;
            if (chosen != nullptr)
            {
                const std::string notice = chosen->displayName() + " is accessing your computer";
                if (userNotificationsEnabled())
                    notifySessionOwner(notice);
                KivLogger::notice(chosen->id() + ": " + notice);
                updateClientKBMStatus(chosen, true);
                if (ended.endedHow == FreedHow::GraceOver)
                    noteTakenWhileAway(ended, chosen->displayName());
            }
            else
                noteFreed(ended.holderId, ended.holderName, ended.endedHow);
        }
    }
    // Every page learns that nothing is kept any more.
    updateAllMUClients(nullptr, chosen != nullptr ? "Granted KBM access" : "Keyboard and mouse grace ended");
}

void Server::endKeyboardMouseGrace(const std::string& webSessionId)
{
    if (webSessionId.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(s_graceMutex);
        if (!s_grace.active || s_grace.session != webSessionId)
            return;
        KIV_COMP_DEBUG(KIV_COMP_MUSER, "Keyboard and mouse grace for " + s_grace.holderId + " ended: signed out");
        s_grace.active = false;
        s_grace.settle = true;
        s_grace.endedHow = FreedHow::SignedOut;
    }
    // The hub settles when it brings the clients' status up to date.
    if (Server* hub = m_ServerInstance.load())
        hub->addEvent(new BaseInternalEvent(KivEvent::CP_UpdateClients));
}

void Server::forgetKeyboardMouseGrace()
{
    std::lock_guard<std::mutex> lock(s_graceMutex);
    s_grace = KeyboardMouseGrace();
    s_freed = KeyboardMouseFreed();
    s_taken = KeyboardMouseTaken();
}

void Server::noteKeyboardMouseHolderLeaving(ClientProxy* holder)
{
    // How they became free is known once the holder is gone for good
    // (settleFreedHow); a grace started meanwhile takes its place.
    noteFreed(holder->id(), holder->displayName(), FreedHow::Pending);
}

// ---------------------------------------------------------------- status broadcast

bool Server::genMUClientList(std::string& message, ClientProxy* exclude, std::string& summary)
{
    if (clientListSize() == 0)
        return false;
    KivScopedLock lock(&m_clientListMutex);
    KivMessage status(KvlCSCom::MU_SVR_CLNT_STATUS);
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    bool held = false;
    for (ClientProxy* proxy : m_clientList)
    {
        held = held || proxy->m_hasKBMAccess.load();
        if (proxy == exclude)
            continue;
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
        proxy->assembleClientInfo(object, summary);
        list->add(object);
    }
    status.addArray(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST, list);
    addHandsNotes(status, held);
    message = status.toString();
    return list->size() > 0;
}

bool Server::updateAllMUClients(ClientProxy* exclude, const std::string& reason)
{
    KIV_TRACE("Generating updated status message");
    std::string message;
    std::string summary;
    if (!genMUClientList(message, exclude, summary))
        return true;
    KIV_TRACE("Generated updated status message");
    int sent = 0;
    {
        KivScopedLock lock(&m_clientListMutex);
        KIV_TRACE("Sending updated status message");
        for (ClientProxy* proxy : m_clientList)
        {
            if (proxy == exclude)
                continue;
            proxy->sendMUUpdate(message);
            ++sent;
        }
    }
    if (sent > 0)
    {
        if (s_updateCycle.fetch_add(1) % 4 != 0)
            KIV_TRACE("Clients: " + summary);
        else
        {
            if (!reason.empty())
                summary += " - " + reason;
            KIV_DEBUG("Clients: " + summary);
        }
    }
    return true;
}

bool Server::updateAllClients(std::string text, std::string name, bool hostsOnly)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (!hostsOnly || !proxy->isGuest())
            proxy->sendControlMessage(text, name, true);
    return true;
}

} // namespace kiv
