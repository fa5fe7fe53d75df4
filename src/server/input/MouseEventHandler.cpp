/*
 * Turns client mouse messages into OS pointer events. The message overload of process() parses and
 * scales the fields, then passes plain numbers to the second overload, which records them in
 * m_event and dispatches on the kind. Moves store the injected position at which later presses and
 * releases are posted, and the static button flags turn moves into drags. A press also works out
 * the click count, which releases repeat.
 */
#include "MouseEventHandler.h"

#include "EventPoster.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KvlCSCom.h"
#include "LocalCursor.h"
#include "MacOSDisplayEntry.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace kiv {

namespace {

int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// offset + trunc(value × scale) as int32; false when that is not a finite
/// number inside the int32 range.
bool mapCoordinate(int offset, double value, double scale, int& result)
{
    // The sum is made in double so that the range test comes before the cast; casting an
    // out-of-range double to int is undefined. Offset 100, value 10.7 and scale 1.5 give 100 +
    // trunc(16.05) = 116.
    const double mapped = static_cast<double>(offset) + std::trunc(value * scale);
    if (!std::isfinite(mapped) || mapped < std::numeric_limits<int32_t>::min() ||
        mapped > std::numeric_limits<int32_t>::max())
        return false;
    result = static_cast<int>(mapped);
    return true;
}

/// The wheel delta text: a decimal integer ("," groups thousands), else a
/// floating-point number truncated toward zero. False for anything else,
/// also a non-finite or out-of-range number.
bool parseDelta(const std::string& text, int& delta)
{
    // "1,200" is taken here as 1200. "-4.7" fails as an integer, parses as a float below and
    // becomes -4.
    if (Poco::NumberParser::tryParse(text, delta, ','))
        return true;
    double value = 0.0;
    if (!Poco::NumberParser::tryParseFloat(text, value, '.', ','))
        return false;
    value = std::trunc(value);
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return false;
    delta = static_cast<int>(value);
    return true;
}

} // namespace

std::atomic<bool> MouseEventHandler::m_leftMouseDown{false};
std::atomic<bool> MouseEventHandler::m_centerMouseDown{false};
std::atomic<bool> MouseEventHandler::m_rightMouseDown{false};
std::atomic<int32_t> MouseEventHandler::m_clickCount{0};
// -1 matches none of the buttons 1 to 3, so the first such press starts at count 1.
std::atomic<int32_t> MouseEventHandler::m_lastButtonDown{-1};
std::atomic<int64_t> MouseEventHandler::m_lastMouseDownTime{steadyMicros()};

MouseEventHandler::MouseEventHandler(EventPoster& poster, std::atomic<int>& cursorX, std::atomic<int>& cursorY,
                                     Clock clock)
    : m_poster(poster), m_cursorX(cursorX), m_cursorY(cursorY), m_clock(std::move(clock)), m_event(*this)
{
}

MouseEventHandler::~MouseEventHandler() = default;

int64_t MouseEventHandler::now() const
{
    return m_clock ? m_clock() : steadyMicros();
}

void MouseEventHandler::process(KivMessage& message, double scaleX, double scaleY, MacOSDisplayEntry* display)
{
    const std::string kind = message.getStringValue(KvlCSCom::KIV_CLNT_MOUSE_EVT);

    int button = 0;
    try
    {
        button = message.getIntValue(KvlCSCom::KIV_CLNT_MOUSE_BUTTON);
        // The largest int is refused because button + 1 below would overflow.
        if (button == std::numeric_limits<int>::max())
            throw Poco::RangeException(KvlCSCom::KIV_CLNT_MOUSE_BUTTON);
    }
    catch (const Poco::Exception&)
    {
        KivLogger::warning("Retrieved invalid value for " + KvlCSCom::KIV_CLNT_MOUSE_BUTTON +
                           " (KIV_CLNT_MOUSE_BUTTON)");
        return;
    }

    int x = 0;
    try
    {
        const double value = message.getDoubleValue(KvlCSCom::KIV_CLNT_MOUSE_X);
        const int offset = display != nullptr ? display->xoffset() : 0;
        if (!mapCoordinate(offset, value, scaleX, x))
            throw Poco::RangeException(KvlCSCom::KIV_CLNT_MOUSE_X);
    }
    catch (const Poco::Exception&)
    {
        KivLogger::warning("Retrieved invalid value for '" + KvlCSCom::KIV_CLNT_MOUSE_X + "' (KIV_CLNT_MOUSE_X)");
        return;
    }

    int y = 0;
    try
    {
        const double value = message.getDoubleValue(KvlCSCom::KIV_CLNT_MOUSE_Y);
        const int offset = display != nullptr ? display->yoffset() : 0;
        if (!mapCoordinate(offset, value, scaleY, y))
            throw Poco::RangeException(KvlCSCom::KIV_CLNT_MOUSE_Y);
    }
    catch (const Poco::Exception&)
    {
        KivLogger::warning("Retrieved invalid value for '" + KvlCSCom::KIV_CLNT_MOUSE_Y + "' (KIV_CLNT_MOUSE_Y)");
        return;
    }

    // The delta is parsed for every kind of event, so a move or press with an unreadable delta is
    // dropped too.
    const std::string deltaText = message.getStringValue(KvlCSCom::KIV_CLNT_MOUSE_DY);
    int deltaY = 0;
    if (!parseDelta(deltaText, deltaY))
    {
        KivLogger::warning("Retrieved invalid value for '" + KvlCSCom::KIV_CLNT_MOUSE_DY +
                           "' (KIV_CLNT_MOUSE_DY): " + deltaText);
        return;
    }

    // Client buttons count from 0, the handler's from 1: client button 0 arrives as 1, the left
    // one.
    process(kind, button + 1, x, y, deltaY, display);
}

void MouseEventHandler::process(std::string kind, int button, int x, int y, int deltaY, MacOSDisplayEntry* display)
{
    // Type 6 stands for an unknown kind. It is still recorded in m_event before the switch logs
    // its warning, so lastEvent() shows it.
    int32_t type = 6;
    if (kind == KvlCSCom::KIV_CLNT_MOUSE_DOWN)
        type = 0;
    else if (kind == KvlCSCom::KIV_CLNT_MOUSE_UP)
        type = 1;
    else if (kind == KvlCSCom::KIV_CLNT_MOUSE_MOVE)
        type = 2;
    else if (kind == KvlCSCom::KIV_CLNT_MOUSE_WHEEL)
        type = 3;
    else if (kind == KvlCSCom::KIV_CLNT_MOUSE_CLICK)
        type = 4;
    else if (kind == KvlCSCom::KIV_CLNT_MOUSE_DLBCLICK)
        type = 5;
    m_event.type = type;
    m_event.button = button;
    m_event.pageX = x;
    m_event.pageY = y;
    m_event.deltaY = deltaY;

    switch (type)
    {
    case 0:
        m_event.execMouseDown();
        break;
    case 1:
        m_event.execMouseUp();
        break;
    case 2:
        m_event.execMouseMove(display);
        break;
    case 3:
        m_event.execWheel();
        break;
    case 4:
        m_event.execClick();
        break;
    case 5:
        m_event.execDblClick();
        break;
    default:
        KivLogger::warning("unknown mouse event");
        break;
    }
}

void MouseEventHandler::print()
{
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    KivLogger::debug("MouseEventHandler:print()");
    KivLogger::debug("MouseEvent.type = " + std::to_string(m_event.type));
    KivLogger::debug("MouseEvent.pageX = " + std::to_string(m_event.pageX));
    KivLogger::debug("MouseEvent.pageY = " + std::to_string(m_event.pageY));
    KivLogger::debug("MouseEvent.deltaY = " + std::to_string(m_event.deltaY));
}

void MouseEventHandler::MouseEvent::execMouseDown()
{
    const int64_t now = handler.now();
    int32_t count = 1;
    // The gap runs from the previous press, not from the first of the series. Presses of one
    // button at 0, 400000 and 800000 microseconds count 1, 2 and 3; the next at 1400000 is 600000
    // later and counts 1 again.
    if (button == m_lastButtonDown.load() && now - m_lastMouseDownTime.load() <= kMultiClickMicros)
        count = m_clickCount.load() + 1;
    // Stored before the button is checked, so an undefined button also ends a series: pressing 1,
    // 4, 1 gives the last press count 1.
    m_clickCount = count;
    m_lastButtonDown = button;
    m_lastMouseDownTime = now;

    PointerButton osButton = PointerButton::Left;
    switch (button)
    {
    case 1:
        m_leftMouseDown = true;
        osButton = PointerButton::Left;
        break;
    case 2:
        m_centerMouseDown = true;
        osButton = PointerButton::Middle;
        break;
    case 3:
        m_rightMouseDown = true;
        osButton = PointerButton::Right;
        break;
    default:
        KivLogger::warning("Undefined mouse button: " + std::to_string(button));
        return;
    }
    // A modifier the keyboard put off (a Mac's Option held alone) goes down
    // before the press, so that the click carries it.
    EventPoster::beforeButtonDown();
    // The press lands where the last injected move left the pointer; this event's own pageX and
    // pageY are not used.
    handler.m_poster.postButton(handler.m_cursorX.load(), handler.m_cursorY.load(), osButton, true, count);
}

void MouseEventHandler::MouseEvent::execMouseUp()
{
    PointerButton osButton = PointerButton::Left;
    switch (button)
    {
    case 1:
        m_leftMouseDown = false;
        osButton = PointerButton::Left;
        break;
    case 2:
        m_centerMouseDown = false;
        osButton = PointerButton::Middle;
        break;
    case 3:
        m_rightMouseDown = false;
        osButton = PointerButton::Right;
        break;
    default:
        KivLogger::warning("Undefined mouse button: " + std::to_string(button));
        return;
    }
    // The release carries the count of the latest press, so the second release of a double click
    // also says 2.
    handler.m_poster.postButton(handler.m_cursorX.load(), handler.m_cursorY.load(), osButton, false,
                                m_clickCount.load());
}

void MouseEventHandler::MouseEvent::execMouseMove(MacOSDisplayEntry* /*display*/)
{
    PointerButton dragged = PointerButton::Left;
    // A null pointer tells the poster that this is a plain move. With several buttons down, the
    // drag is posted for one only: left before middle before right.
    const PointerButton* held = &dragged;
    if (m_leftMouseDown)
        dragged = PointerButton::Left;
    else if (m_centerMouseDown)
        dragged = PointerButton::Middle;
    else if (m_rightMouseDown)
        dragged = PointerButton::Right;
    else
        held = nullptr;
    handler.m_poster.movePointer(pageX, pageY, held);
    handler.m_cursorX = pageX;
    handler.m_cursorY = pageY;
}

// Integer division truncates toward zero, and the remainder is not carried to the next event: a
// delta of 7 posts -2, -7 posts 2, and 2 posts 0.
void MouseEventHandler::MouseEvent::execWheel()
{
    // Client deltas grow downwards in thirds of an OS pixel step; OS steps
    // grow upwards. A zero step is posted too.
    handler.m_poster.postScroll(deltaY / -3, 0);
}

// From 3 the target is 6, from 4 it is 1, so a non-negative start cannot give a negative target.
// Repeated moves from 10 go 7, 4, 1, 4, 1 and keep the pointer moving.
void MouseEventHandler::microMoveTarget(int fromX, int fromY, int& toX, int& toY)
{
    toX = fromX < 4 ? fromX + 3 : fromX - 3;
    toY = fromY < 4 ? fromY + 3 : fromY - 3;
}

void MouseEventHandler::doMouseMicroMove(int& x, int& y)
{
    doMouseMicroMove(LocalCursor::osPoster(), x, y);
}

// x and y are outputs only. The owner's stored cursor position is not updated, so later presses
// still use the last client move.
void MouseEventHandler::doMouseMicroMove(EventPoster& poster, int& x, int& y)
{
    int fromX = 0;
    int fromY = 0;
    poster.pointerPosition(fromX, fromY);
    microMoveTarget(fromX, fromY, x, y);
    KIV_DEBUG("Moving cursor " + std::to_string(fromX) + "x" + std::to_string(fromY) + " => " + std::to_string(x) +
              "x" + std::to_string(y));
    poster.movePointer(x, y, nullptr);
}

} // namespace kiv
