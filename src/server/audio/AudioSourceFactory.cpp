#include "AudioSourceFactory.h"

#include "AudioSource.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "StreamAudioSource.h"

#include <condition_variable>
#include <list>
#include <mutex>

namespace kiv {

AudioSourceFactory* AudioSourceFactory::m_instance = nullptr;
KivMutex AudioSourceFactory::m_activeAudioSourceMutex;
const std::string AudioSourceFactory::STREAM_AUDIO_SOURCE = "stream";
const std::string AudioSourceFactory::AUTODETECT_AUDIO_SOURCE = "auto";

namespace {

std::list<AudioSourceEntry*> s_activeAudioSources;
// Guards AudioSourceEntry::restarting; waiters for a restart under way.
std::mutex s_restartMutex;
std::condition_variable s_restartDone;

void audioDebug(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_AUDIO, text);
}

} // namespace

AudioSourceFactory::AudioSourceFactory() : m_name("ASCtrl") {}

AudioSourceFactory* AudioSourceFactory::instance()
{
    static AudioSourceFactory* const created = m_instance = new AudioSourceFactory();
    return created;
}

int AudioSourceFactory::activeSourceCount()
{
    KivScopedLock lock(&m_activeAudioSourceMutex);
    return static_cast<int>(s_activeAudioSources.size());
}

AudioSource* AudioSourceFactory::acquireAudioSource(int& /*error*/, AudioFrameReceiver* session)
{
    AudioSourceEntry* restarting = nullptr;
    AudioSource* source = nullptr;
    {
        KivScopedLock lock(&m_activeAudioSourceMutex);
        if (!s_activeAudioSources.empty())
        {
            restarting = s_activeAudioSources.front();
            ++restarting->pendingAcquisitions;
            source = restarting->audioSource;
        }
        else
        {
            source = new StreamAudioSource();
            auto* entry = new AudioSourceEntry();
            entry->audioSource = source;
            s_activeAudioSources.push_back(entry);
        }
    }
    // The restart joins the source thread, so it runs without the lock; the
    // pending count keeps a release from deleting the source meanwhile.
    if (restarting != nullptr)
        restartOnceFor(*restarting);
    KivScopedLock lock(&m_activeAudioSourceMutex);
    if (restarting != nullptr)
        --restarting->pendingAcquisitions;
    if (session != nullptr)
        source->addAudioCaptureSession(session);
    return source;
}

void AudioSourceFactory::restartOnceFor(AudioSourceEntry& entry)
{
    // A restart takes as long as the capture program needs to start. One
    // already under way serves every acquisition that comes meanwhile: a
    // restart per arrival would queue restarts faster than they end while
    // clients keep starting audio, and a session waiting in that queue
    // holds up its whole client's teardown (and the client's sockets).
    {
        std::unique_lock<std::mutex> lock(s_restartMutex);
        if (entry.restarting)
        {
            s_restartDone.wait(lock, [&entry] { return !entry.restarting; });
            return;
        }
        entry.restarting = true;
    }
    entry.audioSource->Restart(true);
    {
        std::lock_guard<std::mutex> lock(s_restartMutex);
        entry.restarting = false;
    }
    s_restartDone.notify_all();
}

void AudioSourceFactory::releaseAudioSource(AudioSource*& source, AudioFrameReceiver* session)
{
    if (source == nullptr)
        return;
    AudioSource* ending = nullptr;
    {
        KivScopedLock lock(&m_activeAudioSourceMutex);
        // Detached under the same lock: two sessions leaving at once cannot
        // both see the source empty and end it twice.
        if (session != nullptr)
            source->removeAudioCaptureSession(session);
        if (source->sessionCount() == 0)
        {
            for (auto it = s_activeAudioSources.begin(); it != s_activeAudioSources.end(); ++it)
            {
                if ((*it)->audioSource != source || (*it)->pendingAcquisitions > 0)
                    continue;
                delete *it;
                s_activeAudioSources.erase(it);
                ending = source;
                break;
            }
        }
    }
    source = nullptr;
    // Taken out of the list under the lock, stopped (a join) outside it.
    if (ending != nullptr)
    {
        ending->teardown();
        delete ending;
    }
}

bool AudioSourceFactory::startAudioSource(AudioSource* source)
{
    // The caller's session keeps the source alive; play may join the
    // previous run's thread, so no lock is held.
    if (source->isActive())
    {
        audioDebug(source->id() + ": AudioSource is running, restarting");
        source->doRestart();
    }
    else
    {
        audioDebug(source->id() + ": Starting AudioSource");
        source->play();
        audioDebug("ASF: Started " + source->asIdAndState());
    }
    return source->isActive();
}

bool AudioSourceFactory::restartAudioSources()
{
    KivScopedLock lock(&m_activeAudioSourceMutex);
    for (AudioSourceEntry* entry : s_activeAudioSources)
    {
        audioDebug(entry->audioSource->id() + ": AudioSource restarting");
        entry->audioSource->doRestart();
        audioDebug(entry->audioSource->id() + ": AudioSource restarted");
    }
    audioDebug("All AudioSource restarting");
    return !s_activeAudioSources.empty();
}

bool isAudioCurrentlyAvailable()
{
    if (!StreamAudioSource::audioSourceAccessible())
        return false;
    return s_bConfigAudioEnabled.get() && s_bAudioSourceFound.load();
}

} // namespace kiv
