#pragma once
// One guest of a host's invitation: the name the guest chose, the key of the
// invitation it belongs to and its admission state.

#include "KivMutex.h"

#include <Poco/RefCountedObject.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

/// State of one guest entry.
enum GuestInviteState : int32_t
{
    GuestCreated = 0,
    GuestConnectRequest = 1,
    GuestAccepted = 2,
    GuestRejected = 3,
    GuestDisconnected = 4,
    GuestActive = 5,
    GuestCanceled = 6,
};

/// "created", "connect request", "accepted", "rejected", "disconnected",
/// "active", "canceled"; "unknown" for any other value.
std::string guestInviteStateToString(int32_t state);

/// Result of admitting a guest to an invitation (Invite::admitGuest). A name
/// refused is told apart by why, so that the guest can be told.
enum GuestAdmitResult : int32_t
{
    Admitted = 0,
    AlreadyActive = 1,
    NoHost = 2,
    NeedsConfirmation = 3,
    NameRefused = 4,
    NameInvalid = 5,
    InviteUsedUp = 6,
    Declined = 7,
    UnknownState = 8,
    /// The name of an account configured on the server (its administrator or broker).
    NameIsAccount = 9,
    /// The name of a host that is connected.
    NameIsHost = 10,
};

/// One guest entry of an Invite, shared by counted references (Poco::AutoPtr)
/// between the invitation, the guest's web session and its client proxy.
/// State and name changes happen under s_mutex (Invite::s_inviteMutex); the
/// state may be read from any thread.
class GuestInvite : public Poco::RefCountedObject
{
public:
    GuestInvite(const std::string& name, const std::string& inviteKey);

    /// Sets the state; with trace on it first logs the old and new state.
    void inviteStatus(GuestInviteState state);
    GuestInviteState state() const { return static_cast<GuestInviteState>(m_state.load()); }
    std::string guestName() const;
    void setGuestName(const std::string& name);
    const std::string& inviteKey() const { return m_inviteKey; }
    /// "guest '" + name + "', '" + state text + "'".
    std::string toString() const;

    /// Sign-in wait record of the guest sign-in while the guest waits for the host.
    std::atomic<uint8_t> m_waiting{0};
    std::atomic<uint8_t> m_waitCount{0};
    std::atomic<uint8_t> m_marker1{0};
    std::atomic<uint8_t> m_marker2{0};

    /// Guards the guests and the invitations; recursive.
    static KivMutex s_mutex;

protected:
    ~GuestInvite() override = default;

private:
    std::string m_guestName;
    const std::string m_inviteKey;
    std::atomic<int32_t> m_state;
};

} // namespace kiv
