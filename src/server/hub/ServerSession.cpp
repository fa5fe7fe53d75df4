// Console session changes, the auto-lock action and the resolution access
// limit of the server hub.

#include "ClientProxy.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KvlServerWorkThread.h"
#include "OSSession.h"
#include "Server.h"
#include "VirtualHereSupport.h"
#include "webserver/FileUploadHandler.h"
#include "webserver/UserSession.h"

#include <vector>

namespace kiv {

std::atomic<bool> AccesssLimitTimer::m_first{true};

namespace {

/// Takes the client off the list, sends it the code of its end and stops
/// it; false when it was no longer listed. Leaving the list takes its
/// keyboard and mouse before it can read its end: nothing it sends after
/// that reaches the desktop, whether it heeds the end or not.
bool endClient(ClientProxy* proxy, int code)
{
    if (!Server::removeClientProxyFromList(proxy))
        return false;
    proxy->sendDisconnectMessage(-1, code);
    Server::stopProxy(proxy);
    return true;
}

} // namespace

// ---------------------------------------------------------------- console session

void Server::updateComponents(SessionChangeEvent event, std::string userName)
{
    if (m_ServerInstance.load() == nullptr)
        return;
    switch (static_cast<int>(event))
    {
    case SessionChangeLogIn:
        s_isSessionChange.store(true);
        s_isSessionChangeLogIn.store(true);
        shutdown(114, true);
        return;
    case SessionChangeRestart:
        s_isSessionChange.store(true);
        s_isSessionChangeLogIn.store(false);
        shutdown(114, true);
        return;
    case SessionChangeUpdate:
        break;
    default:
        KivLogger::critical("Unexpected SessionChangeEvent, " + std::to_string(static_cast<int>(event)));
        return;
    }
    KivScopedLock lock(&m_clientListMutex);
    // The upload folder belongs to the console user: resolve it for the new one.
    const bool uploadBefore = FileUploadHandler::uploadUsable();
    if (s_bFileUploadEnabled.get())
        FileUploadHandler::initFileUpload();
    if (FileUploadHandler::uploadUsable() != uploadBefore)
    {
        KIV_COMP_DEBUG(KIV_COMP_FILEUPLD, "Updating clients as session has changed");
        sendEventToClients(KivEvent::CP_UpdateConfig, -1);
    }
    if (!OSSession::isLoginSession())
    {
        KIV_COMP_DEBUG(KIV_COMP_AUTH | KIV_COMP_SMGNT,
                       "New user logged in '" + userName + "', disconnecting other OS users");
        disconnectOtherOSClients(userName);
    }
    for (ClientProxy* proxy : m_clientList)
        proxy->addEvent(new ClientInternalEvent(KivEvent::VS_InitializeVideoSource, -1));
    KIV_DEBUG("Server: Restarted any active video sources");
    if (g_bVirtualHereCurrentlyEnabled.load())
    {
        sendEventToClients(KivEvent::CP_UpdateConfig, -1);
        KIV_DEBUG("Server: Updated client UIs");
    }
}

bool Server::disconnectOtherOSClients(std::string)
{
    KivScopedLock lock(&m_clientListMutex);
    const std::string hub = getServer()->id();
    std::vector<ClientProxy*> chosen;
    for (ClientProxy* proxy : m_clientList)
    {
        if (proxy->isGuest() || proxy->m_isAdmin)
            continue;
        if (OSSession::isConsoleUser(proxy->m_userName))
            continue;
        KivLogger::notice("Disconnecting session of '" + proxy->m_userName +
                          "' because a different user logged into OS");
        chosen.push_back(proxy);
    }
    if (!chosen.empty())
        KIV_COMP_DEBUG(KIV_COMP_SMGNT,
                       hub + ": Disconnecting other logins: " + std::to_string(chosen.size()) + " clients to remove");
    int count = 0;
    for (ClientProxy* proxy : chosen)
    {
        const std::string session = proxy->sessionId();
        // A socket of the session still on its way in hears 211 as well.
        if (!session.empty())
            UserSession::removeUserSession(session, nullptr, 211);
        if (endClient(proxy, 211))
        {
            KIV_COMP_DEBUG(KIV_COMP_SMGNT, proxy->id() + ": Disconnected " + proxy->m_userName);
            ++count;
        }
        else
            KivLogger::warning(proxy->id() + ": Can't disconect " + proxy->m_userName +
                               ": An unexpected error occurred");
    }
    m_clientListSize.store(m_clientList.size());
    if (count > 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_SMGNT, hub + ": Disconnected " + std::to_string(count) + " os clients");
        return true;
    }
    return false;
}

int Server::endWebSessionClients(const std::string& webSessionId, int code)
{
    // Without sign-in clients have no web session: none is ended by this.
    if (webSessionId.empty())
        return 0;
    KivScopedLock lock(&m_clientListMutex);
    std::vector<ClientProxy*> chosen;
    for (ClientProxy* proxy : m_clientList)
        if (proxy->sessionId() == webSessionId)
            chosen.push_back(proxy);
    int count = 0;
    for (ClientProxy* proxy : chosen)
    {
        KivLogger::notice(proxy->id() + ": Ending client of '" + proxy->m_userName + "', its web session ended (" +
                          std::to_string(code) + ")");
        // Signed out, by either entry, as message 89 does: the last host's
        // leave then cancels the invitations and ends the guests.
        proxy->m_signedOut.store(true);
        // Leaving the list releases its keyboard and mouse at once, as any
        // end does that does not ask the client back.
        if (endClient(proxy, code))
            ++count;
    }
    m_clientListSize.store(m_clientList.size());
    if (count > 0)
        KIV_COMP_DEBUG(KIV_COMP_SMGNT,
                       getServer()->id() + ": Ended " + std::to_string(count) + " clients of an ended web session");
    return count;
}

void Server::doAutoLock()
{
    KivLogger::error("ScreenSaver activation not supported on MacOS");
}

void Server::cleanUserSessionCache()
{
    if (clientListSize() == 0)
        UserSession::cleanUserSessions();
}

// ---------------------------------------------------------------- resolution access limit

bool Server::accessLimited(bool limitedOnly)
{
    if (limitedOnly)
        return m_autoLockIsLimited.load();
    return KvlServerWorkThread::hasAccessLimitTimer() || m_autoLockIsLimited.load();
}

bool Server::enableAccessLimitation(bool fromTimer)
{
    if (!fromTimer)
    {
        if (KvlServerWorkThread::hasAccessLimitTimer())
            return false;
        if (KvlServerWorkThread::startAccessLimitTimer())
        {
            KIV_DEBUG("Started access control timer");
            return true;
        }
        return false;
    }
    if (m_autoLockIsLimited.exchange(true))
        return false;
    KIV_DEBUG("Revoking access to system");
    // The configured maximum stays as it is (a configuration save meanwhile
    // must not write 0): admission reads effectiveMaxClientCount instead.
    m_autoLockClientCount.store(m_maxClientCount.get());
    disconnectAllClients(72);
    KivLogger::warning("Disabled access to server");
    return true;
}

int Server::effectiveMaxClientCount()
{
    return m_autoLockIsLimited.load() ? 0 : m_maxClientCount.get();
}

namespace {

void grantAccess()
{
    KIV_DEBUG("Granting access to system");
    Server::m_autoLockClientCount.store(0);
    Server::m_autoLockIsLimited.store(false);
    KivLogger::warning("Enabled access to server");
}

} // namespace

bool Server::disableAccessLimitation(bool fromTimer)
{
    if (!fromTimer)
    {
        // Also withdraws a start the worker has not carried out yet.
        if (KvlServerWorkThread::stopAccessLimitTimer())
            KivLogger::warning("Stopped access control timer");
        if (KvlServerWorkThread::hasAccessLimitTimer() || m_autoLockIsLimited.load())
            grantAccess();
        else
            KIV_TRACE("Access already granted");
        return true;
    }
    if (m_autoLockIsLimited.load())
        grantAccess();
    else
        KIV_TRACE("Access already granted");
    return true;
}

void AccesssLimitTimer::onTimer(Poco::Timer&)
{
    if (m_first.exchange(false))
        KIV_DEBUG("ClientPollTimer: Started");
    if (Server::accessLimited(true))
    {
        KIV_DEBUG("Allowing access to system");
        Server::disableAccessLimitation(true);
    }
    else
    {
        KIV_DEBUG("Revoking access to system");
        Server::enableAccessLimitation(true);
    }
}

} // namespace kiv
