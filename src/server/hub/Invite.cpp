/*
 * Keeps the process's guest invitations and decides which guests may enter by name. An invitation
 * is created by addInvite(), found again by its key, and then asked through admitGuest(); a new
 * guest waits there until confirmOrRejectGuest() records the host's answer. Cancelled or expired
 * invitations stay listed while they have an active guest. One recursive mutex covers the list and
 * the guest entries, so the public operations can call each other while holding it. Where the
 * client list is needed as well, its mutex is taken first.
 */
#include "Invite.h"

#include "ClientProxy.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "Server.h"
#include "webserver/KivAuth.h"
#include "webserver/PasswordRules.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>

namespace kiv {

// A second name for the guests' own mutex, not another lock: holding it under either name keeps
// out users of the other.
KivMutex& Invite::s_inviteMutex = GuestInvite::s_mutex;
std::list<Invite::Ptr> Invite::sInviteLists;
std::atomic<int32_t> Invite::s_idCnt{0};

namespace {

const char* const kTimeFormat = "%Y-%m-%d %H:%M:%S";

void logDenied(const Invite& invite, const std::string& name, const std::string& reason)
{
    KIV_COMP_DEBUG(KIV_COMP_GUESTS, "Invite " + std::to_string(invite.id()) + ": Guest denied: " + name + reason);
}

} // namespace

std::string inviteStateToString(int32_t state)
{
    switch (state)
    {
    case InviteValid:
        return "valid";
    case InviteExpired:
        return "expired";
    case InviteDeleted:
        return "deleted";
    case InviteInvalid:
        return "invalid";
    default:
        return "unknown";
    }
}

// The expiry is computed from m_created, which is declared earlier and so is already set. With
// maxSeconds 3600, an invitation created at 10:00:00 expires at 11:00:00. The pre-increment makes
// the first id 1.
Invite::Invite(int maxSeconds, int maxGuests)
    : m_id(++s_idCnt), m_created(), m_expires(m_created + Poco::Timespan(static_cast<long>(maxSeconds), 0)),
      m_guestsLeft(maxGuests), m_state(InviteValid), m_inviteKey(createKivNonce())
{
}

Invite::Ptr Invite::addInvite(int maxSeconds, int maxGuests)
{
    KivScopedLock lock(&s_inviteMutex);
    // Clears out finished invitations before the new one is added; it takes the same mutex again,
    // which works because that is recursive.
    maintain();
    Ptr invite(new Invite(maxSeconds, maxGuests));
    KIV_TRACE("Adding new invite " + invite->toString());
    sInviteLists.push_back(invite);
    return invite;
}

// Compares with the current UTC time, so a time passed to setExpires() must be UTC too. At the
// exact instant of expiry the invitation still counts as usable.
bool Invite::expiredNow()
{
    return m_expires < Poco::DateTime();
}

void Invite::setExpires(const Poco::DateTime& expires)
{
    KivScopedLock lock(&s_inviteMutex);
    m_expires = expires;
}

void Invite::maintain()
{
    KivScopedLock lock(&s_inviteMutex);
    bool restart = true;
    while (restart)
    {
        // Erasing invalidates the iterator, so each pass removes at most one invitation and then
        // starts over; the loop ends with the first pass that removes nothing.
        restart = false;
        for (auto it = sInviteLists.begin(); it != sInviteLists.end(); ++it)
        {
            Ptr& invite = *it;
            // The clock overrides whatever state was set before: a deleted invitation still listed
            // for an active guest becomes expired once its time is up.
            if (invite->expiredNow())
                invite->setState(InviteExpired);
            if (invite->state() == InviteValid)
                continue;
            if (!invite->hasActiveGuestsLocked())
            {
                sInviteLists.erase(it);
                restart = true;
                break;
            }
        }
    }
}

Invite::Ptr Invite::getInviteByInviteKey(const std::string& key, bool evenIfUnusable)
{
    KivScopedLock lock(&s_inviteMutex);
    for (auto& invite : sInviteLists)
    {
        if (invite->m_inviteKey != key)
            continue;
        const std::string id = std::to_string(invite->m_id);
        // The clock is checked besides the stored state, so an invitation that ran out since the
        // last maintain() is caught here and marked.
        if (invite->state() == InviteExpired || invite->expiredNow())
        {
            KIV_DEBUG("Invite " + id + ": Expired");
            invite->setState(InviteExpired);
            return evenIfUnusable ? invite : Ptr();
        }
        if (invite->state() == InviteInvalid)
        {
            KIV_DEBUG("Invite " + id + ": Invalid");
            return evenIfUnusable ? invite : Ptr();
        }
        if (invite->state() == InviteDeleted)
        {
            KIV_DEBUG("Invite " + id + ": Deleted");
            return evenIfUnusable ? invite : Ptr();
        }
        return invite;
    }
    return Ptr();
}

// The caller holds s_inviteMutex, as the guest list must not change during the walk.
bool Invite::hasActiveGuestsLocked()
{
    for (auto& guest : m_guests)
        if (guest->state() == GuestActive)
            return true;
    return false;
}

bool Invite::hasActiveGuests()
{
    KivScopedLock lock(&s_inviteMutex);
    return hasActiveGuestsLocked();
}

std::size_t Invite::guestCount()
{
    KivScopedLock lock(&s_inviteMutex);
    return m_guests.size();
}

std::size_t Invite::inviteCount()
{
    KivScopedLock lock(&s_inviteMutex);
    return sInviteLists.size();
}

bool Invite::cancelInvite(const std::string& key)
{
    KivScopedLock lock(&s_inviteMutex);
    for (auto it = sInviteLists.begin(); it != sInviteLists.end(); ++it)
    {
        if ((*it)->m_inviteKey != key)
            continue;
        // A copy of the counted reference, so the object outlives its removal from the list below.
        Ptr invite = *it;
        invite->setState(InviteDeleted);
        // The member overload: it closes the remaining places and drops the inactive guests. An
        // invitation with an active guest stays listed as deleted, so that guest's entry can still
        // be found.
        invite->cancelInvite();
        if (!invite->hasActiveGuestsLocked())
            sInviteLists.erase(it);
        return true;
    }
    return false;
}

bool Invite::cancelInvite()
{
    KivScopedLock lock(&s_inviteMutex);
    // With no places left, addGuest() refuses from now on, even for a caller that already holds a
    // reference to this invitation.
    m_guestsLeft.store(0);
    bool dropped = false;
    for (auto it = m_guests.begin(); it != m_guests.end();)
    {
        if ((*it)->state() != GuestActive)
        {
            it = m_guests.erase(it);
            dropped = true;
        }
        else
            ++it;
    }
    return dropped;
}

// Changes only the state of invitations that must stay for an active guest; their guest entries
// and remaining places are kept. The state alone makes a normal look-up by key refuse them.
bool Invite::cancelAllInvites()
{
    KivScopedLock lock(&s_inviteMutex);
    for (auto it = sInviteLists.begin(); it != sInviteLists.end();)
    {
        (*it)->setState(InviteDeleted);
        if (!(*it)->hasActiveGuestsLocked())
            it = sInviteLists.erase(it);
        else
            ++it;
    }
    return !sInviteLists.empty();
}

Invite::GuestPtr Invite::getGuestInvite(const std::string& name)
{
    KivScopedLock lock(&s_inviteMutex);
    for (auto& guest : m_guests)
        if (guest->guestName() == name)
            return guest;
    return GuestPtr();
}

// Searches the guests of every listed invitation, not just one. Rejected and cancelled entries do
// not reserve their name, while a disconnected guest's entry still does.
bool Invite::guestNameUnique(const std::string& name)
{
    KivScopedLock lock(&s_inviteMutex);
    for (auto& invite : sInviteLists)
        for (auto& guest : invite->m_guests)
            if (guest->guestName() == name && guest->state() != GuestRejected && guest->state() != GuestCanceled)
                return false;
    return true;
}

// The configured account counts only when both its user name and its password are set; with either
// empty, no name is reserved.
bool Invite::guestNameIsConfigFileUsername(const std::string& name)
{
    const std::string shadow = KivAuth::s_authShadowPassword.get();
    const std::string user = KivAuth::s_authUserName.get();
    if (shadow.empty() || user.empty())
        return false;
    return name == user;
}

bool Invite::guestNameIsBrokerUsername(const std::string& name)
{
    if (!KivAuth::s_brokerUserName.inConfigSet())
        return false;
    return KivAuth::isBrokerUserName(name);
}

bool Invite::guestNameIsHostName(const std::string& name)
{
    return Server::lookupClientProxyByName(name) != nullptr;
}

bool Invite::addGuest(const std::string& name)
{
    KivScopedLock lock(&s_inviteMutex);
    // The check and the decrement happen under one lock, so two guests cannot both take the last
    // place. With 2 places, the third call returns false.
    if (m_guestsLeft.load() == 0)
        return false;
    m_guests.push_front(GuestPtr(new GuestInvite(name, m_inviteKey)));
    m_guestsLeft.fetch_sub(1);
    return true;
}

GuestAdmitResult Invite::admitGuest(const std::string& name)
{
    // The host count and the name look-up take the client-list mutex; take it
    // first so that the lock order stays client list, then invitations.
    KivScopedLock listLock(&Server::m_clientListMutex);
    KivScopedLock lock(&s_inviteMutex);
    GuestPtr entry = getGuestInvite(name);
    // Applies only to names without an entry here; a guest already known to this invitation gets
    // past this point even with no host connected.
    if (entry.isNull() && Server::getHostCount() == 0 && Server::m_muKickGuestWhenNoHost.get())
    {
        logDenied(*this, name, ", no host present");
        return NoHost;
    }
    std::string message;
    if (!checkUsernameOk(name, message, true))
    {
        KivLogger::warning(name + ": " + message);
        return NameInvalid;
    }
    // Reserved, because replaced cancelled entries are renamed to it below; a guest of that name
    // would be matched to one of them.
    if (name == "You")
        return NameRefused;
    if (!entry.isNull())
    {
        switch (entry->state())
        {
        // The host has not answered yet. Asking again changes nothing and takes no further place.
        case GuestCreated:
        case GuestConnectRequest:
            return NeedsConfirmation;
        // Already accepted earlier, so a returning guest needs neither a new confirmation nor
        // another place.
        case GuestAccepted:
        case GuestDisconnected:
            return Admitted;
        case GuestRejected:
            logDenied(*this, name, ", guest deleted");
            return Declined;
        case GuestActive:
            logDenied(*this, name, ", guest already active");
            return AlreadyActive;
        case GuestCanceled:
            // A cancelled guest may ask again, but this costs a new place: with 1 left, the fresh
            // entry is added, the count drops to 0 and the host must confirm once more.
            if (m_guestsLeft.load() > 0)
            {
                // The old entry can no longer be found or reused by name.
                entry->setGuestName("You");
                addGuest(name);
                return NeedsConfirmation;
            }
            logDenied(*this, name, ", max guest number reached");
            return InviteUsedUp;
        default:
            return UnknownState;
        }
    }
    // This invitation has no entry of that name, so a clash found here comes from another
    // invitation.
    if (!guestNameUnique(name))
    {
        logDenied(*this, name, ", guest name not unique");
        return NameRefused;
    }
    if (guestNameIsConfigFileUsername(name))
    {
        logDenied(*this, name, ", guest name is configured admin name");
        return NameIsAccount;
    }
    if (guestNameIsBrokerUsername(name))
    {
        logDenied(*this, name, ", guest name is configured broker name");
        return NameIsAccount;
    }
    if (guestNameIsHostName(name))
    {
        logDenied(*this, name, ", guest name used by host");
        return NameIsHost;
    }
    // Fails only when no place is left, since the lock is held from the first check to here.
    if (addGuest(name))
        return NeedsConfirmation;
    logDenied(*this, name, ", max guest number reached");
    return InviteUsedUp;
}

bool Invite::confirmOrRejectGuest(const std::string& name, bool accept)
{
    KivScopedLock lock(&s_inviteMutex);
    GuestPtr entry = getGuestInvite(name);
    if (entry.isNull())
        return false;
    const GuestInviteState state = entry->state();
    // Only a waiting entry takes an answer, so a late or repeated one cannot change a guest who is
    // already accepted, active or rejected.
    if (state != GuestCreated && state != GuestConnectRequest)
        return false; // nothing changed: not reported as success
    const std::string id = std::to_string(m_id);
    if (accept)
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS, "Invite " + id + " accepted guest " + name);
        entry->inviteStatus(GuestAccepted);
    }
    else
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS, "Invite " + id + " rejected guest " + name);
        entry->inviteStatus(GuestRejected);
    }
    return true;
}

void Invite::removeGuestsLocked(GuestInviteState state, bool traceEach)
{
    // Covers all invitations and removes only the entries. The places they took are not returned,
    // as m_guestsLeft is not touched.
    for (auto& invite : sInviteLists)
        invite->m_guests.remove_if([&](const GuestPtr& guest) {
            if (guest->state() != state)
                return false;
            if (traceEach)
                KIV_TRACE("Cleaning: " + guest->toString());
            return true;
        });
}

bool Invite::cancelAllStaleConfirmation()
{
    KivScopedLock lock(&s_inviteMutex);
    // Drops guests whose connect request the host left unanswered; entries still in the created
    // state stay.
    removeGuestsLocked(GuestConnectRequest, true);
    return true;
}

bool Invite::cancelAllStaleGuestInvite()
{
    KivScopedLock lock(&s_inviteMutex);
    // A disconnected guest who comes back after this is treated as new and needs a free place and
    // the host's confirmation again.
    removeGuestsLocked(GuestDisconnected, false);
    return true;
}

std::string Invite::toString()
{
    // Also entered from logAllInvites() and addInvite() with the lock already held, which the
    // recursive mutex allows.
    KivScopedLock lock(&s_inviteMutex);
    std::string text = "Invite " + std::to_string(m_id) + ", actual guests '" + std::to_string(m_guests.size()) + "'" +
                       ", guests left '" + std::to_string(m_guestsLeft.load()) + "'" + ", created " +
                       Poco::DateTimeFormatter::format(m_created, kTimeFormat) + ", expires " +
                       Poco::DateTimeFormatter::format(m_expires, kTimeFormat) + ", state '" +
                       inviteStateToString(m_state.load()) + "'";
    int position = 1;
    for (auto& guest : m_guests)
        text += "\n\t\t\t" + std::to_string(position++) + " " + guest->toString();
    return text;
}

void Invite::logAllInvites()
{
    KivScopedLock lock(&s_inviteMutex);
    std::string text = "Active invites:";
    int position = 1;
    for (auto& invite : sInviteLists)
        text += "\n\t\t" + std::to_string(position++) + " " + invite->toString();
    KIV_COMP_TRACE(KIV_COMP_GUESTS, text);
}

} // namespace kiv
