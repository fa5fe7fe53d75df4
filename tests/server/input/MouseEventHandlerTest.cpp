// The mouse handler on the recording poster: positions, click states,
// drags, wheel steps and refused values.

#include "MouseEventHandler.h"
#include "KivMessage.h"
#include "KvlCSCom.h"
#include "MacOSDisplayEntry.h"
#include "RecordingEventPoster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

using kiv::KivMessage;
using kiv::KvlCSCom;
using kiv::MouseEventHandler;
using kiv::PointerButton;
using tessel_test::PostedEvent;
using tessel_test::RecordingEventPoster;

namespace {

/// Each test starts its fake clock 10 s after the last one, so the
/// process-wide click state of an earlier test never counts.
int64_t nextEpoch()
{
    // The clock counts microseconds, and a fixture moves it on by 10,000,000. The click state
    // test, the one that advances its own copy, uses about 1.5 s of that, so the next epoch is
    // still ahead of it.
    static int64_t epoch = 1000000000;
    epoch += 10000000;
    return epoch;
}

class MouseEventHandlerTest : public ::testing::Test
{
protected:
    // The clock is a lambda that reads m_now at the moment of the call, so a test moves the
    // handler's time by changing the field.
    MouseEventHandlerTest() : m_now(nextEpoch()), m_handler(m_poster, m_cursorX, m_cursorY, [this] { return m_now; })
    {
        m_display.m_screenX = 1440;
        m_display.m_screenY = 0;
        m_display.m_screenWidth = 1920;
        m_display.m_screenHeight = 1080;
        // Leave no button held from an earlier test.
        MouseEventHandler::m_leftMouseDown = false;
        // These flags are static and outlive the fixture; one left set would turn the next test's
        // plain moves into drags.
        MouseEventHandler::m_centerMouseDown = false;
        MouseEventHandler::m_rightMouseDown = false;
    }

    // The wheel delta goes in as text, so that tests can also give it values that are not numbers.
    static KivMessage message(const std::string& evt, int button, double x, double y, const std::string& dy)
    {
        KivMessage m(KvlCSCom::CLNT_MOUSE);
        m.addField(KvlCSCom::KIV_CLNT_MOUSE_EVT, evt);
        m.addField(KvlCSCom::KIV_CLNT_MOUSE_BUTTON, static_cast<long long>(button));
        m.addFieldDbl(KvlCSCom::KIV_CLNT_MOUSE_X, x);
        m.addFieldDbl(KvlCSCom::KIV_CLNT_MOUSE_Y, y);
        m.addField(KvlCSCom::KIV_CLNT_MOUSE_DY, dy);
        return m;
    }

    void send(const std::string& evt, int button, double x, double y, const std::string& dy = "0", double scale = 1.0)
    {
        KivMessage m = message(evt, button, x, y, dy);
        m_handler.process(m, scale, scale, &m_display);
    }

    int64_t m_now;
    std::atomic<int> m_cursorX{-1};
    std::atomic<int> m_cursorY{-1};
    RecordingEventPoster m_poster;
    kiv::MacOSDisplayEntry m_display;
    // Declared last: it is built from the poster, the cursor fields and the clock, which must
    // exist before it and go after it.
    MouseEventHandler m_handler;
};

TEST_F(MouseEventHandlerTest, MoveMapsPictureOntoDisplayWithScaleAndOffset)
{
    send("mousemove", 0, 100, 50, "0", 2.0);
    auto events = m_poster.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PostedEvent::Kind::Move);
    // Scale first, then the display's corner: 100 x 2 + 1440 = 1640 and 50 x 2 + 0 = 100.
    EXPECT_EQ(events[0].x, 1640);
    EXPECT_EQ(events[0].y, 100);
    EXPECT_FALSE(events[0].button.has_value());
    EXPECT_EQ(m_cursorX.load(), 1640);
    EXPECT_EQ(m_cursorY.load(), 100);
}

TEST_F(MouseEventHandlerTest, PositionsTruncateTowardZero)
{
    struct Case
    {
        double x;
        int expected;
    };
    // The fraction goes before the display's corner is added: -0.5 becomes 0 and lands on 1440,
    // where truncating 1439.5 would give 1439. -1.5 becomes -1, not the -2 of rounding down.
    for (const Case& c : {Case{10.9, 1450}, Case{-0.5, 1440}, Case{-1.5, 1439}, Case{0.0, 1440}})
    {
        m_poster.clear();
        send("mousemove", 0, c.x, 0);
        auto events = m_poster.events();
        ASSERT_EQ(events.size(), 1u) << c.x;
        EXPECT_EQ(events[0].x, c.expected) << c.x;
    }
}

TEST_F(MouseEventHandlerTest, FirstPressBeforeAnyMoveGoesToMinusOne)
{
    send("mousedown", 0, 300, 300);
    auto events = m_poster.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PostedEvent::Kind::Button);
    // A press goes to the position stored by the last move and not to the one in its own message.
    // With no move yet that is the starting -1, and the 300 is ignored.
    EXPECT_EQ(events[0].x, -1);
    EXPECT_EQ(events[0].y, -1);
    EXPECT_TRUE(events[0].down);
    send("mouseup", 0, 300, 300);
}

TEST_F(MouseEventHandlerTest, TheKeyboardsHookRunsBeforeEachPressAndNeverBeforeARelease)
{
    // The keyboard puts a modifier it held back down here; it must come
    // before the press it belongs to.
    std::vector<size_t> postedBeforeHook;
    // The hook notes how many events are out when it runs, which shows its place in the order. It
    // is set on the class and holds references to this function's locals.
    kiv::EventPoster::setBeforeButtonDown([&] { postedBeforeHook.push_back(m_poster.events().size()); });
    send("mousemove", 0, 100, 100);
    const size_t afterMove = m_poster.events().size();
    send("mousedown", 0, 100, 100);
    send("mouseup", 0, 100, 100);
    send("mousedown", 2, 100, 100);
    send("mouseup", 2, 100, 100);
    // Taken off before an ASSERT can leave the function, or later presses in the process would run
    // a lambda over dead locals.
    kiv::EventPoster::setBeforeButtonDown(nullptr);
    ASSERT_EQ(postedBeforeHook.size(), 2u);
    EXPECT_EQ(postedBeforeHook[0], afterMove);
    // The first press and its release are two events, so the hook of the second press finds two
    // more.
    EXPECT_EQ(postedBeforeHook[1], afterMove + 2);
    const auto events = m_poster.events();
    ASSERT_EQ(events.size(), afterMove + 4);
    EXPECT_TRUE(events[afterMove].down);
    EXPECT_TRUE(events[afterMove + 2].down);
}

TEST_F(MouseEventHandlerTest, ClickStatesCountPressesWithinHalfASecond)
{
    send("mousemove", 0, 10, 10);
    struct Step
    {
        const char* evt;
        int button;
        int64_t advance; // microseconds before the step (releases move no press time)
        int clickState;
    };
    const Step steps[] =
        {
            {"mousedown", 0, 0, 1},      {"mouseup", 0, 1000, 1},     {"mousedown", 0, 400000, 2},
            {"mouseup", 0, 1000, 2},     {"mousedown", 0, 100000, 3}, {"mouseup", 0, 0, 3},
            {"mousedown", 0, 500000, 4},                              // exactly 0.5 s still counts
            {"mouseup", 0, 0, 4},        {"mousedown", 0, 500001, 1}, // just over
            {"mouseup", 0, 0, 1},        {"mousedown", 2, 1000, 1},   // another button
            {"mouseup", 2, 0, 1},        {"mousedown", 0, 1000, 1},   // and back
            {"mouseup", 0, 0, 1},
        };
    for (const Step& s : steps)
    {
        // The time that counts runs from press to press: the second press comes 1000 + 400000 =
        // 401000 after the first and gets state 2. A release repeats the number of its press.
        m_now += s.advance;
        m_poster.clear();
        send(s.evt, s.button, 10, 10);
        auto events = m_poster.events();
        ASSERT_EQ(events.size(), 1u) << s.evt;
        EXPECT_EQ(events[0].kind, PostedEvent::Kind::Button);
        EXPECT_EQ(events[0].clickState, s.clickState) << s.evt << " after " << s.advance;
        EXPECT_EQ(events[0].x, 1450);
        EXPECT_EQ(events[0].y, 10);
        EXPECT_EQ(events[0].button, s.button == 0 ? PointerButton::Left : PointerButton::Right);
    }
}

TEST_F(MouseEventHandlerTest, MovesWhileAButtonIsHeldAreDrags)
{
    struct Case
    {
        int button;
        PointerButton expected;
    };
    for (const Case& c : {Case{0, PointerButton::Left}, Case{1, PointerButton::Middle}, Case{2, PointerButton::Right}})
    {
        m_poster.clear();
        send("mousedown", c.button, 5, 5);
        // The message says button 0 whichever is held, so the drag's button must come from the
        // flag the press set.
        send("mousemove", 0, 20, 30);
        send("mouseup", c.button, 20, 30);
        send("mousemove", 0, 40, 30);
        auto events = m_poster.events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].button, c.expected);
        ASSERT_EQ(events[1].kind, PostedEvent::Kind::Move);
        EXPECT_EQ(events[1].button, c.expected);
        EXPECT_EQ(events[2].kind, PostedEvent::Kind::Button);
        EXPECT_FALSE(events[2].down);
        EXPECT_EQ(events[2].x, 1460) << "the release goes where the last move went";
        ASSERT_EQ(events[3].kind, PostedEvent::Kind::Move);
        EXPECT_FALSE(events[3].button.has_value());
    }
}

TEST_F(MouseEventHandlerTest, WheelDeltasBecomePixelSteps)
{
    struct Case
    {
        const char* dy;
        int pixels;
    };
    // The delta is divided by three with the sign turned and the fraction dropped: 100 gives -33
    // and -7.9 gives 2. The comma in 1,200 is read as a thousands separator. A step of 0 pixels is
    // still posted.
    for (const Case& c : {Case{"120", -40}, Case{"3", -1}, Case{"-3", 1}, Case{"100", -33}, Case{"2", 0},
                          Case{"2.9", 0}, Case{"-7.9", 2}, Case{"1,200", -400}})
    {
        m_poster.clear();
        send("wheel", 0, 10, 10, c.dy);
        auto events = m_poster.events();
        ASSERT_EQ(events.size(), 1u) << c.dy;
        EXPECT_EQ(events[0].kind, PostedEvent::Kind::Scroll);
        EXPECT_EQ(events[0].pixelsY, c.pixels) << c.dy;
        EXPECT_EQ(events[0].pixelsX, 0);
        EXPECT_EQ(m_handler.lastEvent().type, 3);
    }
}

TEST_F(MouseEventHandlerTest, RefusedValuesPostNothing)
{
    // Clients send JSON, where such numbers arrive as texts the reader turns
    // into infinity or NaN.
    KivMessage infiniteX = message("mousemove", 0, 1, 1, "0");
    // message() has set X to 1 already. The text under the same key has to take its place, since a
    // 1 would post a move.
    infiniteX.addField(KvlCSCom::KIV_CLNT_MOUSE_X, std::string("1e400"));
    KivMessage nanY = message("mousemove", 0, 1, 1, "0");
    nanY.addField(KvlCSCom::KIV_CLNT_MOUSE_Y, std::string("nan"));
    struct Case
    {
        const char* what;
        KivMessage message;
    };
    // Built by hand, because message() puts in a button whatever it is given.
    KivMessage noButton(KvlCSCom::CLNT_MOUSE);
    noButton.addField(KvlCSCom::KIV_CLNT_MOUSE_EVT, std::string("mousemove"));
    noButton.addFieldDbl(KvlCSCom::KIV_CLNT_MOUSE_X, 1.0);
    noButton.addFieldDbl(KvlCSCom::KIV_CLNT_MOUSE_Y, 1.0);
    noButton.addField(KvlCSCom::KIV_CLNT_MOUSE_DY, std::string("0"));
    // Event names are matched exactly, so MouseMove is unknown. click and dblclick post nothing,
    // as the down and up messages already carry the presses. 1e12 is finite but does not fit an
    // int.
    const Case cases[] = {
        {"DY abc", message("wheel", 0, 1, 1, "abc")},
        {"DY empty", message("wheel", 0, 1, 1, "")},
        {"DY huge", message("wheel", 0, 1, 1, "1e40")},
        {"X infinite", infiniteX},
        {"Y not a number", nanY},
        {"Y huge", message("mousemove", 0, 1, 1e12, "0")},
        {"no Btn", noButton},
        {"Btn 5", message("mousedown", 5, 1, 1, "0")},
        {"Btn 5 up", message("mouseup", 5, 1, 1, "0")},
        {"click", message("click", 0, 1, 1, "0")},
        {"dblclick", message("dblclick", 0, 1, 1, "0")},
        {"unknown", message("MouseMove", 0, 1, 1, "0")},
    };
    for (const Case& c : cases)
    {
        KivMessage m = c.message;
        m_handler.process(m, 1.0, 1.0, &m_display);
        EXPECT_TRUE(m_poster.events().empty()) << c.what;
    }
    EXPECT_EQ(m_handler.lastEvent().type, 6);
    // The cases with a bad Y carry a good X of 1, and that is not stored either: a position is
    // taken whole or not at all.
    EXPECT_EQ(m_cursorX.load(), -1);
}

TEST_F(MouseEventHandlerTest, UndefinedButtonStillCountsThePress)
{
    send("mousedown", 5, 1, 1);
    // Button 5 is stored as 6, one more than the message's number. The press enters the click
    // state although it has no event to post.
    EXPECT_EQ(MouseEventHandler::m_lastButtonDown.load(), 6);
    EXPECT_EQ(MouseEventHandler::m_clickCount.load(), 1);
    EXPECT_TRUE(m_poster.events().empty());
}

TEST(MouseEventHandlerMicroMove, TargetsThreePointsAway)
{
    struct Case
    {
        int fromX, fromY, toX, toY;
    };
    // A coordinate of 3 or less goes up by three and a larger one goes down by three: 2 gives 5, 3
    // gives 6, 4 gives 1 and 500 gives 497. From a start of zero or more the target stays above
    // zero, without knowledge of the display's size.
    for (const Case& c : {Case{2, 500, 5, 497}, Case{3, 3, 6, 6}, Case{4, 4, 1, 1}})
    {
        RecordingEventPoster poster;
        // The start comes from the poster's pointer; x and y are results, and their zeros are
        // overwritten.
        poster.setPointer(c.fromX, c.fromY);
        int x = 0;
        int y = 0;
        MouseEventHandler::doMouseMicroMove(poster, x, y);
        EXPECT_EQ(x, c.toX);
        EXPECT_EQ(y, c.toY);
        auto events = poster.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, PostedEvent::Kind::Move);
        EXPECT_EQ(events[0].x, c.toX);
        EXPECT_EQ(events[0].y, c.toY);
    }
}

} // namespace
