// File records and the mark-and-sweep rescan of the download folder.

#include "FileInfoList.h"

#include <Poco/Path.h>

namespace kiv {

// fileName is built before path is moved into fullPath because the class declares it first;
// swapping the two members would take the name from a moved-from string.
FileInfoEntry::FileInfoEntry(std::string path, unsigned long size_, int state_)
    : size(size_), fileName(Poco::Path(path).getFileName()), fullPath(std::move(path)), state(state_)
{
}

FileInfoList::iterator FileInfoList::find(const std::string& path, unsigned long size)
{
    for (auto it = begin(); it != end(); ++it)
    {
        if (it->size == size && it->fullPath == path)
            return it;
    }
    return end();
}

FileInfoList::const_iterator FileInfoList::find(const std::string& path, unsigned long size) const
{
    for (auto it = begin(); it != end(); ++it)
    {
        if (it->size == size && it->fullPath == path)
            return it;
    }
    return end();
}

bool FileInfoList::contains(const std::string& path, const unsigned long& size) const
{
    return find(path, size) != end();
}

int FileInfoList::getState(const std::string& path, const unsigned long& size) const
{
    const auto it = find(path, size);
    // An entry whose state is 0 gives the same answer as a missing one; contains() tells them
    // apart.
    return it == end() ? 0 : it->state;
}

bool FileInfoList::setState(const std::string& path, const unsigned long& size, int state)
{
    const auto it = find(path, size);
    if (it == end())
        return false;
    // Storing a state without the 0x80 bit takes the mark away, which lets the entry survive
    // removeStale().
    it->state = state;
    return true;
}

bool FileInfoList::remove(const std::string& path, const unsigned long& size)
{
    const auto it = find(path, size);
    if (it == end())
        return false;
    erase(it);
    return true;
}

unsigned int FileInfoList::setTestFlag()
{
    unsigned int count = 0;
    for (auto& entry : *this)
    {
        // Only the mark bit is added: state 3 becomes 0x83.
        entry.state |= FileInfoEntry::TEST_FLAG;
        ++count;
    }
    return count;
}

unsigned int FileInfoList::removeStale()
{
    unsigned int removed = 0;
    for (auto it = begin(); it != end();)
    {
        if (it->state & FileInfoEntry::TEST_FLAG)
        {
            // erase() returns the entry after the dropped one, so ++it must not run as well: it
            // would skip a neighbour.
            it = erase(it);
            ++removed;
        }
        else
        {
            ++it;
        }
    }
    return removed;
}

} // namespace kiv
