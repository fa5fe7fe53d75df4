#pragma once
// Guest invitations: a host's invitation with its random key, life time and
// number of guest places, the process-wide list of all invitations and the
// admission of guests by name.

#include "GuestInvite.h"
#include "KivMutex.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/RefCountedObject.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace kiv {

/// State of an invitation.
enum InviteState : int32_t
{
    InviteValid = 0,
    InviteExpired = 1,
    InviteDeleted = 2,
    InviteInvalid = 3,
};

/// "valid", "expired", "deleted", "invalid"; "unknown" for any other value.
std::string inviteStateToString(int32_t state);

/// A host's guest invitation, shared by counted references. Every invitation
/// of the process is in sInviteLists; the list, the guest lists, the
/// guests-left counts and the states change only under the recursive
/// s_inviteMutex, so the hub, the guest sign-in threads and the worker may
/// call any operation.
class Invite : public Poco::RefCountedObject
{
public:
    typedef Poco::AutoPtr<Invite> Ptr;
    typedef Poco::AutoPtr<GuestInvite> GuestPtr;

    Invite(int maxSeconds, int maxGuests);

    /// Runs maintain(), creates the invitation and appends it to the list.
    static Ptr addInvite(int maxSeconds, int maxGuests);
    /// Drops invitations that are no longer valid and have no active guest.
    static void maintain();
    /// The first invitation with that key; an expired, deleted or invalid one
    /// only when evenIfUnusable.
    static Ptr getInviteByInviteKey(const std::string& key, bool evenIfUnusable);
    /// Cancels the invitation with that key; false when there is none.
    static bool cancelInvite(const std::string& key);
    /// Deletes every invitation; true when some with active guests remain listed.
    static bool cancelAllInvites();
    static bool cancelAllStaleConfirmation();
    static bool cancelAllStaleGuestInvite();
    static void logAllInvites();
    static bool guestNameUnique(const std::string& name);
    static bool guestNameIsConfigFileUsername(const std::string& name);
    static bool guestNameIsBrokerUsername(const std::string& name);
    static bool guestNameIsHostName(const std::string& name);
    /// Number of invitations in the list (diagnosis and tests).
    static std::size_t inviteCount();

    bool hasActiveGuests();
    /// Closes the invitation to new guests and drops its inactive guest
    /// entries; true when it dropped at least one.
    bool cancelInvite();
    GuestPtr getGuestInvite(const std::string& name);
    GuestAdmitResult admitGuest(const std::string& name);
    bool addGuest(const std::string& name);
    /// The host's answer. Mended: false unless the entry of that name was
    /// waiting (created or connect request) and has now changed.
    bool confirmOrRejectGuest(const std::string& name, bool accept);
    std::string toString();

    int32_t id() const { return m_id; }
    const std::string& inviteKey() const { return m_inviteKey; }
    InviteState state() const { return static_cast<InviteState>(m_state.load()); }
    void setState(InviteState state) { m_state.store(state); }
    Poco::DateTime created() const { return m_created; }
    Poco::DateTime expires() const { return m_expires; }
    /// Moves the expiry (tests use it to let an invitation run out).
    void setExpires(const Poco::DateTime& expires);
    int32_t guestsLeft() const { return m_guestsLeft.load(); }
    std::size_t guestCount();

    /// GuestInvite::s_mutex: one lock for the invitations and their guests.
    static KivMutex& s_inviteMutex;
    static std::list<Ptr> sInviteLists;
    static std::atomic<int32_t> s_idCnt;

protected:
    ~Invite() override = default;

private:
    bool expiredNow();
    bool hasActiveGuestsLocked();
    /// Drops every guest entry in state from all invitations; the caller
    /// holds s_inviteMutex.
    static void removeGuestsLocked(GuestInviteState state, bool traceEach);

    const int32_t m_id;
    const Poco::DateTime m_created;
    Poco::DateTime m_expires;
    std::atomic<int32_t> m_guestsLeft;
    std::atomic<int32_t> m_state;
    std::list<GuestPtr> m_guests;
    const std::string m_inviteKey;
};

} // namespace kiv
