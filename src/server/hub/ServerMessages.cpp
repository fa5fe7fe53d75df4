// The hub's handlers of the multi-user control messages that hosts send.

#include "ClientProxy.h"
#include "Invite.h"
#include "KivCompToken.h"
#include "KivKeyMapper.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "OSSession.h"
#include "Server.h"
#include "webserver/UserSession.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>

namespace kiv {

namespace {

// Carries out what a host asks for in a shared session: giving or taking input, removing guests,
// managing invites, and pausing or resuming guest video and audio. The message handlers share a
// pattern: read the fields, refuse guests with an error sent back to them, act through the client
// list, the invites or the streams, and then inform clients where needed. The returned bool tells
// whether the request was carried out. The pause state lives in two flags, one for video and one
// for audio, and the combined handlers call the single ones so that both paths change state alike.
const int kAudioPausedByHost = 6;
const int kAudioResumedByHost = 7;

// Builds the text that tells clients about the video pause state; the flag travels as the integer
// 1 for paused and 0 for running.
std::string pauseStateMessage(bool paused)
{
    KivMessage message(KvlCSCom::MU_SVR_VIDEO_PAUSE_STATE);
    message.addField(KvlCSCom::KIV_SVR_VIDEO_PAUSED, static_cast<long long>(paused ? 1 : 0));
    return message.toString();
}

} // namespace

// Gives input to a client or takes it away, depending on one integer field: any value other than 0
// grants, 0 revokes. The role of the sender is checked before the target is looked up, so a guest
// cannot learn from the answer whether an id exists.
bool Server::processMUMessage_Control(ClientProxy* sender, KivMessage message)
{
    const std::string clientId = message.getStringValue(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID);
    bool grant = false;
    try
    {
        // A value that cannot be read ends the request. The false that grant starts with must not
        // be acted on, or a malformed message would count as a revoke.
        grant = message.getIntValue(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL) != 0;
    }
    catch (const Poco::Exception& error)
    {
        KivLogger::error("Can't retrieve value of '" + KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL + "' received '" +
                         error.displayText() + "'");
        return false;
    }
    // Worded once for both directions, so that the refusals below name the action that was really
    // asked for.
    const std::string verb = grant ? "grant access to input to" : "revoke access to input from";
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't " + verb + " client, id " + clientId + ": Only a host can do this.");
        return false;
    }
    // The id comes from the sender's message and may belong to a client that has left in the
    // meantime, so a null result is an ordinary case and is answered.
    ClientProxy* target = lookupClientProxy(clientId);
    if (target == nullptr)
    {
        sender->sendMUErrorMsg("Can't " + verb + " client, id " + clientId + ": User does not exist.");
        return false;
    }
    const std::string targetName = target->displayName();
    if (grant)
    {
        if (!enableKBMAccess(clientId))
            return false;
        KIV_COMP_DEBUG(KIV_COMP_SMGNT,
                       sender->id() + " successfully granted access to input to " + targetName + ", id: " + clientId);
        if (userNotificationsEnabled())
            notifySessionOwner(sender->displayName() + " is controlling your screen");
        return true;
    }
    if (!disableKBMAccess(clientId))
        return false;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT,
                   sender->id() + " successfully revoked access to input from " + targetName + ", id: " + clientId);
    return true;
}

// Removes one guest for good: the invite is marked rejected and its session id dropped before the
// connection goes, so that the guest's old session is not left behind. Each refusal is reported to
// the sender.
bool Server::processMUMessage_Disconnect(ClientProxy* sender, KivMessage message)
{
    const std::string clientId = message.getStringValue(KvlCSCom::KIV_MU_CLNT_DISCONNECT_CLIENT_CID);
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't kick client, id " + clientId + ": Only a host can do this.");
        return false;
    }
    ClientProxy* target = lookupClientProxy(clientId);
    if (target == nullptr)
    {
        sender->sendMUErrorMsg("Can't kick client, id " + clientId + ": User does not exist.");
        return false;
    }
    // Hosts cannot be removed this way. The check also protects the steps below, which use the
    // invite that belongs to a guest.
    if (!target->isGuest())
    {
        sender->sendMUErrorMsg("Can't kick client, id " + clientId + ": it's a host.");
        return false;
    }
    // Copied now because the log lines below run after the proxy may have been removed and
    // stopped; from there on target is not touched.
    const std::string guestName = target->displayName();
    target->m_guestInvite->inviteStatus(GuestRejected);
    UserSession::removeGuestSessionID(target->m_guestInvite);
    // Sent while the proxy is still listed and running, as it has to carry the message to its own
    // client.
    target->sendDisconnectMessage(-1, 71);
    // The proxy is stopped only when this call took it off the list, which keeps removal and
    // stopping paired.
    if (removeClientProxyFromList(target))
    {
        stopProxy(target);
        KIV_COMP_DEBUG(KIV_COMP_GUESTS, sender->id() + " successfully kicked " + guestName + ", id " + clientId);
        updateAllMUClients(nullptr, "");
        return true;
    }
    KivLogger::error(sender->id() + " can't kick " + guestName + ", id " + clientId + ": An unexpected error occurred");
    return false;
}

// Creates an invite for a number of guests and sends its key to the asking host alone. The number
// is checked before the role: 3 goes on to the host check, 0 is answered as insufficient and -1 as
// invalid, whoever asks. An unreadable number is logged without an answer to the sender.
bool Server::processMUMessage_CreateInvite(ClientProxy* sender, KivMessage message)
{
    int number = 0;
    try
    {
        number = message.getIntValue(KvlCSCom::KIV_MU_CLNT_CREATE_INVITE_NUM);
    }
    catch (...)
    {
        KivLogger::error("Retrieved invalid value for " + KvlCSCom::KIV_MU_CLNT_CREATE_INVITE_NUM +
                         " (KIV_MU_CLNT_CREATE_INVITE_NUM)");
        return false;
    }
    if (number == 0)
    {
        sender->sendMUErrorMsg("Can't create invite: Insufficient parameters.");
        return false;
    }
    if (number < 0)
    {
        sender->sendMUErrorMsg("Can't create invite: Invalid parameters.");
        return false;
    }
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't create invite: Only a host can do this.");
        return false;
    }
    // The time limit is read at this moment, so a changed setting applies to invites created from
    // then on.
    Invite::Ptr invite = Invite::addInvite(m_muMaxInviteTime.get(), number);
    KivLogger::information(sender->id() + " created " + "Invite " + std::to_string(invite->id()) + " for " +
                           std::to_string(number) + " guests.  Expires " +
                           Poco::DateTimeFormatter::format(invite->expires(), "%Y-%m-%d %H:%M:%S UTC"));
    sender->sendInviteKeyToHostMsg(invite->inviteKey());
    return true;
}

// Cancels the invite that belongs to a key. It is looked up first so that an unknown key gets an
// answer, and because the log line after the cancel still needs its id.
bool Server::processMUMessage_RemoveInvite(ClientProxy* sender, KivMessage message)
{
    const std::string key = message.getStringValue(KvlCSCom::KIV_MU_CLNT_REMOVE_INVITE_UUID);
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't cancel invite.  Only a host can do this.");
        return false;
    }
    Invite::Ptr invite = Invite::getInviteByInviteKey(key, true);
    if (invite.isNull())
    {
        sender->sendMUErrorMsg("Can't cancel invite.  Invite does not exist.");
        return false;
    }
    Invite::cancelInvite(key);
    KivLogger::information(sender->id() + " cancelled " + "Invite " + std::to_string(invite->id()));
    updateAllMUClients(nullptr, "");
    return true;
}

// Cancels whatever invites there are; having none is not an error and gives true as well.
bool Server::processMUMessage_RemoveAllInvites(ClientProxy* sender)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't cancel all invites: Only a host can do this.");
        return false;
    }
    Invite::cancelAllInvites();
    KivLogger::information(sender->id() + " cancelled all invites");
    return true;
}

// Passes a host's decision on a waiting guest to the invite, which is found by key, while the
// guest is identified by name. Accepting and rejecting are both successes and return true; false
// means that the decision could not be applied.
bool Server::processMUMessage_ConfirmInvite(ClientProxy* sender, KivMessage message)
{
    const std::string key = message.getStringValue(KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_UUID);
    const std::string name = message.getStringValue(KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_NAME);
    bool accept = false;
    try
    {
        accept = message.getIntValue(KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_VAL) != 0;
    }
    catch (const Poco::Exception& error)
    {
        KivLogger::error("Can't retrieve value of '" + KvlCSCom::KIV_MU_CLNT_CONFIRM_INVITE_VAL + "' received '" +
                         error.displayText() + "'");
        return false;
    }
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't confirm guest: Only a host can do this.");
        return false;
    }
    Invite::Ptr invite = Invite::getInviteByInviteKey(key, false);
    if (invite.isNull())
    {
        sender->sendMUErrorMsg("Can't confirm guest: No valid invitation found.");
        return false;
    }
    if (invite->confirmOrRejectGuest(name, accept))
    {
        KivLogger::information(sender->id() + (accept ? " accepted guest " : " rejected guest ") + name);
        // The broadcast carries name and decision together, so a receiver can tell whom it
        // concerns and how it ended. It is sent only after the invite has taken the decision.
        KivMessage reply(KvlCSCom::MU_SVR_GUEST_SIGNIN);
        reply.addField(KvlCSCom::KIV_MU_SVR_GUEST_SIGNIN_CLIENT_NAME, name);
        reply.addField(KvlCSCom::KIV_MU_SVR_GUEST_SIGNIN_ACCEPTED, static_cast<long long>(accept ? 1 : 0));
        updateAllClients(reply.toString(), "guest confirmation", true);
        return true;
    }
    KivLogger::information(sender->id() + (accept ? " error accepting guest " : " error rejecting guest ") + name);
    return false;
}

bool Server::processMUMessage_DisconnectGuests(ClientProxy* sender)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't disconnect all guest clients: Only a host can do this.");
        return false;
    }
    disconnectGuests(false);
    KIV_DEBUG(sender->id() + " successfully disconnected all guest clients");
    return true;
}

// Pauses guests completely: input first, then video and audio. Taking input away before the
// picture stops keeps a guest from working on a screen that it no longer sees.
bool Server::processMUMessage_PauseGuests(ClientProxy* sender)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't stop guest video/audio: Only a host can do this.");
        return false;
    }
    // Found out under the lock and used after it is released, so the mutex covers only the walk
    // over the list.
    bool guestHasKBM = false;
    {
        // Other threads remove proxies too, so this walk holds the list mutex.
        KivScopedLock lock(&m_clientListMutex);
        for (ClientProxy* proxy : m_clientList)
            if (proxy->isGuest() && proxy->m_hasKBMAccess.load())
                guestHasKBM = true;
    }
    // The asking host takes over input only if a guest holds it; when a host has it, it stays
    // there.
    if (guestHasKBM)
        enableKBMAccess(sender->id());
    revokeKBMGuestAccess();
    // Both calls get false for updateAll, so the one refresh below replaces two. They are separate
    // statements because joining them with || would skip audio once video had succeeded.
    const bool video = processMUMessage_PauseVideoGuests(sender, false);
    const bool audio = processMUMessage_PauseAudioGuests(sender, false);
    if (video || audio)
    {
        updateAllMUClients(nullptr, "");
        return true;
    }
    return false;
}

// Stops guest video and announces it. With updateAll false the caller takes on the refresh of the
// multi-user clients; the pause state message is sent in either case.
bool Server::processMUMessage_PauseVideoGuests(ClientProxy* sender, bool updateAll)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't stop guest video: Only a host can do this.");
        return false;
    }
    m_guestVideoPaused.store(true);
    // The first argument selects video and the second audio; the audio handler passes them the
    // other way round.
    pauseGuestStreams(true, false);
    KIV_DEBUG(sender->id() + ": Successfully initiated stop of video for all guest clients");
    if (updateAll)
        updateAllMUClients(nullptr, "");
    updateAllClients(pauseStateMessage(true), "stop video", false);
    return true;
}

bool Server::processMUMessage_PauseAudioGuests(ClientProxy* sender, bool updateAll)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't stop guest audio: Only a host can do this.");
        return false;
    }
    m_guestAudioPaused.store(true);
    pauseGuestStreams(false, true);
    KIV_DEBUG(sender->id() + ": Successfully initiated stop of audio for all guest clients");
    if (updateAll)
        updateAllMUClients(nullptr, "");
    // The result is that of the event broadcast, not of the pause: the flag is set and the streams
    // are handled even when this returns false.
    return sendAudioUpdateEventToAllClients(kAudioPausedByHost, "Audio paused by host", true);
}

// Resumes guest video and audio with a single refresh at the end. It makes no call that grants
// input, so access revoked by the pause has to be granted anew by a control message.
bool Server::processMUMessage_StartGuests(ClientProxy* sender)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't start guest video/audio: Only a host can do this.");
        return false;
    }
    const bool video = processMUMessage_StartVideoGuests(sender, false);
    const bool audio = processMUMessage_StartAudioGuests(sender, false);
    if (video || audio)
    {
        updateAllMUClients(nullptr, "");
        return true;
    }
    return false;
}

// Counterpart of the video pause: clears the flag, resumes the guest streams and sends the same
// state message with 0.
bool Server::processMUMessage_StartVideoGuests(ClientProxy* sender, bool updateAll)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't start guest video: Only a host can do this.");
        return false;
    }
    m_guestVideoPaused.store(false);
    resumeGuestStreams(true, false);
    KIV_DEBUG(sender->id() + ": Successfully started video for guest clients");
    updateAllClients(pauseStateMessage(false), "start video", false);
    if (updateAll)
        updateAllMUClients(nullptr, "");
    return true;
}

bool Server::processMUMessage_StartAudioGuests(ClientProxy* sender, bool updateAll)
{
    if (sender->isGuest())
    {
        sender->sendMUErrorMsg("Can't start guest audio: Only a host can do this.");
        return false;
    }
    m_guestAudioPaused.store(false);
    // Only audio is resumed, so a video pause set on its own stays in force.
    resumeGuestStreams(false, true);
    KIV_DEBUG(sender->id() + ": Successfully started audio for guest clients");
    if (updateAll)
        updateAllMUClients(nullptr, "");
    return sendAudioUpdateEventToAllClients(kAudioResumedByHost, "Audio resumed by host", true);
}

// Sends the layout that the key mapper holds at the time of the call, so it has to be called after
// the mapper has taken on the new layout. The result is that of the broadcast.
bool Server::sendKeyboardLayoutUpdateClients()
{
    KivMessage message(KvlCSCom::SVR_KB_LAYOUT_CHANGE);
    message.addField(KvlCSCom::KIV_SVR_PARAM_KEYBOARD, KivKeyMapper::getMapper()->layout());
    return updateAllClients(message.toString(), "Keyboard layout update", false);
}

} // namespace kiv
