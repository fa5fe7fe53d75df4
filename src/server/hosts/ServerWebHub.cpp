/*
 * Gives the web server its view of the server core: settings and client queries are answered by
 * Server, downloads by the download monitor and guest sign-in by the invitation list. Most calls
 * are direct pass-throughs that keep no state. Two do more: admitGuest() collects the outcome of
 * an admission into one value, and endForRestart() brings the process to an orderly end.
 */
#include "ServerWebHub.h"

#include "ClientProxySender.h"
#include "FileDownloadMonitor.h"
#include "Invite.h"
#include "KivExit.h"
#include "KivLogger.h"
#include "Server.h"
#include "webserver/WebSocketServer.h"

#include <string>
#include <thread>

namespace kiv {

namespace {

// How long an ending process waits, for all clients together, until their
// last messages are written.
constexpr int kFlushBeforeExitMS = 2000;

} // namespace

bool ServerWebHub::install()
{
    static ServerWebHub s_instance;
    WebHub::install(&s_instance);
    return true;
}

bool ServerWebHub::useHTTPS()
{
    return Server::useHTTPS();
}

uint16_t ServerWebHub::port()
{
    return Server::m_port.get();
}

std::string ServerWebHub::pathPrefix()
{
    return Server::servedPathPrefix();
}

std::string ServerWebHub::sameOriginHeadersMode()
{
    return Server::m_sameOriginHeadersMode.get();
}

std::string ServerWebHub::cookieSameSite()
{
    return Server::getCookieSameSite();
}

int ServerWebHub::maxClientCount()
{
    return Server::effectiveMaxClientCount();
}

bool ServerWebHub::reconfirmGuests()
{
    return Server::m_muReconfirmGuests.get();
}

uint64_t ServerWebHub::clientListSize()
{
    return Server::clientListSize();
}

bool ServerWebHub::requestClientConnect()
{
    return Server::requestClientConnect();
}

bool ServerWebHub::checkClientReconnect(const Poco::Net::SocketAddress& address)
{
    return Server::checkClientReconnect(address);
}

bool ServerWebHub::getConnectedHost(std::string& name)
{
    return Server::getConnectedHost(name);
}

GuestAdmission ServerWebHub::admitGuest(const std::string& inviteKey, const std::string& guestName)
{
    GuestAdmission admission;
    // With false, an expired, deleted or invalid invitation yields null, so it looks to the caller
    // just like an unknown key. The counted reference keeps the invitation alive even if another
    // thread drops it from the list meanwhile.
    Invite::Ptr invite = Invite::getInviteByInviteKey(inviteKey, false);
    if (invite.isNull())
        return admission;
    admission.inviteFound = true;
    admission.verdict = invite->admitGuest(guestName);
    admission.inviteKey = invite->inviteKey();
    // Looked up after the admission, so that an entry just created by it is found. It is null when
    // a new name was refused.
    admission.guest = invite->getGuestInvite(guestName);
    return admission;
}

bool ServerWebHub::confirmGuestUserConnect(const std::string& guestName, const std::string& inviteKey)
{
    return Server::confirmGuestUserConnect(guestName, inviteKey);
}

bool ServerWebHub::startReconnectCleanUpTimer()
{
    return Server::startReconnectCleanUpTimer();
}

bool ServerWebHub::addEvent(BaseEvent* event)
{
    return Server::getServer()->addEvent(event);
}

std::string ServerWebHub::pendingDownloadKey()
{
    return FileDownloadMonitor::pendingDownloadKey();
}

bool ServerWebHub::getDownloadBuffer(const std::string& name, const std::string& key, char*& buffer, uint64_t& size,
                                     std::string& refusal)
{
    // The reason for a refusal is written directly into the caller's string through this pointer.
    return FileDownloadMonitor::getFileBuffer(name, key, buffer, size, &refusal);
}

bool ServerWebHub::handleDownload(const std::string& name, const std::string& key, int action)
{
    return FileDownloadMonitor::handleFile(name, key, action);
}

void ServerWebHub::resumeDownloadMonitor()
{
    FileDownloadMonitor::unpauseMonitor();
}

bool ServerWebHub::sessionHoldsKeyboardAndMouse(const std::string& sessionID)
{
    return Server::sessionHoldsKBM(sessionID);
}

bool ServerWebHub::clientStatusList(std::string& text)
{
    std::string summary;
    Server::getServer();
    // The summary is required by the call but dropped here; only the text reaches the caller.
    return Server::genMUClientList(text, nullptr, summary);
}

void ServerWebHub::notifyClientsConfigChanged()
{
    Server::sendEventToClients(KivEvent::CP_UpdateConfig, -1);
}

void ServerWebHub::endForRestart(int code)
{
    Server::getServer();
    // Every client is told first, and its sender has written that before the
    // shutdown, which ends the process, begins.
    WebSocketServer::disableAccess();
    Server::disconnectAllClients(code);
    // Meanwhile the web server answers what it took in (503, to try again),
    // so that no request already sent is cut off by the process's end.
    std::thread notices([] {
        // Runs on its own thread so that this wait, at most 2000 ms for all clients together,
        // overlaps with finishing the web requests instead of adding to it.
        if (!ClientProxySender::waitUntilAllSent(kFlushBeforeExitMS))
            KivLogger::warning("Not every client was told of the session reset");
    });
    Server::finishWebServing(WebSocketServer::kEndingBound);
    // Both waits must be over before the shutdown starts; destroying a thread object that was not
    // joined would also terminate the process.
    notices.join();
    Server::shutdown(code, true);
    // Ends the process if shutdown() comes back, which keeps the promise that this function does
    // not return.
    kivExit(0, true, "Session reset");
}

} // namespace kiv
