#include "X11ScreenCapture.h"
#include "X11Open.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <mutex>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace kiv {

namespace {

// X errors of the calls that can fail on a working connection (a remote
// display refusing shared memory, a grab outside a shrunk screen) must not
// reach Xlib's default handler, which ends the process. The handler is
// process-wide, so traps are serialised.
std::mutex s_trapMutex;
std::atomic<int> s_trappedError{0};

int trapHandler(Display*, XErrorEvent* event)
{
    s_trappedError.store(event->error_code);
    return 0;
}

class ErrorTrap
{
public:
    explicit ErrorTrap(Display* display) : m_lock(s_trapMutex), m_display(display)
    {
        XSync(m_display, False);
        s_trappedError.store(0);
        m_previous = XSetErrorHandler(trapHandler);
    }
    ~ErrorTrap() { XSetErrorHandler(m_previous); }
    /// Waits for the server's answers and reports the first error code, 0 for none.
    int error()
    {
        XSync(m_display, False);
        return s_trappedError.load();
    }

private:
    std::lock_guard<std::mutex> m_lock;
    Display* m_display;
    int (*m_previous)(Display*, XErrorEvent*) = nullptr;
};

int shiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0)
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

/// One row of 32-bit X pixels to R, G, B, A, one pixel at a time.
void pixelsScalar(const uint32_t* in, unsigned char* out, size_t count, const X11PixelLayout& layout)
{
    for (size_t i = 0; i < count; ++i, out += 4)
    {
        const uint32_t p = in[i];
        out[0] = static_cast<unsigned char>(p >> layout.red);
        out[1] = static_cast<unsigned char>(p >> layout.green);
        out[2] = static_cast<unsigned char>(p >> layout.blue);
        out[3] = 255;
    }
}

#if defined(__SSE2__)

// The vector rows give the bytes of pixelsScalar for any channel shifts:
// each channel is shifted down, masked to its byte and moved to its place.
// A whole screen's rows go out with streaming stores: the picture (8 MB at
// 1920 x 1080) is larger than a core's cache, so writing it through the
// cache would first read every line of the destination for nothing, and the
// conversion reads it on other threads anyway. Small pictures stay cached.
// Stores up to the first aligned vector, and after the last whole one, go
// through the scalar loop.

/// Converts the pixels before the first vectorBytes boundary of out one at a
/// time when streaming, and returns how many; stream ends false when no
/// whole pixel meets a boundary.
size_t streamHead(const uint32_t* in, unsigned char* out, size_t count, const X11PixelLayout& layout,
                  size_t vectorBytes, bool& stream)
{
    if (!stream)
        return 0;
    const size_t misaligned = reinterpret_cast<uintptr_t>(out) % vectorBytes;
    if (misaligned % 4 != 0)
    {
        stream = false;
        return 0;
    }
    const size_t head = misaligned == 0 ? 0 : std::min(count, (vectorBytes - misaligned) / 4);
    pixelsScalar(in, out, head, layout);
    return head;
}

/// The channel shifts as vector shift counts.
struct Shifts
{
    explicit Shifts(const X11PixelLayout& layout)
        : red(_mm_cvtsi32_si128(layout.red)), green(_mm_cvtsi32_si128(layout.green)),
          blue(_mm_cvtsi32_si128(layout.blue))
    {
    }
    __m128i red;
    __m128i green;
    __m128i blue;
};

void pixelsSse2(const uint32_t* in, unsigned char* out, size_t count, const X11PixelLayout& layout, bool stream)
{
    size_t i = streamHead(in, out, count, layout, 16, stream);
    const Shifts shifts(layout);
    const __m128i low = _mm_set1_epi32(0xff);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 4 <= count; i += 4)
    {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i r = _mm_and_si128(_mm_srl_epi32(p, shifts.red), low);
        const __m128i g = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, shifts.green), low), 8);
        const __m128i b = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(p, shifts.blue), low), 16);
        const __m128i o = _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, alpha));
        auto* to = reinterpret_cast<__m128i*>(out + 4 * i);
        if (stream)
            _mm_stream_si128(to, o);
        else
            _mm_storeu_si128(to, o);
    }
    pixelsScalar(in + i, out + 4 * i, count - i, layout);
}

#define X11_AVX2 __attribute__((target("avx2")))

X11_AVX2 void pixelsAvx2(const uint32_t* in, unsigned char* out, size_t count, const X11PixelLayout& layout,
                         bool stream)
{
    size_t i = streamHead(in, out, count, layout, 32, stream);
    const Shifts shifts(layout);
    const __m256i low = _mm256_set1_epi32(0xff);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 8 <= count; i += 8)
    {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i r = _mm256_and_si256(_mm256_srl_epi32(p, shifts.red), low);
        const __m256i g = _mm256_slli_epi32(_mm256_and_si256(_mm256_srl_epi32(p, shifts.green), low), 8);
        const __m256i b = _mm256_slli_epi32(_mm256_and_si256(_mm256_srl_epi32(p, shifts.blue), low), 16);
        const __m256i o = _mm256_or_si256(_mm256_or_si256(r, g), _mm256_or_si256(b, alpha));
        auto* to = reinterpret_cast<__m256i*>(out + 4 * i);
        if (stream)
            _mm256_stream_si256(to, o);
        else
            _mm256_storeu_si256(to, o);
    }
    pixelsScalar(in + i, out + 4 * i, count - i, layout);
}

#undef X11_AVX2

X11PixelSimd bestPixelSimd()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? X11PixelSimd::AVX2 : X11PixelSimd::SSE2;
}

#else

X11PixelSimd bestPixelSimd()
{
    return X11PixelSimd::Scalar;
}

#endif

/// From this many output bytes on, a picture is written with streaming stores.
constexpr size_t kStreamingBytes = size_t{1} << 20;

/// Bilinear scale of the X picture into the output, 16.16 fixed point.
void scaleInto(const XImage* image, unsigned int width, unsigned int height, unsigned char* out, unsigned int outWidth,
               unsigned int outHeight, const X11PixelLayout& layout)
{
    const uint64_t stepX = (static_cast<uint64_t>(width) << 16) / outWidth;
    const uint64_t stepY = (static_cast<uint64_t>(height) << 16) / outHeight;
    for (unsigned int oy = 0; oy < outHeight; ++oy)
    {
        // Sample at the output pixel's centre.
        const int64_t fy = static_cast<int64_t>((oy * stepY) + stepY / 2) - 0x8000;
        const unsigned int y0 = fy < 0 ? 0 : static_cast<unsigned int>(fy >> 16);
        const unsigned int y1 = y0 + 1 < height ? y0 + 1 : y0;
        const unsigned int wy = fy < 0 ? 0 : static_cast<unsigned int>(fy & 0xffff) >> 8;
        const uint32_t* row0 =
            reinterpret_cast<const uint32_t*>(image->data + static_cast<size_t>(y0) * image->bytes_per_line);
        const uint32_t* row1 =
            reinterpret_cast<const uint32_t*>(image->data + static_cast<size_t>(y1) * image->bytes_per_line);
        unsigned char* o = out + static_cast<size_t>(oy) * outWidth * 4;
        for (unsigned int ox = 0; ox < outWidth; ++ox, o += 4)
        {
            const int64_t fx = static_cast<int64_t>((ox * stepX) + stepX / 2) - 0x8000;
            const unsigned int x0 = fx < 0 ? 0 : static_cast<unsigned int>(fx >> 16);
            const unsigned int x1 = x0 + 1 < width ? x0 + 1 : x0;
            const unsigned int wx = fx < 0 ? 0 : static_cast<unsigned int>(fx & 0xffff) >> 8;
            const int shifts[3] = {layout.red, layout.green, layout.blue};
            for (int c = 0; c < 3; ++c)
            {
                const unsigned int a = (row0[x0] >> shifts[c]) & 0xff;
                const unsigned int b = (row0[x1] >> shifts[c]) & 0xff;
                const unsigned int d = (row1[x0] >> shifts[c]) & 0xff;
                const unsigned int e = (row1[x1] >> shifts[c]) & 0xff;
                const unsigned int top = a * (256 - wx) + b * wx;
                const unsigned int bottom = d * (256 - wx) + e * wx;
                o[c] = static_cast<unsigned char>((top * (256 - wy) + bottom * wy + 32768) >> 16);
            }
            o[3] = 255;
        }
    }
}

} // namespace

X11PixelSimd x11PixelSimdAvailable()
{
    static const X11PixelSimd best = bestPixelSimd();
    return best;
}

void x11PixelsToRGBA(const unsigned char* in, size_t inStride, unsigned char* out, size_t outStride, unsigned int width,
                     unsigned int height, const X11PixelLayout& layout, X11PixelSimd simd)
{
    simd = std::min(simd, x11PixelSimdAvailable());
    const bool stream = static_cast<size_t>(height) * width * 4 >= kStreamingBytes;
    for (unsigned int y = 0; y < height; ++y)
    {
        const auto* row = reinterpret_cast<const uint32_t*>(in + y * inStride);
        unsigned char* to = out + y * outStride;
        switch (simd)
        {
#if defined(__SSE2__)
        case X11PixelSimd::AVX2:
            pixelsAvx2(row, to, width, layout, stream);
            break;
        case X11PixelSimd::SSE2:
            pixelsSse2(row, to, width, layout, stream);
            break;
#endif
        default:
            pixelsScalar(row, to, width, layout);
            break;
        }
    }
#if defined(__SSE2__)
    // Streamed stores are ordered before the picture is handed to another thread.
    if (stream)
        _mm_sfence();
#endif
}

X11ScreenCapture::X11ScreenCapture(const std::string& displayName)
{
    m_display = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
    if (m_display == nullptr)
        return;
    m_name = DisplayString(m_display);
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    m_useShm = XShmQueryVersion(m_display, &major, &minor, &pixmaps) == True;
    int damageError = 0;
    if (XDamageQueryExtension(m_display, &m_damageEventBase, &damageError))
    {
        ErrorTrap trap(m_display);
        const Damage damage = XDamageCreate(m_display, DefaultRootWindow(m_display), XDamageReportNonEmpty);
        if (trap.error() == 0)
            m_damage = damage;
    }
}

X11ScreenCapture::~X11ScreenCapture()
{
    if (m_display == nullptr)
        return;
    releaseImage();
    if (m_damage != 0)
        XDamageDestroy(m_display, m_damage);
    closeX11Display(m_display);
}

std::string X11ScreenCapture::description() const
{
    return "X11 on " + m_name + (m_useShm ? " (MIT-SHM" : " (no MIT-SHM") + (m_damage != 0 ? ", XDamage)" : ")");
}

void X11ScreenCapture::releaseImage()
{
    if (m_image == nullptr)
        return;
    if (m_shmInfo != nullptr)
    {
        auto* info = static_cast<XShmSegmentInfo*>(m_shmInfo);
        XShmDetach(m_display, info);
        XSync(m_display, False);
        shmdt(info->shmaddr);
        delete info;
        m_shmInfo = nullptr;
        // XDestroyImage must not free the shared memory it points at.
        m_image->data = nullptr;
    }
    XDestroyImage(m_image);
    m_image = nullptr;
    m_haveGrab = false;
}

bool X11ScreenCapture::ensureImage(unsigned int width, unsigned int height)
{
    if (m_image != nullptr && static_cast<unsigned int>(m_image->width) == width &&
        static_cast<unsigned int>(m_image->height) == height)
        return true;
    releaseImage();
    const int screen = DefaultScreen(m_display);
    Visual* visual = DefaultVisual(m_display, screen);
    const unsigned int depth = static_cast<unsigned int>(DefaultDepth(m_display, screen));
    if (!m_useShm)
        return true; // XGetImage makes a new image per grab
    auto* info = new XShmSegmentInfo();
    m_image = XShmCreateImage(m_display, visual, depth, ZPixmap, nullptr, info, width, height);
    if (m_image == nullptr)
    {
        delete info;
        m_useShm = false;
        return true;
    }
    info->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m_image->bytes_per_line) * m_image->height, IPC_CREAT | 0600);
    info->shmaddr = info->shmid >= 0 ? static_cast<char*>(shmat(info->shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
    if (info->shmaddr == reinterpret_cast<char*>(-1))
    {
        if (info->shmid >= 0)
            shmctl(info->shmid, IPC_RMID, nullptr);
        XDestroyImage(m_image);
        m_image = nullptr;
        delete info;
        m_useShm = false;
        return true;
    }
    m_image->data = info->shmaddr;
    info->readOnly = False;
    int error = 0;
    {
        ErrorTrap trap(m_display);
        XShmAttach(m_display, info);
        error = trap.error();
    }
    // Marked for removal now: it goes when both sides have detached, even
    // if this process dies.
    shmctl(info->shmid, IPC_RMID, nullptr);
    if (error != 0)
    {
        shmdt(info->shmaddr);
        m_image->data = nullptr;
        XDestroyImage(m_image);
        m_image = nullptr;
        delete info;
        m_useShm = false;
        return true;
    }
    m_shmInfo = info;
    return true;
}

bool X11ScreenCapture::takeDamage()
{
    if (m_damage == 0)
        return true;
    readDamageEvents();
    const bool damaged = m_damagePending;
    m_damagePending = false;
    if (damaged)
        XDamageSubtract(m_display, m_damage, None, None);
    return damaged;
}

void X11ScreenCapture::readDamageEvents()
{
    // Only damage is asked for on this connection.
    while (XPending(m_display) > 0)
    {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == m_damageEventBase + XDamageNotify)
            m_damagePending = true;
    }
}

bool X11ScreenCapture::waitForChange(std::chrono::steady_clock::time_point until)
{
    if (m_display == nullptr || m_damage == 0)
        return ScreenCapture::waitForChange(until);
    const int fd = ConnectionNumber(m_display);
    for (;;)
    {
        readDamageEvents();
        if (m_damagePending)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        pollfd ready{fd, POLLIN, 0};
        const int result = ppoll(&ready, 1, &timeout, nullptr);
        // A lost connection is the next capture's to find.
        if ((result < 0 && errno != EINTR) || (result > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0))
            return ScreenCapture::waitForChange(until);
    }
}

bool X11ScreenCapture::grab(int x, int y)
{
    const Window root = DefaultRootWindow(m_display);
    ErrorTrap trap(m_display);
    if (m_useShm && m_image != nullptr)
    {
        const Bool done = XShmGetImage(m_display, root, m_image, x, y, AllPlanes);
        return done == True && trap.error() == 0;
    }
    const unsigned int width = m_grabbed.width;
    const unsigned int height = m_grabbed.height;
    XImage* image = XGetImage(m_display, root, x, y, width, height, AllPlanes, ZPixmap);
    if (trap.error() != 0 || image == nullptr)
    {
        if (image != nullptr)
            XDestroyImage(image);
        return false;
    }
    if (m_image != nullptr)
        XDestroyImage(m_image);
    m_image = image;
    return true;
}

bool X11ScreenCapture::capture(const ScreenRect& area, unsigned char* out, unsigned int outWidth,
                               unsigned int outHeight)
{
    if (m_display == nullptr || x11ConnectionLost(m_display) || out == nullptr || outWidth == 0 || outHeight == 0 ||
        area.width == 0 || area.height == 0)
        return false;
    // The area must lie on the screen as it is now (it may have shrunk).
    Window root = 0;
    int rx = 0;
    int ry = 0;
    unsigned int rootWidth = 0;
    unsigned int rootHeight = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    XGetGeometry(m_display, DefaultRootWindow(m_display), &root, &rx, &ry, &rootWidth, &rootHeight, &border, &depth);
    if (area.x < 0 || area.y < 0 || area.x + area.width > rootWidth || area.y + area.height > rootHeight)
        return false;
    if (!ensureImage(area.width, area.height))
        return false;

    const bool sameArea = m_haveGrab && m_grabbed.x == area.x && m_grabbed.y == area.y &&
                          m_grabbed.width == area.width && m_grabbed.height == area.height;
    // Damage is taken before the grab, so a change during the copy shows at
    // the next capture.
    const bool changed = takeDamage();
    if (sameArea && !changed)
    {
        ++m_unchanged;
    }
    else
    {
        m_grabbed = area;
        if (!grab(area.x, area.y))
        {
            m_haveGrab = false;
            return false;
        }
        m_haveGrab = true;
    }
    if (m_image == nullptr || m_image->bits_per_pixel != 32 || m_image->byte_order != LSBFirst)
        return false;
    const X11PixelLayout layout{shiftOf(m_image->red_mask), shiftOf(m_image->green_mask), shiftOf(m_image->blue_mask)};
    if (outWidth == area.width && outHeight == area.height)
        x11PixelsToRGBA(reinterpret_cast<const unsigned char*>(m_image->data),
                        static_cast<size_t>(m_image->bytes_per_line), out, static_cast<size_t>(outWidth) * 4, outWidth,
                        outHeight, layout);
    else
        scaleInto(m_image, area.width, area.height, out, outWidth, outHeight, layout);
    return true;
}

std::unique_ptr<ScreenCapture> ScreenCapture::create()
{
    static std::once_flag logged;
    auto capture = std::make_unique<X11ScreenCapture>();
    const bool ok = capture->ok();
    const std::string text =
        ok ? "capture backend: " + capture->description() : std::string("capture backend: none (no X display)");
    std::call_once(logged, [&text]() {
        if (Poco::Logger* logger = Poco::Logger::has("KIV"))
            logger->information(text);
    });
    if (!ok)
        return nullptr;
    return capture;
}

} // namespace kiv
