/*
 * Captures the cursor shape, names it by a digest of its pixels and stores a new shape as a .cur
 * file through the hub. checkCursor() drives a capture: it reads the position, fetches the image,
 * sizes the bitmap, fills the colour area and compares the new name with the last one. One
 * workspace holds a four-byte prefix, the colour area and the mask area in that order. The last
 * name is static and belongs to the capture thread; other threads can only raise a flag.
 */
#include "checkCursorObj.h"

#include "CursorFile.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "CursorHub.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

std::string checkCursorObj::m_lastCursorName;
std::atomic<bool> checkCursorObj::s_lastNameInvalid{false};

namespace {

constexpr const char* kNullCursor = "null.cur";

std::string sizeText(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

checkCursorObj::checkCursorObj(std::string directory, CursorImage& source, CursorHub& host)
    : m_source(source), m_host(host), m_directory(std::move(directory)), m_workspace(new unsigned char[kWorkspaceBytes])
{
    // File names are appended directly to the directory, so "cursors" must become "cursors/".
    if (m_directory.empty() || m_directory.back() != '/')
        m_directory += "/";
    // The name is static and outlives the object; clearing it makes a new capture report its first
    // image.
    m_lastCursorName.clear();
    s_lastNameInvalid.store(false);
    // new[] leaves the bytes uninitialised; without this, prefix bytes 1 to 3 would make the
    // digest vary between runs.
    std::memset(m_workspace.get(), 0, kWorkspaceBytes);
    // The digest covers this integer too, so names stay those of a capture
    // whose buffer starts with its bit depth.
    m_workspace[0] = 32;
}

checkCursorObj::~checkCursorObj() = default;

void checkCursorObj::invalidateLastCursorName()
{
    // Only the atomic flag is set, because the name is a plain string that the capture thread may
    // be reading.
    s_lastNameInvalid.store(true);
}

void checkCursorObj::startCapture()
{
    KIV_DEBUG("Local Cursor: Started cursor capture");
}

void checkCursorObj::stopCapture()
{
    KIV_DEBUG("Local Cursor: Stopped cursor capture");
}

void checkCursorObj::readPosition()
{
    try
    {
        int x = 0;
        int y = 0;
        if (!m_source.pointerPosition(x, y))
            return;
        // m_havePosition makes the first reading count as a change even when the pointer is at
        // 0,0.
        if (!m_havePosition || x != m_lastX || y != m_lastY)
        {
            m_positionChanged = true;
            m_havePosition = true;
            m_lastX = x;
            m_lastY = y;
        }
    }
    catch (const std::exception&)
    {
    }
}

bool checkCursorObj::checkCursor()
{
    m_positionChanged = false;
    m_imageChanged = false;
    // exchange() reads and clears in one step, so a request that arrives after it stays pending
    // for the next check.
    if (s_lastNameInvalid.exchange(false))
        m_lastCursorName.clear();
    readPosition();

    const bool haveImage = m_source.current(m_shape, kMaxSide);
    if (!haveImage || m_shape.width <= 0 || m_shape.height <= 0)
    {
        // A missing or empty image is reported once under a fixed name. While it lasts, further
        // checks return false even if the pointer moves.
        m_name = kNullCursor;
        if (m_name == m_lastCursorName)
            return false;
        m_lastCursorName = m_name;
        m_imageChanged = true;
        return true;
    }
    const int width = m_shape.width;
    const int height = m_shape.height;
    const int hotX = static_cast<int>(m_shape.hotX);
    const int hotY = static_cast<int>(m_shape.hotY);
    initLocalCursor(width, height);
    if (width > kMaxSide || height > kMaxSide)
    {
        KivLogger::error("Cursor image too large: " + std::to_string(m_colorBytes) + " bytes, WxH: " +
                         sizeText(width, height) + ", X/Y: " + std::to_string(hotX) + "/" + std::to_string(hotY));
        return m_positionChanged;
    }
    // Cleared first, so a picture whose byte count does not fit its size leaves an all-zero,
    // transparent image instead of the previous one. The largest size, 256 x 256 x 4 = 262144
    // bytes, exactly fills the area.
    std::memset(colorArea(), 0, static_cast<std::size_t>(m_colorBytes));
    if (m_bitmapReady && m_shape.pixels.size() == static_cast<std::size_t>(m_colorBytes))
        std::memcpy(colorArea(), m_shape.pixels.data(), static_cast<std::size_t>(m_colorBytes));

    char stem[8] = {0};
    // The digest covers the prefix and the used pixels only: 4 + 4096 = 4100 bytes for a 32 x 32
    // cursor.
    getMD5UrlBase(reinterpret_cast<char*>(m_workspace.get()), m_colorBytes + static_cast<int>(kColorOffset), stem);
    m_name = std::string(stem) + ".cur";
    if (m_name == m_lastCursorName)
        return m_positionChanged;
    m_lastCursorName = m_name;
    m_imageChanged = true;
    const std::string cacheName = m_directory + m_name;
    // The file is handed to the cache before this returns, so it precedes the caller's
    // announcement of the name.
    if (!m_host.hasCachedFile(cacheName))
        saveCursorFile(cacheName, hotX, hotY);
    return true;
}

void checkCursorObj::saveCursorFile(const std::string& cacheName, int hotX, int hotY)
{
    KIV_DEBUG("Saving new cursor bitmap \"" + m_name + "\" WxH: " + sizeText(m_colorWidth, m_colorHeight) +
              ", X/Y: " + std::to_string(hotX) + "/" + std::to_string(hotY));
    int size = 0;
    unsigned char* buffer = getCursorBuffer(colorArea(), maskArea(), m_colorWidth, m_colorHeight, m_colorWidth,
                                            static_cast<unsigned>(hotX), static_cast<unsigned>(hotY), size);
    // A null buffer stores nothing; any other is owned here and must go back through std::free.
    if (buffer == nullptr)
        return;
    m_host.addCachedFile(cacheName, buffer, static_cast<unsigned>(size));
    std::free(buffer);
}

// Returns early when the size is unchanged and the bitmap ready. Otherwise it recomputes the
// sizes: 32 x 32 gives 4096 colour bytes and 128 mask bytes. Strides are in pixels. An oversized
// cursor leaves m_bitmapReady false, and checkCursor() then refuses it.
bool checkCursorObj::initLocalCursor(int width, int height)
{
    if (width != m_colorWidth || height != m_colorHeight)
    {
        if (m_bitmapReady)
        {
            KIV_TRACE("Local cursor: Bitmap size changed: " + sizeText(m_colorWidth, m_colorHeight) + " -> " +
                      sizeText(width, height));
            m_bitmapReady = false;
        }
        else
        {
            KIV_TRACE("Local cursor: Creating cursor bitmap WxH: " + sizeText(width, height));
        }
    }
    else if (m_bitmapReady)
    {
        return true;
    }
    m_colorWidth = width;
    m_maskWidth = width;
    m_colorStride = width;
    m_maskStride = width;
    m_colorHeight = height;
    m_maskHeight = height;
    m_colorBytes = width * height * 4;
    m_maskBytes = width * height / 8;
    // The picture arrives as bottom-first B,G,R,A pixels: the "bitmap" is
    // the colour area itself, which holds any size up to the limit.
    if (width > kMaxSide || height > kMaxSide)
        return true;
    m_bitmapReady = true;
    KIV_TRACE("Local cursor: Created cursor bitmap WxH: " + sizeText(width, height));
    return true;
}

bool checkCursorObj::colorCursorAlphaMissing() const
{
    const unsigned char* pixels = colorArea();
    for (int i = 0; i < m_colorBytes; i += 4)
        if (pixels[i + 3] != 0)
            return false;
    return true;
}

// Alpha is ignored, so an opaque, entirely black picture also counts as empty.
bool checkCursorObj::colorCursorIsEmpty() const
{
    const unsigned char* pixels = colorArea();
    for (int i = 0; i < m_colorBytes; i += 4)
        if (pixels[i] != 0 || pixels[i + 1] != 0 || pixels[i + 2] != 0)
            return false;
    return true;
}

bool checkCursorObj::maskMissing() const
{
    const unsigned char* mask = maskArea();
    for (int i = 0; i < m_maskBytes; ++i)
        if (mask[i] != 0)
            return false;
    return true;
}

// Bits run from the high end of each byte and continue across rows without padding: pixel 10 sets
// 0x80 >> 2 = 0x20 in byte 1. The second loop condition keeps writes within m_maskBytes, which is
// rounded down.
bool checkCursorObj::generateMask()
{
    unsigned char* mask = maskArea();
    const unsigned char* pixels = colorArea();
    std::memset(mask, 0, static_cast<std::size_t>(m_maskBytes));
    for (int pixel = 0; pixel < m_colorWidth * m_colorHeight && pixel / 8 < m_maskBytes; ++pixel)
        if (pixels[pixel * 4 + 3] != 0)
            mask[pixel / 8] |= static_cast<unsigned char>(0x80u >> (pixel % 8));
    return !maskMissing();
}

// Rows are logged in memory order, bottom row first, so the picture appears upside down.
void checkCursorObj::dumpColorBuffer() const
{
    KIV_DEBUG("Dumping color buffer " + sizeText(m_colorWidth, m_colorHeight) + " (" + std::to_string(m_colorStride) +
              ")");
    const unsigned char* pixels = colorArea();
    for (int row = 0; row < m_colorHeight; ++row)
    {
        std::string line;
        for (int column = 0; column < m_colorWidth; ++column)
        {
            const unsigned char* p = pixels + (static_cast<std::size_t>(row) * m_colorStride + column) * 4;
            // Each pixel as its alpha class: transparent, opaque or blended.
            line += p[3] == 0 ? " . " : (p[3] == 255 ? " X " : " + ");
        }
        KIV_DEBUG(line);
    }
}

void checkCursorObj::dumpMaskBuffer() const
{
    KIV_DEBUG("Dumping mask buffer " + sizeText(m_maskWidth, m_maskHeight) + " (" + std::to_string(m_maskStride) + ")");
    const unsigned char* mask = maskArea();
    for (int row = 0; row < m_maskHeight; ++row)
    {
        std::string line;
        for (int column = 0; column < m_maskWidth; ++column)
        {
            // With stride 32, row 1 and column 3 give bit 35, which is 0x10 in byte 4.
            const int bit = row * m_maskStride + column;
            line += (mask[bit / 8] & (0x80u >> (bit % 8))) != 0 ? " 1 " : " 0 ";
        }
        KIV_DEBUG(line);
    }
}

void checkCursorObj::dumpColor() const
{
    dumpColorBuffer();
}

void checkCursorObj::dumpMasks() const
{
    dumpMaskBuffer();
}

void checkCursorObj::dumpCurrentCursor() const
{
    dumpColorBuffer();
    dumpMaskBuffer();
    KIV_DEBUG(std::string("Alpha missing: ") + (colorCursorAlphaMissing() ? "yes" : "no") + ", empty: " +
              (colorCursorIsEmpty() ? "yes" : "no") + ", mask missing: " + (maskMissing() ? "yes" : "no"));
}

} // namespace kiv
