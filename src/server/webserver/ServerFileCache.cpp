#include "ServerFileCache.h"

#include "KivLogger.h"
#include "KivSystemHelpers.h"

#include <cstdlib>

namespace kiv {

std::atomic<FileCacheEntry*> ServerFileCache::s_fileCache{nullptr};

FileCacheEntry::FileCacheEntry(std::string& name, unsigned char* data, unsigned size)
    : m_name(name), m_data(nullptr), m_size(0), m_next(nullptr)
{
    // malloc(0) may give null; a one-byte buffer keeps empty files apart
    // from a failed allocation.
    auto* buffer = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (buffer == nullptr)
        return;
    if (size > 0 && memcpy_s(buffer, size, data, size) == nullptr)
    {
        std::free(buffer);
        return;
    }
    m_data = buffer;
    m_size = size;
}

FileCacheEntry::~FileCacheEntry()
{
    std::free(m_data);
}

bool ServerFileCache::has(std::string name)
{
    return get(std::move(name)) != nullptr;
}

bool ServerFileCache::add(std::string name, unsigned char* data, unsigned size)
{
    if (has(name))
        return false;
    auto* entry = new FileCacheEntry(name, data, size);
    // Published only once complete: readers take the head with acquire order.
    // The cursor capture and the start-up add concurrently, so the link is
    // swapped in, never overwritten.
    FileCacheEntry* head = s_fileCache.load(std::memory_order_acquire);
    do
        entry->m_next = head;
    while (!s_fileCache.compare_exchange_weak(head, entry, std::memory_order_release, std::memory_order_acquire));
    return true;
}

FileCacheEntry* ServerFileCache::get(std::string name)
{
    for (FileCacheEntry* entry = s_fileCache.load(std::memory_order_acquire); entry != nullptr; entry = entry->m_next)
        if (entry->m_name.size() == name.size() && entry->m_name == name)
            return entry;
    return nullptr;
}

void ServerFileCache::dump()
{
    for (FileCacheEntry* entry = s_fileCache.load(std::memory_order_acquire); entry != nullptr; entry = entry->m_next)
        KIV_DEBUG("File cached " + entry->m_name + ", size " + std::to_string(entry->m_size));
}

} // namespace kiv
