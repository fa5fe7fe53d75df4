#pragma once
// The sharing of the one audio source among the clients that play audio:
// created for the first, handed to the others, deleted after the last.

#include "KivMutex.h"

#include <string>

namespace kiv {

class AudioFrameReceiver;
class AudioSource;

/// Entry of the list of active sources.
struct AudioSourceEntry
{
    AudioSource* audioSource = nullptr;
    /// Acquisitions that restart the source outside the lock; the source
    /// is not released while any runs.
    int pendingAcquisitions = 0;
    /// An acquisition's restart is under way (guarded by the factory's
    /// restart mutex, not m_activeAudioSourceMutex).
    bool restarting = false;
};

/// Process-wide factory; the list of sources changes under
/// m_activeAudioSourceMutex, while restart, start and teardown (which join
/// the source thread) run outside it: a source is deleted only once out of
/// the list, with no session and no acquisition pending. Any thread.
class AudioSourceFactory
{
public:
    AudioSourceFactory();

    /// The shared source, created when there is none; an existing one is
    /// restarted first (a restart already under way serves this call too,
    /// which then waits for its end). With a session, the
    /// session is attached to it under the factory's lock, so that a last
    /// release on another thread cannot delete it in between. error is
    /// never written.
    AudioSource* acquireAudioSource(int& error, AudioFrameReceiver* session = nullptr);
    /// Detaches session (when given) and deletes the source when no session
    /// is attached any more, both under the factory's lock: two sessions
    /// leaving at once cannot both see the source empty and delete it twice.
    /// Always clears the caller's pointer.
    void releaseAudioSource(AudioSource*& source, AudioFrameReceiver* session = nullptr);
    /// Starts a stopped source, restarts a running one; true when it runs.
    bool startAudioSource(AudioSource* source);
    /// Restarts every active source; true when there was one.
    bool restartAudioSources();
    /// The number of active sources (0 or 1).
    static int activeSourceCount();

    /// The factory, created on first use (thread-safe); never deleted.
    static AudioSourceFactory* instance();

    static AudioSourceFactory* m_instance;
    static KivMutex m_activeAudioSourceMutex;
    static const std::string STREAM_AUDIO_SOURCE;
    static const std::string AUTODETECT_AUDIO_SOURCE;

    std::string m_name;

private:
    /// Restarts the entry's source for one acquisition, or waits for the
    /// restart another acquisition has under way.
    static void restartOnceFor(AudioSourceEntry& entry);
};

/// Whether the server can deliver sound now.
bool isAudioCurrentlyAvailable();

} // namespace kiv
