#pragma once
// Files served from memory: the generated client configuration script and
// the cursor images, kept under the path at which the page handler asks.

#include <atomic>
#include <string>

namespace kiv {

/// One cached file; never changed or freed once linked.
class FileCacheEntry
{
public:
    FileCacheEntry(std::string& name, unsigned char* data, unsigned size);
    ~FileCacheEntry();
    FileCacheEntry(const FileCacheEntry&) = delete;
    FileCacheEntry& operator=(const FileCacheEntry&) = delete;

    std::string m_name;
    unsigned char* m_data;
    unsigned m_size;
    FileCacheEntry* m_next;
};

/// Process-wide, append-only store: one thread at a time adds, any thread
/// reads without a lock. The head is published with release order after the
/// entry is complete and read with acquire order, so a reader always sees a
/// whole entry.
class ServerFileCache
{
public:
    static bool has(std::string name);
    /// False (nothing changed) when the name is cached already.
    static bool add(std::string name, unsigned char* data, unsigned size);
    /// The entry or null; the caller must not change or free it.
    static FileCacheEntry* get(std::string name);
    static void dump();

    static std::atomic<FileCacheEntry*> s_fileCache;
};

} // namespace kiv
