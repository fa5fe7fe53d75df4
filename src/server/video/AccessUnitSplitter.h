#pragma once
// Finds where one encoded picture ends and the next begins in an H.264 or
// HEVC Annex B byte stream, by the types of the NAL units that follow each
// start code.

#include <cstddef>

namespace kiv {

/// Incremental: the reader appends bytes to its buffer and calls scan() with
/// the buffer; scan looks only at bytes it has not seen and returns the offset
/// at which a new access unit begins (0 while none is known). After a split
/// the reader moves the bytes from that offset to the front of its buffer and
/// calls rebase(). One reader thread owns an object; no locking.
class AccessUnitSplitter
{
public:
    explicit AccessUnitSplitter(bool hevc = false) { reset(hevc); }

    /// Starts afresh, for a new stream.
    void reset(bool hevc);
    /// Offset of the first byte of the next access unit within buffer[0, length),
    /// or 0 when the bytes seen so far hold no complete access unit.
    size_t scan(const unsigned char* buffer, size_t length);
    /// The bytes before offset were handed on as a frame.
    void rebase(size_t offset);
    /// True once a slice of the current access unit was seen.
    bool currentHasPicture() const { return m_auHasVcl; }
    /// True when the access unit holds a picture a decoder can start at: an
    /// IDR slice (H.264), an IRAP slice (HEVC).
    static bool holdsKeyPicture(const unsigned char* unit, size_t length, bool hevc);

private:
    enum class Role
    {
        Ignore,
        Opens,
        Slice
    };
    /// What the NAL unit whose header starts at nal means for the split;
    /// firstInPicture is set for a slice that begins a picture.
    Role classify(const unsigned char* nal, bool& firstInPicture) const;
    size_t headerBytesNeeded() const { return m_hevc ? 3 : 2; }

    static constexpr size_t NONE = static_cast<size_t>(-1);

    bool m_hevc = false;
    size_t m_pos = 0;
    size_t m_zeros = 0;
    size_t m_candidateStart = NONE;
    size_t m_candidateNal = NONE;
    bool m_auHasVcl = false;
    bool m_seenNal = false;
};

} // namespace kiv
