/*
 * Signs a guest in from a posted form by running a chain of checks, each of which ends the request
 * by throwing, so that the catch blocks at the bottom send every refusal. The hub decides whether
 * the invite and name are admitted and whether a host must approve first. An admitted guest then
 * has to get past one process-wide waiting slot, which lets guests in one after another; a guest
 * behind the slot is told to wait and must post again, and a countdown in its GuestInvite bounds
 * how often. No request thread blocks while a guest waits.
 */
#include "GuestAuthRequestHandler.h"

#include "AuthRequestHandler.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "PasswordRules.h"
#include "SignInReplies.h"
#include "UserSession.h"
#include "WebExceptions.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>

#include <mutex>

namespace kiv {

namespace {

// Both the reply to a waiting guest and the mark by which handleRequest's catch block tells
// waiting from a real refusal, so every waiting path has to throw exactly this text.
const char kWaiting[] = "Waiting for host approval";
// Start value of the countdown kept in GuestInvite::m_waitCount, which is read back as a signed
// 8-bit number: keep it between 1 and 127.
constexpr int kWaitAttempts = 12;

// The waiting slot and the guest entries' waiting fields change together
// under this mutex.
std::mutex s_slotMutex;
// Name of the guest that took the slot; empty means that the slot is free.
std::string m_guestWaitingToConnect;

void guestsDebug(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_GUESTS, text);
}

// What the guest is told of a refusal: what happened and, for a name, why
// and what to do.
std::string verdictText(int verdict, const std::string& name)
{
    switch (verdict)
    {
    case AlreadyActive:
        return "This guest name is already in use";
    case NoHost:
        return "No hosts are online to approve your sign in";
    case NameRefused:
        return "Another guest has this name: choose another guest name.";
    case NameIsAccount:
        return "\"" + name + "\" is the name of an account of this server, not a guest's: choose another guest name.";
    case NameIsHost:
        return "A host is signed in as \"" + name + "\": choose another guest name.";
    case NameInvalid:
        return "Guest names can only have letters, digits, underscores and hyphens, and start with a letter.";
    case InviteUsedUp:
        return "Your invite has already been used";
    case Declined:
        return "A host declined your sign in request";
    case UnknownState:
        return "Unknown reason";
    // Admitted and NeedsConfirmation have no text here because handleRequest deals with both
    // before it asks for one.
    default:
        return "Unexpected error";
    }
}

} // namespace

// Returns a copy made under the lock, so the caller's string stays valid when the slot changes;
// the slot itself may be different by then.
std::string GuestAuthRequestHandler::guestWaitingToConnect()
{
    std::lock_guard<std::mutex> lock(s_slotMutex);
    return m_guestWaitingToConnect;
}

// Once the slot is free, the next admitted guest to post takes it at once. This holds for one in
// the middle of a countdown too, since the empty slot is tested first.
void GuestAuthRequestHandler::resetGuestWaitingToConnect()
{
    std::lock_guard<std::mutex> lock(s_slotMutex);
    m_guestWaitingToConnect.clear();
}

// A non-empty name makes the next admitted guest queue behind it; an empty one frees the slot.
void GuestAuthRequestHandler::setGuestWaitingToConnect(const std::string& name)
{
    std::lock_guard<std::mutex> lock(s_slotMutex);
    m_guestWaitingToConnect = name;
}

void GuestAuthRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::HTMLForm form(request, request.stream());
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    if (!checkCSRFToken(request, response, form))
        return;
    const std::string address = request.clientAddress().toString();
    // Built outside the try block because the catch blocks log it. It is still unchecked input
    // here, hence the cut to 32 characters.
    const std::string logName =
        form.has("inputUsername") ? Poco::trim(form.get("inputUsername")).substr(0, 32) : std::string();
    try
    {
        // A missing field is a malformed request rather than a refusal: it leaves through the
        // Poco::Exception branch and is logged as an error.
        if (!form.has("inputUsername") || !form.has("inputInviteKey"))
            throw Poco::InvalidArgumentException("inputUsername and inputInviteKey are required");
        // Tested before the name and key are looked at, so a locked address learns nothing about
        // either.
        if (AuthRequestHandler::signInLocked(AuthRequestHandler::signInAddressKey(request)))
            throw AuthenticationDeniedException("Too many attempts.  Try again in " +
                                                std::to_string(s_failDelaySec.get()) + " seconds");
        const std::string name = Poco::trim(form.get("inputUsername"));
        const std::string key = form.get("inputInviteKey");
        std::string message;
        // What the guest typed is refused in its own words, not as a fault.
        if (!checkUsernameOk(name, message, true))
            throw AuthenticationDeniedException(message);
        // The longest key let through has 47 characters.
        if (key.size() >= 48)
            throw AuthenticationDeniedException("Invite key must have fewer than 48 characters.");
        WebHub& hub = WebHub::get();
        const GuestAdmission admission = hub.admitGuest(key, name);
        if (!admission.inviteFound)
            throw AuthenticationDeniedException("Unknown invite");

        const bool reconfirm = hub.reconfirmGuests();
        int verdict = admission.verdict;
        if (!reconfirm)
            verdict = Admitted;
        if (verdict == NeedsConfirmation)
        {
            hub.startReconnectCleanUpTimer();
            // True means that the request was put to a host. The guest is still refused for now,
            // with the waiting text, and finds out about the approval by posting again.
            if (hub.confirmGuestUserConnect(name, admission.inviteKey))
                throw AuthenticationDeniedException(kWaiting);
            KivLogger::warning("Can't confirm guest, no host present");
            throw AuthenticationDeniedException("No hosts are online to approve your sign in");
        }
        if (verdict != Admitted)
            throw AuthenticationDeniedException(verdictText(verdict, name));

        Poco::AutoPtr<GuestInvite> guest = admission.guest;
        // The code below reads and writes the guest's entry, so an admission that carries none
        // ends here as an error.
        if (guest.isNull())
            throw Poco::NullPointerException();
        {
            // The test and the change of the slot must be one step, or two guests could both find
            // it empty. guestName() takes GuestInvite::s_mutex while this lock is held, so code
            // holding that mutex must not wait for this one.
            std::lock_guard<std::mutex> lock(s_slotMutex);
            // The first two characters of the slot's name stand for its holder in the waiting
            // guest's entry. When the holder changes to a name that begins differently, the
            // markers no longer match and the countdown starts afresh.
            const char tag1 = m_guestWaitingToConnect.size() > 0 ? m_guestWaitingToConnect[0] : '\0';
            const char tag2 = m_guestWaitingToConnect.size() > 1 ? m_guestWaitingToConnect[1] : '\0';
            if (m_guestWaitingToConnect.empty())
                m_guestWaitingToConnect = guest->guestName();
            else if (guest->m_waiting.load() != 0 && guest->m_marker1.load() == static_cast<uint8_t>(tag1) &&
                     guest->m_marker2.load() == static_cast<uint8_t>(tag2))
            {
                // The countdown is not stored when it reaches zero, so later
                // attempts behind the same slot pass as well. The guest's
                // name is never rewritten here.
                const int left = static_cast<int8_t>(guest->m_waitCount.load()) - 1;
                // The first attempt behind the slot stores 12 and the next eleven leave 11 down to
                // 1, each refused. The one after that computes 0 and falls through to be accepted,
                // with 1 still stored.
                if (left != 0)
                {
                    guest->m_waitCount = static_cast<uint8_t>(static_cast<int8_t>(left));
                    throw AuthenticationDeniedException(kWaiting);
                }
            }
            else
            {
                guestsDebug("Guest newly waiting: " + guest->guestName());
                guest->m_waiting = 1;
                guest->m_waitCount = kWaitAttempts;
                guest->m_marker1 = static_cast<uint8_t>(tag1);
                guest->m_marker2 = static_cast<uint8_t>(tag2);
                // With reconfirmation off the guest is recorded as waiting but goes on to be
                // signed in by this same request.
                if (reconfirm)
                    throw AuthenticationDeniedException(kWaiting);
            }
        }
        KivLogger::notice("Accepted guest access for " + name + " from " + address);
        // Runs while the reply is still unsent, since the response it is given can take no more
        // headers once sendSignInSuccess has sent it.
        UserSession::createSessionID(name, true, false, request, response, guest, ROLE_GUEST);
        sendSignInSuccess(response);
    }
    catch (const AuthenticationDeniedException& e)
    {
        // Waiting guests post repeatedly, so their refusals go to the debug log and leave the
        // notices to real denials.
        if (e.message() == kWaiting)
            guestsDebug("Denied guest authenticate for " + logName + " from " + address + ".  " + e.message());
        else
            KivLogger::notice("Denied guest authentication for " + logName + " from " + address + ".  " + e.message());
        sendSignInError(response, e.message());
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error(e.displayText() + " from " + address);
        // If the failure came after a reply went out, a second one can't be sent on the same
        // response.
        if (!response.sent())
            sendSignInError(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string(e.what()) + " from " + address);
        if (!response.sent())
            sendSignInError(response, e.what());
    }
}

} // namespace kiv
