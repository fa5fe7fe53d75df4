/*
 * Plays the part of the system's privacy prompts, with state files deciding what the user would
 * say. Screen and input checks just read a file, but a microphone request starts a thread that
 * waits out the delay, records the decision and then calls back. The mutex, condition variable and
 * closing flag exist for that thread, so the destructor can wake and join it before they go away.
 */
#include "StandinPrivacyAccess.h"

#include "StandinState.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace kiv {

namespace {

struct MicrophoneState
{
    int status = MicrophoneStatus::Authorized;
    std::string answer = "granted";
    long delayMs = 0;
};

// Fields that are missing keep their defaults, and a status outside the range is ignored while the
// rest of the line still counts. "0 rejected 250" means undecided, then a refusal after 250 ms.
MicrophoneState readMicrophone()
{
    MicrophoneState state;
    std::string text;
    if (!StandinState::read("microphone", text))
        return state;
    std::istringstream in(text);
    int status = state.status;
    if (in >> status && status >= MicrophoneStatus::NotDetermined && status <= MicrophoneStatus::Authorized)
        state.status = status;
    std::string answer;
    if (in >> answer)
        state.answer = answer;
    long delay = 0;
    if (in >> delay && delay > 0)
        state.delayMs = delay;
    return state;
}

// Without the file or folder nothing is denied; only the exact word "denied" refuses.
bool stateSaysDenied(const char* name)
{
    std::string text;
    return StandinState::read(name, text) && StandinState::trim(text) == "denied";
}

} // namespace

std::unique_ptr<PrivacyAccess> PrivacyAccess::create()
{
    return std::make_unique<StandinPrivacyAccess>();
}

StandinPrivacyAccess::~StandinPrivacyAccess()
{
    {
        // Set under the lock so that the waiting thread can't miss the change between testing the
        // flag and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_all();
    if (m_answerThread.joinable())
        m_answerThread.join();
}

int StandinPrivacyAccess::microphoneStatus() const
{
    return readMicrophone().status;
}

void StandinPrivacyAccess::requestMicrophoneAccess(std::function<void(bool granted)> answer)
{
    const MicrophoneState state = readMicrophone();
    // Only an undecided status asks the user; a decided one answers at once.
    bool granted = state.status == MicrophoneStatus::Authorized;
    bool answers = true;
    long delayMs = 0;
    if (state.status == MicrophoneStatus::NotDetermined)
    {
        answers = state.answer != "none";
        granted = state.answer == "granted";
        delayMs = state.delayMs;
    }
    // Assigning to a thread that is still joinable would end the program, so the previous one is
    // joined first and the caller waits for it.
    if (m_answerThread.joinable())
        m_answerThread.join();
    m_answerThread = std::thread([this, answer, answers, granted, delayMs, state] {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A fixed deadline, so that early wake-ups don't lengthen the delay.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            // The system's prompt outlives whoever asked: an answer that will
            // come is given even after the asker has let go (the destructor
            // waits for it); one that never comes ends with the asker.
            if (!answers)
            {
                m_wake.wait(lock, [this] { return m_closing; });
                return;
            }
            // Loops because the wait can end early, either spuriously or through the destructor's
            // notify; the answer still waits for its time.
            while (std::chrono::steady_clock::now() < until)
                m_wake.wait_until(lock, until);
        }
        // The lock is released by now, and the decision is stored before the callback runs, so a
        // status read inside the callback sees it. "0 rejected 250" becomes "2 rejected 250".
        if (state.status == MicrophoneStatus::NotDetermined)
        {
            std::ostringstream text;
            text << (granted ? MicrophoneStatus::Authorized : MicrophoneStatus::Denied) << ' ' << state.answer << ' '
                 << state.delayMs << '\n';
            StandinState::write("microphone", text.str());
        }
        // Runs on the answer thread, not on that of the caller.
        answer(granted);
    });
}

bool StandinPrivacyAccess::screenCaptureAllowed() const
{
    return !stateSaysDenied("screen-capture");
}

void StandinPrivacyAccess::requestScreenCapture()
{
    const std::string path = StandinState::file("screen-capture-requests");
    if (!path.empty())
        std::ofstream(path, std::ios::app) << "request\n";
}

bool StandinPrivacyAccess::inputAllowed() const
{
    return !stateSaysDenied("input");
}

} // namespace kiv
