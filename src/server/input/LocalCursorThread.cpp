/*
 * Runs the polling loop that turns cursor captures into client updates. Each pass of work() checks
 * the cursor if the hub has it enabled, calls waitForSave() and logs a change of the capturing
 * state. checkCursor() passes a new image name on to the hub.
 */
#include "LocalCursorThread.h"

#include "CursorImage.h"
#include "KivLogger.h"
#include "CursorHub.h"
#include "checkCursorObj.h"

#define KIV_CP_FILE LocalCursorThread::kCheckpointFile

namespace kiv {

LocalCursorThread::LocalCursorThread(CursorHub& host, std::unique_ptr<CursorImage> source, std::string directory,
                                     int intervalMS)
    : m_host(host), m_source(std::move(source)), m_directory(std::move(directory))
{
    m_id = "Cursor capture";
    m_interval.store(intervalMS);
    m_capture = std::make_unique<checkCursorObj>(m_directory, *m_source, m_host);
}

LocalCursorThread::~LocalCursorThread()
{
    // Stopped here, while m_capture and m_source still exist, because work() uses them; the base
    // destructor runs only after they are gone.
    stopThread();
}

void LocalCursorThread::work()
{
    KIV_CHECKPOINT(this);
    bool capturing = m_host.isCapturingCursor();
    KIV_DEBUG(id() + (capturing ? ": Started (active)" : ": Started (currently disabled)"));
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        if (m_host.localCursorEnabled())
            checkCursor();
        KIV_CHECKPOINT(this);
        waitForSave();
        const bool now = m_host.isCapturingCursor();
        if (capturing && !now)
            KIV_DEBUG(id() + ": Got disabled");
        else if (!capturing && now)
            KIV_DEBUG(id() + ": Got enabled");
        capturing = now;
    }
    KIV_DEBUG(id() + ": Shutdown");
}

void LocalCursorThread::checkCursor()
{
    if (m_host.connectedClients() <= 0)
        return;
    KIV_CHECKPOINT(this);
    if (!m_capture->checkCursor())
        return;
    m_lastX = m_capture->lastX();
    m_lastY = m_capture->lastY();
    // A mere pointer move refreshes lastX and lastY but sends nothing.
    if (m_capture->imageChanged())
        m_host.updateClientCursor(std::string(checkCursorObj::lastCursorName()), m_lastX, m_lastY);
}

} // namespace kiv
