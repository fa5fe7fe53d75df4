#pragma once
// One display as the server streams it: its index, label, rectangle and the
// output stream size the encoder gets.

#include "KivVideoStreamSpec.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

class MacOSDisplayAdapterEntry;

/// Abstract display record. The display registry creates, updates, relabels
/// and destroys entries while it holds the display lock; other threads read
/// the numeric fields (atomic) and call the getters without it. An entry
/// lives at least as long as any video source has a display registered.
class DisplayEntry
{
public:
    DisplayEntry();
    virtual ~DisplayEntry();
    DisplayEntry(const DisplayEntry&) = delete;
    DisplayEntry& operator=(const DisplayEntry&) = delete;

    virtual int width();
    virtual int height();
    virtual int xoffset();
    virtual int yoffset();
    virtual std::string outputName() = 0;
    virtual std::string gpuName() = 0;
    virtual std::string toString(bool verbose);
    virtual std::string toStringShort();
    /// Copies bounds and sleep state from a fresh record of the same display;
    /// true when the bounds changed.
    virtual bool updateDisplayEntry(DisplayEntry* fresh) = 0;
    virtual bool isLoginDisplay();

    /// Sets the index and the label "Display <index>".
    void setDisplayIdx(int index);
    /// Sets the output stream size from the screen size and the maximum
    /// stream size; quiet suppresses the message of the limited case.
    void adjustStreamParameter(bool quiet);
    /// The output stream differs from the screen only by the encoder's
    /// alignment (width a multiple of 16, height of 4).
    bool isH264ScaledOutput();
    /// True for 8-bit stream specs.
    bool supportsEncoding(KivVideoStreamSpec spec);

    std::atomic<int32_t> m_displayIdx;
    std::atomic<int32_t> m_pendingDisplayIdx;
    /// "Display ?" until an index is set; changed under the display lock only.
    std::string m_label;
    MacOSDisplayAdapterEntry* m_adapter;
    std::atomic<int32_t> m_state; ///< 1 online, 2 offline
    std::atomic<int32_t> m_userCount;
    std::atomic<int32_t> m_streamWidth;
    std::atomic<int32_t> m_streamHeight;
};

} // namespace kiv
