#pragma once
// The user's privacy approvals for this application: microphone access,
// screen recording and the posting of input events.

#include <functional>
#include <memory>

namespace kiv {

/// Microphone authorisation states as the OS counts them.
namespace MicrophoneStatus {
constexpr int NotDetermined = 0;
constexpr int Restricted = 1;
constexpr int Denied = 2;
constexpr int Authorized = 3;
} // namespace MicrophoneStatus

/// What the user allowed this application. Calls may come from any thread; a
/// microphone answer arrives on a thread of the implementation's own, which
/// the destructor ends (an answer not given by then never comes).
class PrivacyAccess
{
public:
    virtual ~PrivacyAccess();

    /// The microphone authorisation, a MicrophoneStatus value.
    virtual int microphoneStatus() const = 0;
    /// Asks the user for microphone access; answer(granted) is called once,
    /// later, on another thread, unless the user never answers.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
    /// Whether screen recording is allowed.
    virtual bool screenCaptureAllowed() const = 0;
    /// Shows the system's screen-recording request.
    virtual void requestScreenCapture() = 0;
    /// Whether posted input events reach the session.
    virtual bool inputAllowed() const = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<PrivacyAccess> create();
};

} // namespace kiv
