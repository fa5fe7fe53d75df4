#pragma once
// The cursor capture thread: polls the console's cursor shape and tells the
// clients the name of every new cursor file.

#include "KivTimerThread.h"

#include <memory>
#include <string>

namespace kiv {

class CursorImage;
class CursorHub;
class checkCursorObj;

/// "Cursor capture": one cycle per Server.LocalCursorInterval while clients
/// are connected. Built, started and stopped by the server's housekeeping
/// worker; the capture object is touched by this thread only.
class LocalCursorThread : public KivTimerThread
{
public:
    static constexpr int kCheckpointFile = 223;

    /// directory: the web root followed by "cursors"; intervalMS: the cycle.
    LocalCursorThread(CursorHub& host, std::unique_ptr<CursorImage> source, std::string directory,
                      int intervalMS);
    ~LocalCursorThread() override;

    void work() override;
    /// One cycle.
    void checkCursor();

    int lastX() const { return m_lastX; }
    int lastY() const { return m_lastY; }

private:
    CursorHub& m_host;
    std::unique_ptr<CursorImage> m_source;
    std::string m_directory;
    std::unique_ptr<checkCursorObj> m_capture;
    int m_lastX = 0;
    int m_lastY = 0;
};

} // namespace kiv
