/*
 * Keeps one guest's name and admission state. Changes to either take the shared static mutex,
 * while the state is also atomic, so that it can be read without the lock.
 */
#include "GuestInvite.h"

#include "KivLogger.h"

namespace kiv {

KivMutex GuestInvite::s_mutex;

std::string guestInviteStateToString(int32_t state)
{
    switch (state)
    {
    case GuestCreated:
        return "created";
    case GuestConnectRequest:
        return "connect request";
    case GuestAccepted:
        return "accepted";
    case GuestRejected:
        return "rejected";
    case GuestDisconnected:
        return "disconnected";
    case GuestActive:
        return "active";
    case GuestCanceled:
        return "canceled";
    default:
        return "unknown";
    }
}

GuestInvite::GuestInvite(const std::string& name, const std::string& inviteKey)
    : m_guestName(name), m_inviteKey(inviteKey), m_state(GuestCreated)
{
}

// Stores whatever state it is given; which transitions make sense is up to the caller.
void GuestInvite::inviteStatus(GuestInviteState state)
{
    // The invitation lock orders state changes against the worker's clean-ups.
    KivScopedLock lock(&s_mutex);
    KIV_TRACE(m_guestName + ": changing state '" + guestInviteStateToString(m_state.load()) + "' to '" +
              guestInviteStateToString(state) + "'");
    m_state.store(state);
}

// Returns a copy, because setGuestName may replace the string once the lock is released.
std::string GuestInvite::guestName() const
{
    KivScopedLock lock(&s_mutex);
    return m_guestName;
}

void GuestInvite::setGuestName(const std::string& name)
{
    KivScopedLock lock(&s_mutex);
    m_guestName = name;
}

// Name and state are read one after the other, so a concurrent change can pair an old name with a
// new state.
std::string GuestInvite::toString() const
{
    return "guest '" + guestName() + "'" + ", '" + guestInviteStateToString(m_state.load()) + "'";
}

} // namespace kiv
