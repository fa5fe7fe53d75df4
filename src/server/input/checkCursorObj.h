#pragma once
// One capture of the console's cursor: its shape named by an MD5 digest of
// its pixels, built into a .cur file in the server's file cache.

#include "CursorImage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

class CursorHub;

/// Capture object of the cursor capture thread, which alone uses it. The
/// remembered name is process-wide; other threads only invalidate it
/// (invalidateLastCursorName), which the next check consumes.
class checkCursorObj
{
public:
    /// Largest cursor side in pixels; larger cursors are refused.
    static constexpr int kMaxSide = 256;
    static constexpr std::size_t kColorOffset = 4;
    static constexpr std::size_t kColorAreaBytes = kMaxSide * kMaxSide * 4;
    static constexpr std::size_t kWorkspaceBytes = kColorOffset + 2 * kColorAreaBytes;

    checkCursorObj(std::string directory, CursorImage& source, CursorHub& host);
    ~checkCursorObj();
    checkCursorObj(const checkCursorObj&) = delete;
    checkCursorObj& operator=(const checkCursorObj&) = delete;

    /// True when the image name changed, or (with an image present) the
    /// pointer position.
    bool checkCursor();
    /// Size bookkeeping of the bitmap the capture fills; always true here.
    bool initLocalCursor(int width, int height);
    void startCapture();
    void stopCapture();

    bool colorCursorAlphaMissing() const;
    bool colorCursorIsEmpty() const;
    bool maskMissing() const;
    /// Sets a mask bit for every pixel with a non-zero alpha; true when any is set.
    bool generateMask();
    void dumpColor() const;
    void dumpMasks() const;
    void dumpCurrentCursor() const;

    /// Makes the next check report the current image again (a client
    /// connection starting its work). Any thread.
    static void invalidateLastCursorName();
    /// The name last reported; the capture thread only.
    static const std::string& lastCursorName() { return m_lastCursorName; }

    const std::string& name() const { return m_name; }
    const std::string& directory() const { return m_directory; }
    int lastX() const { return m_lastX; }
    int lastY() const { return m_lastY; }
    bool positionChanged() const { return m_positionChanged; }
    bool imageChanged() const { return m_imageChanged; }

private:
    unsigned char* colorArea() { return m_workspace.get() + kColorOffset; }
    const unsigned char* colorArea() const { return m_workspace.get() + kColorOffset; }
    unsigned char* maskArea() { return m_workspace.get() + kColorOffset + kColorAreaBytes; }
    const unsigned char* maskArea() const { return m_workspace.get() + kColorOffset + kColorAreaBytes; }
    void readPosition();
    void saveCursorFile(const std::string& cacheName, int hotX, int hotY);
    void dumpColorBuffer() const;
    void dumpMaskBuffer() const;

    static std::string m_lastCursorName;
    static std::atomic<bool> s_lastNameInvalid;

    CursorImage& m_source;
    CursorHub& m_host;
    std::string m_name;
    std::string m_directory;
    std::unique_ptr<unsigned char[]> m_workspace;
    CursorPicture m_shape;
    bool m_bitmapReady = false;
    int m_colorWidth = 0;
    int m_colorHeight = 0;
    int m_colorStride = 0;
    int m_maskWidth = 0;
    int m_maskHeight = 0;
    int m_maskStride = 0;
    int m_maskBytes = 0;
    int m_colorBytes = 0;
    bool m_havePosition = false;
    int m_lastX = 0;
    int m_lastY = 0;
    bool m_positionChanged = false;
    bool m_imageChanged = false;
};

} // namespace kiv
