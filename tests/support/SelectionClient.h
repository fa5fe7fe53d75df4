#pragma once
// Another program on the test's X display: it reads the CLIPBOARD selection
// (large data in INCR chunks too) or owns it with data of its own.

#include <atomic>
#include <map>
#include <string>
#include <thread>

struct _XDisplay;

namespace tessel_test {

/// An X client of its own connection to $DISPLAY. read() converts CLIPBOARD
/// to a target; own() takes CLIPBOARD and serves the given targets (small
/// data, in one property) from a thread until the object goes or another
/// client takes the selection. Use it from one test thread.
class SelectionClient
{
public:
    SelectionClient();
    ~SelectionClient();
    SelectionClient(const SelectionClient&) = delete;
    SelectionClient& operator=(const SelectionClient&) = delete;

    bool ok() const { return m_display != nullptr; }

    /// Converts CLIPBOARD to target ("UTF8_STRING", "STRING", "TARGETS" ...);
    /// type gets the property type's name. False when the owner refuses or
    /// does not answer, or send the next INCR chunk, within 5 s.
    bool read(const std::string& target, std::string& data, std::string& type);
    /// Starts an INCR read of target, takes its first chunk and walks away
    /// from the rest, as a requestor that gave up; false when the owner
    /// answers without INCR.
    bool readFirstChunk(const std::string& target, std::string& chunk);
    /// Takes CLIPBOARD and answers TARGETS and each target of the map.
    bool own(const std::map<std::string, std::string>& targets);
    /// Whether this client still owns CLIPBOARD.
    bool owns();

private:
    bool convert(const std::string& target, std::string& data, std::string& type, bool firstChunkOnly);
    void serve();

    // Xlib's types stay out of this header: its macros clash with gtest's.
    _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;
    _XDisplay* m_ownerDisplay = nullptr;
    unsigned long m_ownerWindow = 0;
    std::map<unsigned long, std::string> m_offered;
    std::thread m_server;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_owning{false};
};

} // namespace tessel_test
