/*
 * Keeps posted moves, buttons, scrolls and keys in one list, so a test can check their order
 * across kinds. The post calls append under m_mutex and report success. events() and keyEvents()
 * build their result under the same lock, so what a caller holds does not change when more is
 * posted. The pointer position is kept beside the list and does not depend on it.
 */
#include "RecordingEventPoster.h"

#include <cstdio>

namespace tessel_test {

bool RecordingEventPoster::movePointer(int x, int y, const kiv::PointerButton* dragged)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PostedEvent event;
    event.kind = PostedEvent::Kind::Move;
    event.x = x;
    event.y = y;
    if (dragged != nullptr)
        event.button = *dragged;
    m_events.push_back(event);
    // Only a move changes the position. postButton's coordinates stay in its event: a click at (5,
    // 5) after a move to (1, 1) leaves pointerPosition answering (1, 1).
    m_x = x;
    m_y = y;
    return true;
}

bool RecordingEventPoster::postButton(int x, int y, kiv::PointerButton button, bool down, int clickState)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PostedEvent event;
    event.kind = PostedEvent::Kind::Button;
    event.x = x;
    event.y = y;
    event.button = button;
    event.down = down;
    event.clickState = clickState;
    m_events.push_back(event);
    return true;
}

bool RecordingEventPoster::postScroll(int pixelsY, int pixelsX)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PostedEvent event;
    event.kind = PostedEvent::Kind::Scroll;
    event.pixelsY = pixelsY;
    event.pixelsX = pixelsX;
    m_events.push_back(event);
    return true;
}

bool RecordingEventPoster::postKey(uint16_t macKeyCode, bool down, std::optional<uint64_t> flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PostedEvent event;
    event.kind = PostedEvent::Kind::Key;
    event.keyCode = macKeyCode;
    event.down = down;
    event.flags = flags;
    m_events.push_back(event);
    return true;
}

bool RecordingEventPoster::pointerPosition(int& x, int& y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    x = m_x;
    y = m_y;
    return true;
}

void RecordingEventPoster::setPointer(int x, int y)
{
    // Adds no event, so placing the pointer leaves the recorded order as it was.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_x = x;
    m_y = y;
}

std::vector<PostedEvent> RecordingEventPoster::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingEventPoster::keyEvents() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    for (const PostedEvent& event : m_events)
    {
        if (event.kind != PostedEvent::Kind::Key)
            continue;
        std::string line = std::to_string(event.keyCode) + (event.down ? " down " : " up ");
        // Asks whether flags were given, not whether they are nonzero: flags of 0 print as "0x0".
        if (event.flags)
        {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(*event.flags));
            line += hex;
        }
        else
            line += "not set";
        lines.push_back(line);
    }
    return lines;
}

void RecordingEventPoster::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer position survives a clear.
    m_events.clear();
}

} // namespace tessel_test
