#pragma once
// Screen capture on X11: MIT-SHM into a shared segment kept from frame to
// frame, XDamage to skip the copy of an unchanged screen, and a swizzle (and
// scale when the sizes differ) into R, G, B, A.

#include "ScreenCapture.h"

#include <cstddef>
#include <string>

typedef struct _XDisplay Display;
typedef struct _XImage XImage;

namespace kiv {

/// Where red, green and blue lie in a 32-bit X pixel: the shift of each
/// channel's mask (16, 8, 0 on the usual 24-bit visual); a channel is the
/// byte at its shift.
struct X11PixelLayout
{
    int red = 16;
    int green = 8;
    int blue = 0;
};

/// Instruction sets of the pixel copy, narrowest first.
enum class X11PixelSimd
{
    Scalar,
    SSE2,
    AVX2,
};
/// The widest set this processor runs (AVX2 when it has it, else SSE2 on x86-64).
X11PixelSimd x11PixelSimdAvailable();

/// Copies width x height 32-bit X pixels (least significant byte first) to
/// R, G, B, A bytes (A 255), rows top first; the strides are in bytes. Uses
/// the widest instruction set up to simd that the processor runs; every set
/// gives the same bytes.
void x11PixelsToRGBA(const unsigned char* in, std::size_t inStride, unsigned char* out, std::size_t outStride,
                     unsigned int width, unsigned int height, const X11PixelLayout& layout,
                     X11PixelSimd simd = X11PixelSimd::AVX2);

/// Captures from the display named at construction (default $DISPLAY) over
/// its own connection. One thread at a time.
class X11ScreenCapture : public ScreenCapture
{
public:
    /// Opens the connection; ok() is false when the display cannot be opened.
    explicit X11ScreenCapture(const std::string& displayName = std::string());
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    bool ok() const { return m_display != nullptr; }
    bool usesSharedMemory() const { return m_useShm; }
    bool usesDamage() const { return m_damage != 0; }

    bool capture(const ScreenRect& area, unsigned char* out, unsigned int outWidth, unsigned int outHeight) override;
    std::string description() const override;
    unsigned long unchangedCaptures() const override { return m_unchanged; }
    bool waitForChange(std::chrono::steady_clock::time_point until) override;

private:
    bool ensureImage(unsigned int width, unsigned int height);
    void releaseImage();
    /// True when the screen changed since the last call (or damage is not
    /// tracked); clears the recorded damage.
    bool takeDamage();
    /// Reads the events the server sent; a damage report sets m_damagePending.
    void readDamageEvents();
    bool grab(int x, int y);

    Display* m_display = nullptr;
    std::string m_name;
    bool m_useShm = false;
    int m_damageEventBase = 0;
    unsigned long m_damage = 0;
    /// A change reported while waiting for one, not yet taken by a capture.
    bool m_damagePending = false;
    XImage* m_image = nullptr;
    /// The shared segment (an XShmSegmentInfo: its id and mapping); null
    /// without one. The segment is marked for removal as soon as the X server
    /// attached it, so its id is not needed afterwards.
    void* m_shmInfo = nullptr;
    /// Where the picture in m_image was taken; a new area needs a new grab.
    ScreenRect m_grabbed;
    bool m_haveGrab = false;
    unsigned long m_unchanged = 0;
};

} // namespace kiv
