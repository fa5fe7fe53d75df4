#pragma once
// Records of files offered for download or found on the clipboard, and the
// list that a folder rescan marks and sweeps.

#include <cstdint>
#include <list>
#include <string>

namespace kiv {

/// One file the server may offer: identified by its full path together with
/// its size, so a file that changes size counts as another file.
class FileInfoEntry
{
public:
    /// The state bit that FileInfoList::setTestFlag sets on every entry.
    static constexpr int TEST_FLAG = 0x80;

    /// fileName is the last component of path (empty for a path ending in
    /// "/"); key starts empty.
    FileInfoEntry(std::string path, unsigned long size, int state);

    uint64_t size;
    /// Modification time as listed, in nanoseconds since the epoch; 0 when
    /// unknown.
    uint64_t modified = 0;
    std::string fileName;
    std::string fullPath;
    /// The random key that names a download; set by the download monitor.
    std::string key;
    /// Owned by the list's user; bit 0x80 marks an entry not seen again.
    int state;
};

/// Entries in insertion order, duplicates allowed; users append with the list
/// operations. Lookups match the full path byte for byte and the size exactly
/// and act on the first such entry. Not locked: its users serialise access.
class FileInfoList : public std::list<FileInfoEntry>
{
public:
    bool contains(const std::string& path, const unsigned long& size) const;
    /// The entry's state; 0 when there is none.
    int getState(const std::string& path, const unsigned long& size) const;
    /// Replaces the whole state, the mark included; false when there is none.
    bool setState(const std::string& path, const unsigned long& size, int state);
    bool remove(const std::string& path, const unsigned long& size);
    /// Marks every entry before a rescan; returns the number of entries.
    unsigned int setTestFlag();
    /// Drops every entry still marked; returns how many were dropped.
    unsigned int removeStale();

private:
    iterator find(const std::string& path, unsigned long size);
    const_iterator find(const std::string& path, unsigned long size) const;
};

} // namespace kiv
