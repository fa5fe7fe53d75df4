#pragma once
// Privacy approvals without a permission database: the user's answers come
// from state files in the stand-in folder.

#include "PrivacyAccess.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kiv {

/// Stand-in approvals. State files of $TESSEL_STANDIN_DIR, read at each call:
///   microphone      "<status> <answer> [delay ms]": status 0..3 (default 3),
///                   answer "granted", "rejected" or "none" (never answers),
///                   the answer given after the delay (default 0). An answer
///                   is remembered: the file then holds status 3 or 2.
///   screen-capture  "denied" refuses screen recording (default allowed); each
///                   request appends a line to screen-capture-requests.
///   input           "denied" refuses posted input events (default allowed).
/// The destructor joins the answer thread: an answer that is due is still
/// given (the system's answer outlives the request), a "none" wait is ended.
class StandinPrivacyAccess : public PrivacyAccess
{
public:
    StandinPrivacyAccess() = default;
    ~StandinPrivacyAccess() override;

    int microphoneStatus() const override;
    void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
    bool screenCaptureAllowed() const override;
    void requestScreenCapture() override;
    bool inputAllowed() const override;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_closing = false;
    std::thread m_answerThread;
};

} // namespace kiv
