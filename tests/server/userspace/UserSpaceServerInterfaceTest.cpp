// The server side of the pipe link to the user-space server, against a fake
// user-space server that creates the console user's FIFOs, reads command
// frames and writes replies: frame bytes, the reply readers and their failure
// codes, the connect thread, broken pipes and reconnection, and the directory
// request.

#include "UserSpaceServerInterface.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivServerGlobals.h"
#include "OSSession.h"
#include "StandinConsoleUser.h"

#include "TestSupport.h"
#include "UserSpaceTestSupport.h"

#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace kiv;
using namespace std::chrono_literals;
using namespace user_space_test;

namespace {

// Children of this process named name that ended and were not waited for.
int zombieChildren(const std::string& name)
{
    // Counts by scanning the whole process table, so it sees a child whether or not the code that
    // started it kept its pid. A child stays in state Z from its exit until the parent waits for
    // it.
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    // A process table that can't be opened gives -1, not 0, so a caller that waits for 0 can't
    // mistake a failed scan for the absence of zombies.
    if (proc == nullptr)
        return -1;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(proc))
    {
        // Folders of processes are named by their pid. Other entries, such as "self", start with a
        // letter and are skipped by the first character alone.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // A process may end between the directory read and this open. Its file then yields no line
        // and the entry is passed over, not counted as an error.
        if (!std::getline(in, line))
            continue;
        // After "pid (name) ": the state, then the parent's pid.
        const size_t open = line.find('(');
        // The name may itself hold spaces and parentheses, so the last ')' ends it. "12 (a) b) Z
        // 7" gives the name "a) b", and the fields after it parse as state Z, parent 7.
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        // Compares the name as a whole: in "12 (open)" the parentheses stand at 3 and 8, so 8 - 3
        // - 1 = 4 characters are compared and "opener" does not match. The kernel cuts names here
        // to 15 characters, so a longer name would not be found.
        const bool named = line.compare(open + 1, close - open - 1, name) == 0;
        zombies += state == "Z" && parent == self && named ? 1 : 0;
    }
    ::closedir(proc);
    return zombies;
}

// Turns bytes into spaced pairs of digits, "\x07\x00" into "07 00", so that a failed comparison of
// frames shows lengths and NULs that a plain string would hide.
std::string hex(const std::string& bytes)
{
    std::string out;
    char piece[4];
    // Unsigned on purpose: a plain char of 0x80 or more could be negative, widen to a negative int
    // and print as more than two digits, which piece has no room for.
    for (unsigned char c : bytes)
    {
        std::snprintf(piece, sizeof(piece), "%02x", c);
        if (!out.empty())
            out += ' ';
        out += piece;
    }
    return out;
}

/// A unique console user on the stand-in source, a capture of every log line
/// with the component masks cleared, and no connect thread left behind.
class UserSpaceFixture : public ::testing::Test
{
protected:
    // The order matters: the old link is ended before the console user changes, and the state file
    // is written before the source that is given its path is installed. Clearing both masks gives
    // log lines their plain form, whose exact text and priority the tests compare.
    void SetUp() override
    {
        m_savedDebug = KivLogger::m_featureDebug.load();
        m_savedTrace = KivLogger::m_featureTrace.load();
        KivLogger::m_featureDebug = 0;
        KivLogger::m_featureTrace = 0;
        // The interface is static, so a connection or connect thread from an earlier test in this
        // process would otherwise live on into this one.
        UserSpaceServerInterface::shutdown();
        // The pipe paths depend on the user name. A new name for each test keeps one test's FIFOs
        // from being met by another's connect thread.
        m_user = uniqueUser();
        setConsoleUser(m_user);
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(m_standin.path()));
        OSSession::resetForTest();
        m_peer = std::make_unique<FakeUserSpaceServer>(m_user);
    }

    // Undoes SetUp from the inside out: the connect thread is stopped while the pipes and the
    // console user source still exist, then the fake goes, then the source. The masks come back
    // last, so the lines of the teardown itself keep the plain form.
    void TearDown() override
    {
        UserSpaceServerInterface::shutdown();
        m_peer.reset();
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
        KivLogger::m_featureDebug = m_savedDebug;
        KivLogger::m_featureTrace = m_savedTrace;
    }

    // Only rewrites the state file. A test that changes the user in its middle must also make
    // OSSession look again, by resetForTest() or checkCurrentSessionState().
    void setConsoleUser(const std::string& user)
    {
        StandinConsoleUser::writeState(m_standin.path(), StandinConsoleUser::recordFor(user, "", 4242));
    }

    /// The first ping starts the connect thread; the fake then opens its ends.
    void connect()
    {
        // The steps follow the way FIFOs open: an end waits until the other end is there. The
        // command reader is ready before the ping, so the connect thread can open its writing end.
        // The fake opens its response end only after the ping has started the thread that will
        // read from it. A failed ASSERT leaves only connect(), not the test that called it.
        ASSERT_TRUE(m_peer->makePipes());
        ASSERT_TRUE(m_peer->openCommandEnd());
        // The ping that starts the thread has no connection yet, so it reports false and sends
        // nothing. Tests that count ping bytes or "Pinged" lines rely on that.
        EXPECT_FALSE(UserSpaceServerInterface::pingServer());
        ASSERT_TRUE(m_peer->openResponseEnd());
        ASSERT_TRUE(tessel_test::waitUntil([] { return UserSpaceServerInterface::isConnected(); }, 5s));
    }

    // Counts lines, not occurrences: a line that holds text twice adds one. A test that loops over
    // cases must clear the capture first or expect the sum of its rounds.
    size_t count(const std::string& text)
    {
        // Kept in one local so that begin and end belong to the same list, even while the connect
        // thread goes on logging.
        const std::vector<std::string> texts = m_log.channel().texts();
        return static_cast<size_t>(std::count_if(
            texts.begin(), texts.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    /// Priority of the first line that holds text, 0 when none does.
    int priorityOf(const std::string& text)
    {
        for (const tessel_test::CapturedLine& line : m_log.channel().lines())
            if (line.text.find(text) != std::string::npos)
                return line.priority;
        // Poco's priorities start at 1, so 0 can't be taken for a real one and an EXPECT_EQ on a
        // missing line fails.
        return 0;
    }
    /// Index of the first line that holds text, -1 when none does.
    int indexOf(const std::string& text)
    {
        // Serves to compare the order of two lines. As -1 is less than any index, a caller must
        // first check that the earlier line exists, or a missing one would pass as "before".
        const std::vector<std::string> texts = m_log.channel().texts();
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    // Captures down to trace, because some expected lines, such as the one for a sent ping, are
    // written at that priority and would be missing at a higher level.
    tessel_test::LogCapture m_log{"trace"};
    tessel_test::TempDir m_standin;
    std::string m_user;
    // Held by pointer because tests that go through several rounds replace it to get new pipe
    // ends, and TearDown must destroy it at a set moment, after the interface is down.
    std::unique_ptr<FakeUserSpaceServer> m_peer;
    uint64_t m_savedDebug = 0;
    uint64_t m_savedTrace = 0;
};

// ----- Frames -----

struct FrameCase
{
    const char* what;
    std::function<bool()> send;
    // What must arrive in the pipe, built independently of the sender: code, then a length and the
    // bytes for each parameter.
    std::string bytes;
};

class UserSpaceFrameIntegration : public UserSpaceFixture
{
};

TEST_F(UserSpaceFrameIntegration, FramesReachThePipeByteForByte)
{
    connect();
    using U = UserSpaceServerInterface;
    // A frame is a 4-byte code followed, for each parameter the command has, by a 4-byte length
    // and that many bytes. SAVE_FILE of "f" with "xy" is therefore 4 + 4 + 1 + 4 + 2 = 15 bytes.
    // Strings that hold a NUL are built with an explicit length, since a plain literal would end
    // at it.
    const std::vector<FrameCase> cases = {
        {"PING is the code alone", [] { return U::sendCommand(PING, 0, nullptr, 0, nullptr); }, i32(0)},
        {"one parameter of 5 bytes is 13 bytes", [] { return U::sendCommand(NOTIFY, 5, "hello", 0, nullptr); },
         i32(6) + i32(5) + "hello"},
        {"PASTE of ab goes with its NUL", [] { return U::sendCommand(PASTE, 3, "ab", 0, nullptr); },
         i32(4) + i32(3) + std::string("ab\0", 3)},
        {"PASTE of the empty text is the NUL alone", [] { return U::sendCommand(PASTE, 1, "", 0, nullptr); },
         i32(4) + i32(1) + std::string(1, '\0')},
        {"two parameters: SAVE_FILE of f with xy", [] { return U::sendCommand(SAVE_FILE, 1, "f", 2, "xy"); },
         i32(7) + i32(1) + "f" + i32(2) + "xy"},
        {"LOAD_FILE of /a with its size behind the frame",
         [] {
             // The size goes behind the frame as 8 raw bytes with no length word of its own, 4 + 4
             // + 2 + 8 = 18 bytes in all. A reader has to know from the command that it follows.
             const size_t size = 5;
             return U::sendCommand(LOAD_FILE, 2, "/a", 0, nullptr) && U::sendCommandParamSizeT(size);
         },
         i32(11) + i32(2) + "/a" + u64(5)},
        {"an int after a frame",
         [] {
             // A lone int has neither code nor length: four bytes, here those of -7. It makes
             // sense to the other side only directly after the frame it belongs to.
             const int v = -7;
             return U::sendCommandParamInt(v);
         },
         i32(-7)},
        // The user-space server reads every parameter its command defines, so
        // an empty one goes as the length 0 rather than not at all.
        {"SAVE_FILE with empty contents keeps its second length",
         [] { return U::sendCommand(SAVE_FILE, 1, "f", 0, nullptr); }, i32(7) + i32(1) + "f" + i32(0)},
        {"CREATE_DIR of an empty path keeps its length",
         [] { return U::sendCommand(CREATE_DIR, 0, nullptr, 0, nullptr); }, i32(8) + i32(0)},
        {"a command without parameters ignores length 0",
         [] { return U::sendCommand(STOP_AUDIO_CAPTURE, 0, nullptr, 0, nullptr); }, i32(2)},
    };
    for (const FrameCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.send());
        // Reads just the expected number of bytes. The check for quiet after it catches surplus
        // ones, and also makes sure the next case starts on an empty pipe.
        EXPECT_EQ(hex(m_peer->readBytes(c.bytes.size())), hex(c.bytes));
        EXPECT_TRUE(m_peer->quiet());
    }
    // SAVE_FILE is sent twice, but only the case with "xy" has a second payload of 2 bytes, so the
    // line with these numbers must come once.
    EXPECT_EQ(count("UserSpaceInterface: Sent cmd 7 to user-space server, payload 1, payload 2 2 bytes"), 1u);
    EXPECT_EQ(count("UserSpaceInterface: Sent cmd 6 to user-space server, payload 5 bytes"), 1u);
    // Two pings were tried: the one in connect() found no connection, and only the PING case above
    // got through.
    EXPECT_EQ(count("Pinged user-space server"), 1u);
    EXPECT_EQ(priorityOf("Pinged user-space server"), Poco::Message::PRIO_TRACE);
}

TEST_F(UserSpaceFrameIntegration, InvalidParameterIsRefusedBeforeAnyByte)
{
    connect();
    // A negative length is refused, and so is a null pointer with a length above 0. Null with
    // length 0 is valid, as the CREATE_DIR case of the previous test shows.
    EXPECT_FALSE(UserSpaceServerInterface::sendCommand(NOTIFY, -1, "x", 0, nullptr));
    EXPECT_FALSE(UserSpaceServerInterface::sendCommand(NOTIFY, 3, nullptr, 0, nullptr));
    EXPECT_TRUE(m_peer->quiet());
}

TEST_F(UserSpaceFrameIntegration, NothingIsWrittenOrReadWhileNotConnected)
{
    // The fake listens on the command pipe, but no connection was made.
    ASSERT_TRUE(m_peer->makePipes());
    // With a reader on the command pipe a stray write would arrive and be seen by the check at the
    // end. Without one the silence would prove nothing.
    ASSERT_TRUE(m_peer->openCommandEnd());
    using U = UserSpaceServerInterface;
    EXPECT_FALSE(U::isConnected());
    EXPECT_FALSE(U::sendCommand(PING, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(U::sendCommand(SAVE_FILE, 1, "f", 2, "xy"));
    const size_t size = 5;
    EXPECT_FALSE(U::sendCommandParamSizeT(size));
    const int one = 1;
    EXPECT_FALSE(U::sendCommandParamInt(one));

    // The presets of 99 show which readers touch their output when there is no connection: the
    // status, the value's length and the buffer's size become -1, while the plain integer and the
    // size value keep what the caller had.
    int status = 99;
    EXPECT_FALSE(U::receiveResponse(status));
    EXPECT_EQ(status, -1);
    int integer = 99;
    EXPECT_FALSE(U::receiveResponseInteger(integer));
    EXPECT_EQ(integer, 99);
    size_t sizeValue = 99;
    EXPECT_FALSE(U::receiveResponseSizeTValue(sizeValue));
    EXPECT_EQ(sizeValue, 99u);
    char* value = nullptr;
    int length = 99;
    EXPECT_FALSE(U::receiveResponseValue(value, length));
    EXPECT_EQ(length, -1);
    EXPECT_EQ(value, nullptr);
    char* buffer = nullptr;
    size_t bufferSize = 99;
    EXPECT_FALSE(U::receiveResponseBuffer(buffer, bufferSize));
    EXPECT_EQ(bufferSize, static_cast<size_t>(-1));
    EXPECT_EQ(buffer, nullptr);

    // On failure the output string must stay as it was, so a caller can't take a half-made path
    // for the created one.
    std::string created = "unchanged";
    EXPECT_FALSE(U::createDirectory("/x", created));
    EXPECT_EQ(created, "unchanged");
    EXPECT_EQ(count("Can't propagate create path event"), 1u);
    // Four sends, five reads and the directory request make ten refused calls, hence the bound. It
    // is a lower bound because one call may log the line more than once.
    EXPECT_GE(count("UserSpaceInterface: Not connected to user-space server"), 10u);
    EXPECT_TRUE(m_peer->quiet());
}

// ----- Replies -----

class UserSpaceReplyIntegration : public UserSpaceFixture
{
};

// The result says whether a reply arrived, not whether it was a good one: a reply of -1 gives true
// with status -1. Without a reply the status becomes -2, while the integer reader leaves its
// preset.
struct StatusCase
{
    const char* what;
    std::string reply;
    bool result;
    int status;  // receiveResponse
    int integer; // receiveResponseInteger, preset 77
};

TEST_F(UserSpaceReplyIntegration, StatusReplies)
{
    connect();
    const std::vector<StatusCase> cases = {
        {"status 0", i32(0), true, 0, 0},
        {"status -1", i32(-1), true, -1, -1},
        {"a list index", i32(3), true, 3, 3},
        {"nothing within the wait", "", false, -2, 77},
    };
    // Each case sends its reply twice, because each of the two readers takes four bytes out of the
    // pipe. The case with an empty reply sends nothing, so both readers run into their wait.
    for (const StatusCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_peer->send(c.reply));
        int status = 55;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UserSpaceServerInterface::receiveResponse(status), c.result);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(status, c.status);
        if (!c.result)
        {
            // The lower bound shows that the reader did wait for a late reply; the upper one that
            // it does not block on a silent peer.
            EXPECT_GE(took, 90ms);
            EXPECT_LT(took, 2s);
        }
        ASSERT_TRUE(m_peer->send(c.reply));
        int integer = 77;
        EXPECT_EQ(UserSpaceServerInterface::receiveResponseInteger(integer), c.result);
        EXPECT_EQ(integer, c.integer);
    }
    // The 3 was read by both readers, yet only one of them logs this text. The timeout line below
    // comes from both, hence its count of 2.
    EXPECT_EQ(count("UserSpaceInterface: Retrieve response from user-space server: 3"), 1u);
    EXPECT_EQ(count("UserSpaceInterface: Timeout waiting for response from user-space server"), 2u);
    EXPECT_EQ(priorityOf("UserSpaceInterface: Timeout waiting"), Poco::Message::PRIO_ERROR);
}

TEST_F(UserSpaceReplyIntegration, SizeReplies)
{
    connect();
    size_t value = 77;
    // Larger than 4294967295, the most that 32 bits hold, so a reader that took or kept only four
    // bytes would give another number.
    ASSERT_TRUE(m_peer->send(u64(123456789012ULL)));
    EXPECT_TRUE(UserSpaceServerInterface::receiveResponseSizeTValue(value));
    EXPECT_EQ(value, 123456789012ULL);
    value = 77;
    // Nothing was sent this time: the wait runs out and the preset survives, so here only the
    // result tells a caller that there is no size.
    EXPECT_FALSE(UserSpaceServerInterface::receiveResponseSizeTValue(value));
    EXPECT_EQ(value, 77u);
}

// A length below 0 is a failure code. Over the tests of this class and the one without a
// connection they are: -1 not connected, -2 nothing came in time, -3 the body stayed short, -4 the
// length word was negative or the pipe had ended, -5 more than the request takes.
struct ValueCase
{
    const char* what;
    std::string reply;
    bool result;
    int length;
    bool allocated;
    std::string bytes; // the value's bytes when allocated
};

TEST_F(UserSpaceReplyIntegration, ValueReplies)
{
    connect();
    // The explicit 16 counts the 15 characters and the NUL. From the literal alone the string
    // would stop before the NUL and no longer match the length word sent ahead of it.
    const std::string cantSave("Can't save file\0", 16);
    const std::vector<ValueCase> cases = {
        {"n = 0 leaves the pointer", i32(0), true, 0, false, ""},
        {"an error text with its NUL", i32(16) + cantSave, true, 16, true, cantSave},
        {"clipboard text without NUL", i32(2) + "hi", true, 2, true, "hi"},
        {"a negative length", i32(-1), false, -4, false, ""},
        {"nothing within the wait", "", false, -2, false, ""},
    };
    for (const ValueCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_peer->send(c.reply));
        // Pointing at a local instead of null tells "left alone" apart from "set to null". A
        // reader that freed or overwrote the caller's pointer in a case without a body would show
        // up here.
        char sentinel = 's';
        char* value = &sentinel;
        int length = 55;
        EXPECT_EQ(UserSpaceServerInterface::receiveResponseValue(value, length), c.result);
        EXPECT_EQ(length, c.length);
        if (c.allocated)
        {
            ASSERT_NE(value, &sentinel);
            EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.bytes);
            // Reading one place past the length is valid because the reader adds a terminator of
            // its own, not counted in length. "hi" arrives without a NUL and still ends in one.
            // The block belongs to the caller, who must release it with free().
            EXPECT_EQ(value[length], '\0');
            std::free(value);
        }
        else
        {
            EXPECT_EQ(value, &sentinel);
        }
    }
    EXPECT_EQ(count("UserSpaceInterface: Invalid response from user-space server, '"), 1u);
}

TEST_F(UserSpaceReplyIntegration, BufferReplies)
{
    connect();
    // A size of 0 is a success without a body: true, size 0 and no allocation, so a caller must
    // not expect a pointer it can free.
    ASSERT_TRUE(m_peer->send(u64(0)));
    char sentinel = 's';
    char* buffer = &sentinel;
    size_t size = 55;
    EXPECT_TRUE(UserSpaceServerInterface::receiveResponseBuffer(buffer, size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, &sentinel);

    // No second reply was sent, so this call runs into the wait. The code -2 is carried in an
    // unsigned size, where it is a huge number; callers must look at the result before they use
    // the size.
    EXPECT_FALSE(UserSpaceServerInterface::receiveResponseBuffer(buffer, size));
    EXPECT_EQ(size, static_cast<size_t>(-2));
    EXPECT_EQ(buffer, &sentinel);

    // 100000 bytes in pieces of 7000 with pauses: the reader assembles them all.
    std::string contents(100000, '\0');
    // The pattern repeats every 256 bytes, but the pieces start at different places in it: 7000 is
    // 27 * 256 + 88, so the second piece begins with 107 and the first with 3. A lost or swapped
    // piece therefore changes the contents.
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>(i * 7 + 3);
    // The fake has to send while the reader reads: 100000 bytes are more than a Linux pipe holds
    // by default (65536), so sending them all beforehand would block this thread.
    m_peer->serve([&contents](FakeUserSpaceServer& peer) {
        peer.send(u64(contents.size()));
        // Fourteen pieces of 7000 bytes and a last one of 2000; substr() cuts the last one at the
        // end by itself.
        for (size_t offset = 0; offset < contents.size(); offset += 7000)
        {
            std::this_thread::sleep_for(2ms);
            peer.send(contents.substr(offset, 7000));
        }
    });
    buffer = nullptr;
    // The largest size allowed is exactly the size announced, so this also shows that the limit is
    // inclusive for a long body.
    EXPECT_TRUE(UserSpaceServerInterface::receiveResponseBuffer(buffer, size, contents.size()));
    m_peer->join();
    ASSERT_EQ(size, contents.size());
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(std::memcmp(buffer, contents.data(), size) == 0);
    EXPECT_EQ(buffer[size], '\0');
    std::free(buffer);
}

TEST_F(UserSpaceReplyIntegration, EndOfFileGivesEachReadersCode)
{
    connect();
    // With the only writer gone, a read returns 0 bytes at once instead of waiting, so these
    // results come from the end of the pipe and not from a timeout.
    m_peer->closeResponseEnd();
    using U = UserSpaceServerInterface;
    int status = 55;
    EXPECT_TRUE(U::receiveResponse(status));
    EXPECT_EQ(status, -1);
    // The integer and size readers return true at the end of the pipe and leave the preset in
    // place. A caller must start from a value that it can recognise as no answer.
    int integer = 77;
    EXPECT_TRUE(U::receiveResponseInteger(integer));
    EXPECT_EQ(integer, 77);
    size_t sizeValue = 77;
    EXPECT_TRUE(U::receiveResponseSizeTValue(sizeValue));
    EXPECT_EQ(sizeValue, 77u);
    char sentinel = 's';
    char* value = &sentinel;
    int length = 55;
    EXPECT_FALSE(U::receiveResponseValue(value, length));
    // The same code as for a negative length: the end of the pipe is not told apart from a bad
    // length word.
    EXPECT_EQ(length, -4);
    EXPECT_EQ(value, &sentinel);
    char* buffer = &sentinel;
    size_t size = 55;
    // The size word stays all ones: far above what the request takes.
    EXPECT_FALSE(U::receiveResponseBuffer(buffer, size));
    EXPECT_EQ(size, static_cast<size_t>(-5));
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(count("UserSpaceInterface: Refused response of 18446744073709551615 bytes from user-space server"), 1u);
}

TEST_F(UserSpaceReplyIntegration, ShortValueOrBufferFailsWithoutMissingBytes)
{
    struct ShortCase
    {
        const char* what;
        bool buffer;
    };
    for (const ShortCase c : {ShortCase{"value", false}, ShortCase{"buffer", true}})
    {
        SCOPED_TRACE(c.what);
        // Closing the response end in the round before used up that link, so each round starts
        // with a new fake and a new connection.
        UserSpaceServerInterface::shutdown();
        m_peer = std::make_unique<FakeUserSpaceServer>(m_user);
        connect();
        // 10 bytes announced, 3 sent, then the user-space server exits.
        ASSERT_TRUE(m_peer->send((c.buffer ? u64(10) : i32(10)) + "abc"));
        // The three bytes already in the pipe stay readable after the close; the end of the pipe
        // follows them. The reader thus gets part of the body before it learns that no more will
        // come.
        m_peer->closeResponseEnd();
        if (c.buffer)
        {
            char* buffer = nullptr;
            size_t size = 0;
            EXPECT_FALSE(UserSpaceServerInterface::receiveResponseBuffer(buffer, size));
            EXPECT_EQ(size, static_cast<size_t>(-3));
            EXPECT_EQ(buffer, nullptr); // the bytes that came are not handed out
        }
        else
        {
            char* value = nullptr;
            int length = 0;
            EXPECT_FALSE(UserSpaceServerInterface::receiveResponseValue(value, length));
            EXPECT_EQ(length, -3);
            EXPECT_EQ(value, nullptr);
        }
    }
    // One line for each round, as the capture is not cleared between them: the value and the
    // buffer reader report a short body with the same text.
    EXPECT_EQ(count("UserSpaceInterface: Can't read response from user-space server, '"), 2u);
}

TEST_F(UserSpaceReplyIntegration, StalledValueEndsAfterItsOwnWait)
{
    connect();
    // The fake stays alive but sends only part of the value.
    ASSERT_TRUE(m_peer->send(i32(10) + "abc"));
    char* value = nullptr;
    int length = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(UserSpaceServerInterface::receiveResponseValue(value, length));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, -3);
    // A body gets a much longer wait than the first word of a reply, which StatusReplies limits to
    // 2 s. The peer still holds its end open here, so only the reader's own time limit can end
    // this call.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 30s);
}

TEST_F(UserSpaceReplyIntegration, LinesTakeTheComponentFormWhenDebugged)
{
    connect();
    // Set after connect(), so only the lines from here on change form: the prefix "USRSVR:"
    // appears and the timeout, an error in StatusReplies, is logged as information. TearDown puts
    // the saved mask back.
    KivLogger::m_featureDebug = KIV_COMP_USRSVR;
    int status = 0;
    EXPECT_FALSE(UserSpaceServerInterface::receiveResponse(status));
    EXPECT_EQ(priorityOf("USRSVR:UserSpaceInterface: Timeout waiting for response from user-space server"),
              Poco::Message::PRIO_INFORMATION);
    // So does the refusal of an oversized reply.
    ASSERT_TRUE(m_peer->send(u64(5000)));
    // A refusal makes the interface resynchronise with its peer, and it waits for the echo. The
    // fake must answer from its own thread, since this one is inside the call that waits.
    m_peer->serve([](FakeUserSpaceServer& peer) { peer.answerResync(); });
    char* buffer = nullptr;
    size_t size = 0;
    EXPECT_FALSE(UserSpaceServerInterface::receiveResponseBuffer(buffer, size, 4999));
    m_peer->join();
    EXPECT_EQ(priorityOf("USRSVR:UserSpaceInterface: Refused response of 5000 bytes from user-space server, more "
                         "than the 4999 the request takes"),
              Poco::Message::PRIO_INFORMATION);
}

/// A declared length or size against the largest the reader takes: refused
/// ones fail at once, without waiting for (or reserving) their bytes.
struct OversizeCase
{
    const char* what;
    bool buffer;
    uint64_t declared;
    size_t largest;
    bool result;
};

TEST_F(UserSpaceReplyIntegration, DeclaredSizesAboveTheLargestAreRefusedUnread)
{
    connect();
    // The limit is inclusive: 6 of 6 passes, 7 of 6 does not. The last case allows SIZE_MAX, which
    // is above 2^63, so its refusal must come from a bound of the reader itself and not from the
    // caller's limit.
    const std::vector<OversizeCase> cases = {
        {"value at its largest", false, 6, 6, true},
        {"value one above", false, 7, 6, false},
        {"value of 2 GiB - 1 against a path's largest", false, 0x7fffffff, UserSpaceServerInterface::kPathReplyMax,
         false},
        {"buffer at its largest", true, 6, 6, true},
        {"buffer one above", true, 7, 6, false},
        {"buffer of 2^63", true, 1ULL << 63, SIZE_MAX, false},
    };
    for (const OversizeCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Only six body bytes follow, whatever was declared; a refused reply's
        // bytes are dropped at once, up to the echo of the resynchronisation.
        const std::string head = c.buffer ? u64(c.declared) : i32(static_cast<int32_t>(c.declared));
        // The case at its largest finds its six bytes complete. For the others the six bytes are
        // fewer than announced, so a reader that waited for the body would hang until its time
        // limit.
        ASSERT_TRUE(m_peer->send(head + "abcdef"));
        bool echoed = false;
        // Only a refused reply leads to a resynchronisation, so an accepted one gets no helper.
        // The flag is written in the helper's thread and read only after join(), which orders the
        // two.
        if (!c.result)
            m_peer->serve([&echoed](FakeUserSpaceServer& peer) { echoed = peer.answerResync(); });
        char* data = nullptr;
        const auto start = std::chrono::steady_clock::now();
        bool result = false;
        if (c.buffer)
        {
            size_t size = 0;
            result = UserSpaceServerInterface::receiveResponseBuffer(data, size, c.largest);
            EXPECT_EQ(size, c.result ? c.declared : static_cast<size_t>(-5));
        }
        else
        {
            int length = 0;
            result = UserSpaceServerInterface::receiveResponseValue(data, length, c.largest);
            EXPECT_EQ(length, c.result ? static_cast<int>(c.declared) : -5);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        m_peer->join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(echoed, !c.result);
        // 4 s is the least that StalledValueEndsAfterItsOwnWait expects of a wait for a body, so a
        // shorter time shows that no such wait took place.
        EXPECT_LT(took, 4s) << "no body wait for a refused reply";
        if (c.result)
        {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(data), "abcdef");
            std::free(data);
        }
        else
        {
            EXPECT_EQ(data, nullptr);
        }
        // Shows that both directions are usable after a refusal: the next four bytes in the
        // command pipe are the ping's, with nothing of the resynchronisation left in front of
        // them.
        ASSERT_TRUE(UserSpaceServerInterface::sendCommand(PING, 0, nullptr, 0, nullptr));
        EXPECT_EQ(hex(m_peer->readBytes(4)), hex(i32(PING)));
    }
    // Four of the six cases are refused. Each drops 6 bytes, as the length or size word was
    // already read and only "abcdef" was left in the pipe.
    EXPECT_EQ(count("UserSpaceInterface: Refused response of "), 4u);
    EXPECT_EQ(count("UserSpaceInterface: Back in step with user-space server, dropped 6 bytes"), 4u);
    EXPECT_EQ(count("Refused response of 2147483647 bytes from user-space server, more than the " +
                    std::to_string(UserSpaceServerInterface::kPathReplyMax) + " the request takes"),
              1u);
}

// ----- Connection -----

class UserSpaceConnectIntegration : public UserSpaceFixture
{
};

TEST_F(UserSpaceConnectIntegration, ConnectThreadMeetsTheUserSpaceServer)
{
    connect();
    const std::string pipes = "pipes " + m_peer->cmdPath() + ", " + m_peer->respPath();
    EXPECT_EQ(count("Trying to connect to user-space server, " + pipes), 1u);
    // Waited for rather than counted at once: the flag that connect() polls and this line are
    // separate steps of another thread.
    EXPECT_TRUE(m_log.channel().waitFor("Connected to user-space server, " + pipes, 2s));
    EXPECT_EQ(count("UserSpaceInterface: Connecting to user-space server"), 1u);
    EXPECT_TRUE(UserSpaceServerInterface::pingServer());
    // The code of PING is 0 and it has no parameters, so the whole frame is four zero bytes.
    EXPECT_EQ(hex(m_peer->readBytes(4)), "00 00 00 00");
    EXPECT_TRUE(m_peer->quiet());
    EXPECT_EQ(count("UserSpaceInterface: Sending ping to user-space server ..."), 1u);
}

// A connect thread that has done its work is joined by the next ping, not
// left until the next reconnect: an exit that skips the orderly shutdown
// would find it unjoined.
TEST_F(UserSpaceConnectIntegration, TheNextPingJoinsTheEndedConnectThread)
{
    connect();
    const auto until = std::chrono::steady_clock::now() + 2s;
    // isConnected() can be true while the thread is still on its way out, so its end has to be
    // polled for. Unjoined here means that it has ended and nobody has joined it yet.
    while (!UserSpaceServerInterface::connectThreadUnjoined() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(UserSpaceServerInterface::connectThreadUnjoined()) << "the connect thread did not end";
    // One call does both things: it joins the ended thread and sends the ping on the working link.
    // The checks below make sure that the join neither starts a new thread nor drops the
    // connection.
    EXPECT_TRUE(UserSpaceServerInterface::pingServer());
    EXPECT_EQ(hex(m_peer->readBytes(4)), "00 00 00 00");
    EXPECT_FALSE(UserSpaceServerInterface::connectThreadUnjoined());
    EXPECT_EQ(count("Joined previous connection thread"), 1u);
    EXPECT_TRUE(UserSpaceServerInterface::isConnected());
}

TEST_F(UserSpaceConnectIntegration, PingWithoutConnectionStartsOneThreadAndWritesNothing)
{
    // The fake opens its command end but never its response end, so the thread can't finish
    // connecting and is still at work when the later pings come.
    ASSERT_TRUE(m_peer->makePipes());
    ASSERT_TRUE(m_peer->openCommandEnd());
    EXPECT_FALSE(UserSpaceServerInterface::pingServer());
    EXPECT_FALSE(UserSpaceServerInterface::pingServer());
    EXPECT_FALSE(UserSpaceServerInterface::pingServer());
    // The thread writes its first line after it has signalled its start.
    ASSERT_TRUE(m_log.channel().waitFor("UserSpaceInterface: Connecting to user-space server", 2s));
    EXPECT_EQ(count("UserSpaceInterface: Connecting to user-space server"), 1u);
    // A second and third connectServer find the thread at work: one line.
    EXPECT_TRUE(UserSpaceServerInterface::connectServer());
    EXPECT_EQ(count("Connection thread already started"), 1u);
    EXPECT_TRUE(m_peer->quiet(200ms));
    EXPECT_FALSE(UserSpaceServerInterface::isConnected());
}

TEST_F(UserSpaceConnectIntegration, SomethingElseAtThePipePathIsRefusedAndNeverWritten)
{
    struct RefusalCase
    {
        const char* what;
        bool symlink;
        const char* refusal;
    };
    for (const RefusalCase c : {RefusalCase{"a regular file", false, "is not pointing to fifo/pipe, refusing to open"},
                                RefusalCase{"a symbolic link to a FIFO", true, "Found unexpected symlink at '"}})
    {
        SCOPED_TRACE(c.what);
        // Each round gets a new user and thus a new path. With the old one, files left by the
        // round before would be in the way, and a path is announced only once, which a count below
        // depends on.
        UserSpaceServerInterface::shutdown();
        m_log.channel().clear();
        m_user = uniqueUser();
        setConsoleUser(m_user);
        OSSession::resetForTest();
        m_peer = std::make_unique<FakeUserSpaceServer>(m_user);
        // Makes the folder without the FIFOs, which leaves the command path free for the thing
        // that must be refused there.
        ASSERT_TRUE(m_peer->makeFolder());
        tessel_test::TempDir elsewhere;
        const std::string target = elsewhere.file("fifo");
        int targetReader = -1;
        if (c.symlink)
        {
            ASSERT_EQ(::mkfifo(target.c_str(), 0700), 0);
            // A non-blocking open for reading succeeds without a writer. It also gives the target
            // a reader, so if the link were followed the writing open would succeed and a written
            // byte could be read below.
            targetReader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(targetReader, 0);
            ASSERT_EQ(::symlink(target.c_str(), m_peer->cmdPath().c_str()), 0);
        }
        else
            std::ofstream(m_peer->cmdPath()) << "keep";
        // The response path holds a proper FIFO, so the refusal can only be due to what stands at
        // the command path.
        ASSERT_EQ(::mkfifo(m_peer->respPath().c_str(), 0700), 0);

        EXPECT_FALSE(UserSpaceServerInterface::pingServer());
        // Refused again on every retry; the path is announced only once.
        ASSERT_TRUE(tessel_test::waitUntil([&] { return count(c.refusal) >= 2; }, 5s));
        EXPECT_EQ(count("Trying to connect to user-space server, pipes " + m_peer->cmdPath()), 1u);
        EXPECT_EQ(priorityOf(c.refusal), Poco::Message::PRIO_CRITICAL);
        EXPECT_FALSE(UserSpaceServerInterface::isConnected());
        // The thread is ended before the target is examined, so nothing can still be written after
        // the check.
        UserSpaceServerInterface::shutdown();
        if (c.symlink)
        {
            char byte;
            // Both outcomes without data count: 0 when no writer has the FIFO open, -1 when one
            // has but wrote nothing.
            EXPECT_LT(::read(targetReader, &byte, 1), 1);
            ::close(targetReader);
        }
        else
        {
            std::ifstream in(m_peer->cmdPath());
            std::stringstream text;
            text << in.rdbuf();
            // The full comparison catches not only added bytes but also an open that emptied the
            // file.
            EXPECT_EQ(text.str(), "keep");
        }
    }
}

TEST_F(UserSpaceConnectIntegration, PipesOfAnotherOwnerOrOpenToOthersAreRefused)
{
    // Pipes in the user's folder that are not the user's (or root's) own, or
    // that others may open, are never used.
    struct TrustCase
    {
        const char* what;
        bool onCommandPipe;
        mode_t mode;
        uid_t owner;
    };
    // Giving a file to another user needs root's rights, so the chown below fails, and the test
    // with it, when it runs under an ordinary account.
    const uid_t nobody = 65534;
    // One thing is wrong in each case. The two open pipes stay root's, an owner that is accepted,
    // so their mode alone must cause the refusal; the foreign pipe has mode 0700, so there it is
    // the owner.
    for (const TrustCase c : {TrustCase{"command pipe open to others", true, 0666, 0},
                              TrustCase{"command pipe of another user", true, 0700, nobody},
                              TrustCase{"response pipe open to others", false, 0622, 0}})
    {
        SCOPED_TRACE(c.what);
        UserSpaceServerInterface::shutdown();
        m_log.channel().clear();
        m_user = uniqueUser();
        setConsoleUser(m_user);
        OSSession::resetForTest();
        m_peer = std::make_unique<FakeUserSpaceServer>(m_user);
        ASSERT_TRUE(m_peer->makePipes());
        const std::string& bad = c.onCommandPipe ? m_peer->cmdPath() : m_peer->respPath();
        // Set with chmod because a mode given when the FIFO is made would be cut by the umask:
        // 0666 under 022 would become 0644.
        ASSERT_EQ(::chmod(bad.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(bad.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_TRUE(m_peer->openCommandEnd());

        // An untrusted response pipe is refused as soon as it is open, before
        // its writer is awaited: the peer need not open its end.
        EXPECT_FALSE(UserSpaceServerInterface::pingServer());
        // The text speaks of the owner in all three cases, also when the mode is the reason, so
        // one expected string serves for each of them.
        const std::string refusal = "Refusing user-space server pipe " + bad + ": not owned by " + m_user;
        ASSERT_TRUE(tessel_test::waitUntil([&] { return count(refusal) >= 1; }, 5s));
        EXPECT_EQ(priorityOf(refusal), Poco::Message::PRIO_CRITICAL);
        EXPECT_FALSE(UserSpaceServerInterface::isConnected());
        UserSpaceServerInterface::shutdown();
        // Nothing was ever written to the untrusted command pipe.
        EXPECT_TRUE(m_peer->quiet());
        m_peer->closeEnds();
    }
}

TEST_F(UserSpaceConnectIntegration, RetriesUntilTheFifosAppear)
{
    // There is no pipe folder for this user yet. The thread has to keep trying, as this one ping
    // is the only one the test sends.
    EXPECT_FALSE(UserSpaceServerInterface::pingServer());
    ASSERT_TRUE(m_log.channel().waitFor("Trying to connect to user-space server", 2s));
    // Let at least one retry pass with no pipes there; no condition shows it.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(m_peer->makePipes());
    ASSERT_TRUE(m_peer->openCommandEnd());
    ASSERT_TRUE(m_peer->openResponseEnd());
    ASSERT_TRUE(tessel_test::waitUntil([] { return UserSpaceServerInterface::isConnected(); }, 5s));
    // Retries are silent: the paths are announced once however often they are tried, and a FIFO
    // that is not there yet is not reported as something of the wrong kind.
    EXPECT_EQ(count("Trying to connect to user-space server"), 1u);
    EXPECT_EQ(count("is not pointing to fifo/pipe"), 0u);
}

TEST_F(UserSpaceConnectIntegration, ConsoleUsersWithoutPipesOfTheirOwnAreWaitedOut)
{
    // The login window has no user; a name that is not one path segment
    // would, in the server's pipe folder, name a folder that is not the
    // user's: what stands there is neither removed nor opened.
    const std::string planted = std::string(kUserSpacePipeBase) + "/" + uniqueUser();
    struct NoPipesCase
    {
        const char* what;
        std::string user;
        const char* warning;
    };
    // The second name is built by cutting the base folder and its slash off planted: with planted
    // "<base>/u1" the user is "u1/keep". Joined to the base again, that would lead to the folder
    // prepared below.
    const NoPipesCase cases[] = {
        {"the login window", "", nullptr},
        {"a name of two segments", planted.substr(std::strlen(kUserSpacePipeBase) + 1) + "/keep",
         "can't name a user-space server pipe folder"},
    };
    ASSERT_TRUE(::mkdir(kUserSpacePipeBase, 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
    // A shared_ptr runs its deleter even for a null pointer, so this removes the planted folder at
    // the end of the test, also after an ASSERT that leaves early.
    const std::shared_ptr<void> removePlanted(nullptr,
                                              [&](void*) { std::system(("rm -rf '" + planted + "'").c_str()); });
    ASSERT_EQ(::mkdir((planted + "/keep").c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so the folder becomes open to all only through this chmod.
    ASSERT_EQ(::chmod((planted + "/keep").c_str(), 0777), 0);
    std::ofstream(planted + "/keep/kept.txt") << "kept";
    for (const NoPipesCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        UserSpaceServerInterface::shutdown();
        m_log.channel().clear();
        setConsoleUser(c.user);
        OSSession::resetForTest();
        // The pipes of m_user exist all along, so what holds the thread back is the console user's
        // name and not missing FIFOs.
        ASSERT_TRUE(m_peer->makePipes());
        EXPECT_FALSE(UserSpaceServerInterface::pingServer());
        if (c.warning != nullptr)
        {
            const std::string warning = "Console user name '" + c.user + "' " + c.warning;
            ASSERT_TRUE(m_log.channel().waitFor(warning, 5s));
            EXPECT_EQ(priorityOf(warning), Poco::Message::PRIO_WARNING);
        }
        // A retry passes; no condition shows it.
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(count("Trying to connect"), 0u);
        EXPECT_EQ(count("Removing user-space server pipe folder"), 0u);
        std::string kept;
        std::getline(std::ifstream(planted + "/keep/kept.txt"), kept);
        EXPECT_EQ(kept, "kept");

        setConsoleUser(m_user);
        // Makes the session take in the changed state file. No further ping follows: the thread
        // started above must notice the new user by itself and go on to connect.
        OSSession::checkCurrentSessionState();
        ASSERT_TRUE(m_peer->openCommandEnd());
        ASSERT_TRUE(m_peer->openResponseEnd());
        ASSERT_TRUE(tessel_test::waitUntil([] { return UserSpaceServerInterface::isConnected(); }, 5s));
        EXPECT_EQ(
            count("Trying to connect to user-space server, pipes " + m_peer->cmdPath() + ", " + m_peer->respPath()),
            1u);
        UserSpaceServerInterface::shutdown();
        m_peer = std::make_unique<FakeUserSpaceServer>(m_user);
    }
}

TEST_F(UserSpaceConnectIntegration, ReconnectsAfterTheUserSpaceServerExits)
{
    connect();
    ASSERT_TRUE(UserSpaceServerInterface::pingServer());
    ASSERT_EQ(hex(m_peer->readBytes(4)), "00 00 00 00");

    // Without a reader the next write to the command pipe raises SIGPIPE, signal 13, and fails
    // with "Broken pipe". If the signal were not handled it would end this process.
    m_peer->closeEnds();
    EXPECT_FALSE(UserSpaceServerInterface::pingServer());
    // The broken write is survived and reported once.
    EXPECT_EQ(count("User-space server died, received signal 13"), 1u);
    EXPECT_EQ(priorityOf("User-space server died, received signal 13"), Poco::Message::PRIO_WARNING);
    EXPECT_EQ(count("UserSpaceInterface: Error sending ping to user-space server, 'Broken pipe'"), 1u);
    EXPECT_FALSE(UserSpaceServerInterface::isConnected());
    // The old thread must be joined before a new one takes its place, so both lines are looked up
    // and their order is compared.
    const int joining = indexOf("Joining previous connection thread");
    const int joined = indexOf("Joined previous connection thread");
    ASSERT_GE(joining, 0);
    EXPECT_GT(joined, joining);
    // The handler must still be installed after it has run once; otherwise the next broken pipe
    // would meet the default action, which ends the process.
    struct sigaction current;
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, &kivPipeSignalHandler);

    // The user-space server comes back on the same pipes.
    ASSERT_TRUE(m_peer->openCommandEnd());
    ASSERT_TRUE(m_peer->openResponseEnd());
    // The failed ping has already started the new connect thread, so opening the fake's ends is
    // enough and no other ping is needed.
    ASSERT_TRUE(tessel_test::waitUntil([] { return UserSpaceServerInterface::isConnected(); }, 5s));
    EXPECT_TRUE(UserSpaceServerInterface::pingServer());
    EXPECT_EQ(hex(m_peer->readBytes(4)), "00 00 00 00");
    EXPECT_EQ(count("User-space server died"), 1u);
}

TEST_F(UserSpaceConnectIntegration, ShutdownEndsAThreadBlockedInAnOpen)
{
    struct BlockCase
    {
        const char* what;
        bool commandEndOpen;
    };
    // The two places where the thread can hang: opening a FIFO for writing waits for a reader,
    // opening one for reading waits for a writer. With the command end open the thread gets past
    // the first and stops at the second.
    for (const BlockCase c : {BlockCase{"waiting for a reader of the command pipe", false},
                              BlockCase{"waiting for a writer of the response pipe", true}})
    {
        SCOPED_TRACE(c.what);
        m_peer = std::make_unique<FakeUserSpaceServer>(m_user);
        ASSERT_TRUE(m_peer->makePipes());
        if (c.commandEndOpen)
        {
            ASSERT_TRUE(m_peer->openCommandEnd());
        }
        EXPECT_FALSE(UserSpaceServerInterface::pingServer());
        ASSERT_TRUE(m_log.channel().waitFor("Trying to connect to user-space server", 2s));
        std::this_thread::sleep_for(100ms); // into the open, most likely
        const auto start = std::chrono::steady_clock::now();
        // A plain join would wait for ever here, because no peer will come. shutdown() has to get
        // the thread out of its open first, and the time limit below checks that it does so
        // promptly.
        UserSpaceServerInterface::shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_FALSE(UserSpaceServerInterface::isConnected());
        // Without this the wait for "Trying to connect" in the second round would be met at once
        // by the first round's line.
        m_log.channel().clear();
    }
}

// Runs without the fixture, as the flag needs no pipes or user. It is separate from the
// connection: shutdown() ends the link but must leave the flag as it was.
TEST(UserSpaceOnlineFlag, ChangesOnlyThroughItsSetters)
{
    UserSpaceServerInterface::setIsOffline();
    EXPECT_FALSE(UserSpaceServerInterface::isOnline());
    UserSpaceServerInterface::setIsOnline();
    EXPECT_TRUE(UserSpaceServerInterface::isOnline());
    EXPECT_TRUE(UserSpaceServerInterface::m_isOnline.load());
    UserSpaceServerInterface::shutdown();
    EXPECT_TRUE(UserSpaceServerInterface::isOnline());
    UserSpaceServerInterface::setIsOffline();
    EXPECT_FALSE(UserSpaceServerInterface::isOnline());
}

// ----- Directory creation -----

class UserSpaceRequestIntegration : public UserSpaceFixture
{
};

/// Serves one CREATE_DIR like the user-space server: "${HOME}" becomes the
/// fake's home and the path comes back with its NUL.
void serveCreateDir(FakeUserSpaceServer& peer, std::string& received)
{
    int32_t code = -1;
    int32_t length = -1;
    // A short read or a negative length ends the helper without a reply. The request under test
    // then fails by its own wait instead of getting an answer to a frame that was not understood.
    if (!peer.readExact(&code, 4) || !peer.readExact(&length, 4) || length < 0)
        return;
    std::string path(static_cast<size_t>(length), '\0');
    if (length > 0 && !peer.readExact(&path[0], path.size()))
        return;
    // Leaves out the length word, so a caller compares code and path only. It is filled in the
    // helper's thread and may be read only after join().
    received = i32(code) + path;
    const std::string home = "/home/fakeuser";
    // 7 is the length of "${HOME}". The home that replaces it does not contain the pattern, so
    // each round removes one and the loop ends: "${HOME}/x" becomes "/home/fakeuser/x".
    for (size_t at = path.find("${HOME}"); at != std::string::npos; at = path.find("${HOME}"))
        path.replace(at, 7, home);
    // The NUL is added before the length is taken and so is counted: "/var/tmp/plain" has 14
    // characters and is sent as 15.
    path.push_back('\0');
    peer.send(i32(static_cast<int32_t>(path.size())) + path);
}

TEST_F(UserSpaceRequestIntegration, CreateDirectoryRoundTrip)
{
    connect();
    struct DirCase
    {
        const char* path;
        const char* created;
        bool mapped;
    };
    for (const DirCase c : {DirCase{"${HOME}/Downloads", "/home/fakeuser/Downloads", true},
                            DirCase{"/var/tmp/plain", "/var/tmp/plain", false}})
    {
        SCOPED_TRACE(c.path);
        m_log.channel().clear();
        std::string received;
        m_peer->serve([&received](FakeUserSpaceServer& peer) { serveCreateDir(peer, received); });
        std::string created;
        EXPECT_TRUE(UserSpaceServerInterface::createDirectory(c.path, created));
        m_peer->join();
        EXPECT_EQ(received, i32(CREATE_DIR) + c.path);
        // The reply carried a NUL within its length, so equality also shows that the terminator is
        // not passed on as part of the path.
        EXPECT_EQ(created, c.created);
        EXPECT_EQ(count("Create path request sent user-space server"), 1u);
        EXPECT_EQ(count("Running createDirectory()"), 1u);
        // The mapping is logged only when the returned path differs from the one asked for; the
        // plain path comes back unchanged and must give no such line.
        EXPECT_EQ(count(std::string("Mapped path ") + c.path + " to " + c.created), c.mapped ? 1u : 0u);
    }
}

TEST_F(UserSpaceRequestIntegration, CreateDirectoryWithoutReplyFails)
{
    connect();
    std::string created = "unchanged";
    EXPECT_FALSE(UserSpaceServerInterface::createDirectory("${HOME}/x", created));
    EXPECT_EQ(created, "unchanged");
    EXPECT_EQ(priorityOf("Failed to create path"), Poco::Message::PRIO_ERROR);
    // No helper was reading, so the frame is still in the pipe and can be checked afterwards: 4 +
    // 4 + 9 = 17 bytes. The request failed for want of an answer, not because it was not sent.
    EXPECT_EQ(hex(m_peer->readBytes(4 + 4 + 9)), hex(i32(CREATE_DIR) + i32(9) + "${HOME}/x"));
}

TEST_F(UserSpaceRequestIntegration, LateReplyIsNotTakenForTheNextOne)
{
    connect();
    // A reply that came after its reader gave up waits in the pipe ...
    const std::string stale("/stale\0", 7);
    // Already in the pipe before the request starts, so it can be dropped before the new frame is
    // written: the length word and 7 bytes, the 11 of the log line below.
    ASSERT_TRUE(m_peer->send(i32(7) + stale));
    // ... and the next request gets its own answer.
    std::string received;
    m_peer->serve([&received](FakeUserSpaceServer& peer) { serveCreateDir(peer, received); });
    std::string created;
    EXPECT_TRUE(UserSpaceServerInterface::createDirectory("${HOME}/Documents", created));
    m_peer->join();
    EXPECT_EQ(created, "/home/fakeuser/Documents");
    EXPECT_EQ(count("UserSpaceInterface: Dropped 11 bytes of late replies from user-space server"), 1u);
}

TEST_F(UserSpaceRequestIntegration, StartUserSpaceServerRunsTheOpenToolOnce)
{
    const std::string tools = m_standin.file("tools");
    ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
    const std::string record = m_standin.file("open.log");
    {
        // The block closes the script before it is run. While it is open for writing its text
        // might still be buffered, and Linux refuses to execute such a file.
        std::ofstream script(tools + "/open");
        // Appends its arguments instead of overwriting, so a second run would leave a second line
        // and fail the comparison at the end.
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record << "'\n";
    }
    ASSERT_EQ(::chmod((tools + "/open").c_str(), 0755), 0);
    setExtraCommandFolder(tools);
    EXPECT_TRUE(UserSpaceServerInterface::startUserSpaceServer());
    // The second call reports success too but must not run the tool again; the single recorded
    // line and the single log line check that.
    EXPECT_TRUE(UserSpaceServerInterface::startUserSpaceServer());
    const bool started = tessel_test::waitUntil(
        [&] {
            std::ifstream in(record);
            std::string line;
            return static_cast<bool>(std::getline(in, line));
        },
        5s);
    // Reset before the ASSERT, which may leave the test, so that later tests don't find this
    // folder still set.
    setExtraCommandFolder("");
    ASSERT_TRUE(started);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "-g -j -n -a tessel-desk\n");
    EXPECT_EQ(count("Starting user-space server"), 1u);
    // The tool has ended; it must not stay behind as this process's zombie.
    EXPECT_TRUE(tessel_test::waitUntil([] { return zombieChildren("open") == 0; }, 5s))
        << zombieChildren("open") << " <defunct> open tools";
}

// ----- Requests -----

std::string value(const std::string& text)
{
    // The length counts whatever text holds, so a reply whose text ends in a NUL needs that NUL in
    // the argument.
    return i32(static_cast<int32_t>(text.size())) + text;
}

/// One request: the call, the frame it must write, the peer's scripted
/// reply (empty: none) and the result it must give.
struct RequestCase
{
    const char* name;
    std::function<bool()> call;
    std::string frame;
    std::string reply;
    bool result;
};

TEST_F(UserSpaceRequestIntegration, RequestsWriteTheirFramesAndJudgeTheirReplies)
{
    connect();
    char* buffer = nullptr;
    uint64_t bufferSize = 0;
    int length = -1;
    const std::string error39("User-space server: Error deleting file\0", 39);
    // Requests that save, append or delete judge one word in two ways: 0 is success, and anything
    // above it is the length of an error text that follows, as in the 16 before "Can't save file".
    // A load instead gets a status, then an 8-byte size, then the bytes. The notify, audio and
    // shutdown requests expect no reply and succeed once written.
    const std::vector<RequestCase> cases = {
        {"paste of the empty text", [] { return UserSpaceServerInterface::updatePasteBuffer(""); },
         i32(PASTE) + i32(1) + std::string(1, '\0'), i32(0), true},
        {"paste without a reply", [] { return UserSpaceServerInterface::updatePasteBuffer("ab"); },
         i32(PASTE) + i32(3) + std::string("ab\0", 3), "", false},
        {"paste refused", [] { return UserSpaceServerInterface::updatePasteBuffer("ab"); },
         i32(PASTE) + i32(3) + std::string("ab\0", 3), i32(-1), false},
        {"save of an empty file", [] { return UserSpaceServerInterface::saveFile("f", "", 0); },
         i32(SAVE_FILE) + i32(1) + "f" + i32(0), i32(0), true},
        {"save", [] { return UserSpaceServerInterface::saveFile("f", "xy", 2); },
         i32(SAVE_FILE) + i32(1) + "f" + i32(2) + "xy", i32(0), true},
        {"save refused", [] { return UserSpaceServerInterface::saveFile("f", "xy", 2); },
         i32(SAVE_FILE) + i32(1) + "f" + i32(2) + "xy", value(std::string("Can't save file\0", 16)), false},
        {"save unanswered", [] { return UserSpaceServerInterface::saveFile("f", "xy", 2); },
         i32(SAVE_FILE) + i32(1) + "f" + i32(2) + "xy", "", false},
        {"append at an offset", [] { return UserSpaceServerInterface::appendFile("f", "xy", 2, 5); },
         i32(APPEND_FILE) + i32(1) + "f" + i32(2) + "xy" + u64(5), i32(0), true},
        {"append refused", [] { return UserSpaceServerInterface::appendFile("f", "xy", 2, 5); },
         i32(APPEND_FILE) + i32(1) + "f" + i32(2) + "xy" + u64(5), value(std::string("Can't save file\0", 16)), false},
        {"delete", [] { return UserSpaceServerInterface::deleteFile("/p"); }, i32(DELETE_FILE) + i32(2) + "/p", i32(0),
         true},
        {"delete refused", [] { return UserSpaceServerInterface::deleteFile("/p"); }, i32(DELETE_FILE) + i32(2) + "/p",
         value(error39), false},
        {"load", [&] { return UserSpaceServerInterface::getFileBuffer("/a", 5, 77, buffer, bufferSize); },
         i32(LOAD_FILE) + i32(2) + "/a" + u64(5) + u64(77), i32(0) + u64(5) + "hello", true},
        {"load refused", [&] { return UserSpaceServerInterface::getFileBuffer("/a", 5, 77, buffer, bufferSize); },
         i32(LOAD_FILE) + i32(2) + "/a" + u64(5) + u64(77), i32(-1), false},
        {"load of a file changed since its listing",
         [&] { return UserSpaceServerInterface::getFileBuffer("/a", 5, 77, buffer, bufferSize); },
         i32(LOAD_FILE) + i32(2) + "/a" + u64(5) + u64(77), i32(USER_SPACE_CHANGED), false},
        {"copy of an empty clipboard", [&] { return UserSpaceServerInterface::getClipboardBuffer(buffer, length); },
         i32(COPY), i32(0), true},
        {"notify", [] { return UserSpaceServerInterface::notifyUser("hi"); }, i32(NOTIFY) + i32(2) + "hi", "", true},
        {"capture of 1025 bytes",
         [] { return UserSpaceServerInterface::sendAudioSourceParameter(std::string(1025, 'c')); },
         i32(START_AUDIO_CAPTURE) + i32(1025) + std::string(1025, 'c'), "", true},
        {"restart", [] { return UserSpaceServerInterface::restartAudioSource(); }, i32(RESTART_AUDIO_CAPTURE), "",
         true},
        {"stop", [] { return UserSpaceServerInterface::stopAudioSource(); }, i32(STOP_AUDIO_CAPTURE), "", true},
        {"shutdown", [] { return UserSpaceServerInterface::shutdownUserSpaceServer(); }, i32(SHUTDOWN), "", true},
    };
    for (const RequestCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string frame;
        // A case left without a reply puts the link out of step: the next
        // one is preceded by a resynchronisation, answered here.
        m_peer->serve([&](FakeUserSpaceServer& peer) {
            frame = peer.readBytesAnsweringResync(c.frame.size());
            if (!c.reply.empty())
                peer.send(c.reply);
        });
        // Frees what a load of the case before handed over; after a case without a buffer this is
        // free() on null, which does nothing. Resetting the pointer keeps a later failing case
        // from freeing it twice.
        std::free(buffer);
        buffer = nullptr;
        EXPECT_EQ(c.result, c.call());
        m_peer->join();
        EXPECT_EQ(hex(c.frame), hex(frame));
        EXPECT_TRUE(m_peer->quiet()) << "nothing more was written";
    }
    std::free(buffer);
    EXPECT_EQ(count("Saved file f"), 2u);
    EXPECT_EQ(count("Saving file f failed: Can't save file"), 1u);
    // The -2 is the code for a reply that did not come in time. It tells the unanswered save apart
    // from the refused one, which is logged with the peer's own text.
    EXPECT_EQ(count("Saving file f failed: no reply (-2)"), 1u);
    EXPECT_EQ(count("Appended to file f"), 1u);
    EXPECT_EQ(count("Appending to file f failed: Can't save file"), 1u);
    EXPECT_EQ(count("Failed to delete file, User-space server: Error deleting file"), 1u);
    EXPECT_EQ(count("Internal error retrieving file contents"), 1u);
    EXPECT_EQ(count("Received 0 from user-space server"), 1u);
    EXPECT_EQ(count("Received -2 from user-space server"), 1u);

    // The loaded file and the copied text come back whole.
    m_peer->serve([](FakeUserSpaceServer& peer) {
        peer.readBytes(4 + 4 + 2 + 8 + 8);
        peer.send(i32(0) + u64(5) + "hello");
    });
    ASSERT_TRUE(UserSpaceServerInterface::getFileBuffer("/a", 5, 77, buffer, bufferSize));
    m_peer->join();
    EXPECT_EQ("hello", std::string(buffer, bufferSize));
    std::free(buffer);
    buffer = nullptr;
    m_peer->serve([](FakeUserSpaceServer& peer) {
        peer.readBytes(4);
        // Four characters in six bytes, sent without a NUL: the length counts bytes of UTF-8, so a
        // result cut by characters would lose the last letter.
        peer.send(value("gr\xC3\xBC\xC3\x9F"));
    });
    ASSERT_TRUE(UserSpaceServerInterface::getClipboardBuffer(buffer, length));
    m_peer->join();
    EXPECT_EQ("gr\xC3\xBC\xC3\x9F", std::string(buffer, static_cast<size_t>(length)));
    std::free(buffer);
}

/// A request against a reply that declares more than the request can use.
struct LargestCase
{
    const char* name;
    std::function<bool()> call;
    size_t frameBytes;
    std::string reply;
    uint64_t declared;
    bool result;
};

TEST_F(UserSpaceRequestIntegration, EachRequestRefusesRepliesAboveItsLargest)
{
    connect();
    char* buffer = nullptr;
    uint64_t bufferSize = 0;
    int length = -1;
    FileInfoList list;
    const int copyMax = s_iMaxCopySize.get();
    const uint64_t messageMax = UserSpaceServerInterface::kMessageReplyMax;
    // The declared column is the length word as it is read. The first reply's bytes 0f 08 00 2f
    // are 0x2f00080f in little-endian order, or 788531215. The other limits are the size asked
    // for, the copy setting, the largest message and PATH_MAX, each exceeded by one.
    const std::vector<LargestCase> cases = {
        // Five bytes that once made the server reserve 788 MB for a path.
        {"create directory",
         [] {
             std::string out;
             return UserSpaceServerInterface::createDirectory("/x", out);
         },
         4 + 4 + 2, std::string("\x0f\x08\x00\x2f", 4), 0x2f00080f, false},
        {"load of more than asked",
         [&] { return UserSpaceServerInterface::getFileBuffer("/a", 5, 77, buffer, bufferSize); }, 4 + 4 + 2 + 8 + 8,
         i32(0) + u64(6) + "hello!", 6, false},
        // A copy's refusal is its size alone: the client is told what it was.
        {"copy above the copy limit",
         [&] { return UserSpaceServerInterface::getClipboardBuffer(buffer, length) && length == copyMax + 1; }, 4,
         i32(copyMax + 1) + "abc", static_cast<uint64_t>(copyMax) + 1, true},
        {"error text above its largest", [] { return UserSpaceServerInterface::deleteFile("/p"); }, 4 + 4 + 2,
         i32(static_cast<int32_t>(messageMax + 1)) + "no", messageMax + 1, false},
        {"listed name above a path",
         [&] { return UserSpaceServerInterface::getFileInformation("/d", list, false) > 0; }, 4 + 4 + 2,
         i32(1) + i32(PATH_MAX + 1) + "/d/a", PATH_MAX + 1, false},
    };
    for (const LargestCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool echoed = false;
        // The whole dialogue runs in the helper: it takes the frame, sends the oversized reply and
        // then answers the resynchronisation that the refusal starts, while this thread is inside
        // the call.
        m_peer->serve([&](FakeUserSpaceServer& peer) {
            peer.readBytes(c.frameBytes);
            peer.send(c.reply);
            echoed = peer.answerResync();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, c.call());
        const auto took = std::chrono::steady_clock::now() - start;
        m_peer->join();
        EXPECT_TRUE(echoed) << "the refused bytes are dropped at once";
        EXPECT_LT(took, 4s) << "refused before any body wait";
        // The capture is not cleared between the cases, so the count of 1 holds only as long as
        // each case declares a different size.
        EXPECT_EQ(count("UserSpaceInterface: Refused response of " + std::to_string(c.declared) + " bytes"), 1u);
    }
    // Holds for the oversized copy as well: it returned true with the refused size in length, but
    // no data. A caller must compare the length with the limit before it uses the pointer.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(list.empty());

    // The next request is not confused by the refused bytes left in the pipe.
    m_peer->serve([](FakeUserSpaceServer& peer) {
        peer.readBytes(4 + 4 + 2 + 8 + 8);
        peer.send(i32(0) + u64(5) + "hello");
    });
    ASSERT_TRUE(UserSpaceServerInterface::getFileBuffer("/a", 5, 77, buffer, bufferSize));
    m_peer->join();
    EXPECT_EQ("hello", std::string(buffer, bufferSize));
    std::free(buffer);
}

TEST_F(UserSpaceRequestIntegration, AReplyLaterThanItsWaitIsNeverTakenForALaterRequest)
{
    connect();
    // The answer to the first request comes only once the next request is
    // under way: after its reader gave up, and after the drain that comes
    // before every frame.
    std::string second;
    m_peer->serve([&second](FakeUserSpaceServer& peer) {
        peer.readBytes(4 + 4 + 6);
        const auto end = std::chrono::steady_clock::now() + 10s;
        // Waits until bytes of the second request show up. By then the first reader has given up
        // and the drain before the frame has found an empty pipe, so the late reply lands exactly
        // in between. The 10 s only keep a failed run from hanging.
        while (peer.quiet(20ms) && std::chrono::steady_clock::now() < end)
        {
        }
        peer.send(value(std::string("/first\0", 7)));
        second = peer.readBytesAnsweringResync(4 + 4 + 7);
        peer.send(value(std::string("/second\0", 8)));
    });
    std::string created = "unchanged";
    EXPECT_FALSE(UserSpaceServerInterface::createDirectory("/first", created));
    EXPECT_EQ(created, "unchanged");
    EXPECT_TRUE(UserSpaceServerInterface::createDirectory("/second", created));
    m_peer->join();
    EXPECT_EQ(created, "/second");
    EXPECT_EQ(hex(second), hex(i32(CREATE_DIR) + i32(7) + "/second"));
    // The late answer was a length word and the 7 bytes of "/first" with its NUL, 11 in all. They
    // were dropped by the resynchronisation and not by the drain, which logs another text.
    EXPECT_EQ(count("UserSpaceInterface: Back in step with user-space server, dropped 11 bytes"), 1u);
}

TEST_F(UserSpaceRequestIntegration, OfflineRequestsWriteNothing)
{
    ASSERT_TRUE(m_peer->makePipes());
    // The pipes are there and can be read, but no ping was sent and so no connection exists. A
    // request that wrote regardless would be caught by the check for quiet.
    ASSERT_TRUE(m_peer->openCommandEnd());
    char* buffer = nullptr;
    uint64_t size = 0;
    int length = 0;
    FileInfoList list;
    EXPECT_FALSE(UserSpaceServerInterface::sendAudioSourceParameter("x"));
    EXPECT_FALSE(UserSpaceServerInterface::restartAudioSource());
    EXPECT_FALSE(UserSpaceServerInterface::stopAudioSource());
    EXPECT_FALSE(UserSpaceServerInterface::notifyUser("x"));
    EXPECT_FALSE(UserSpaceServerInterface::saveFile("f", "x", 1));
    EXPECT_FALSE(UserSpaceServerInterface::getFileBuffer("/a", 1, 77, buffer, size));
    EXPECT_FALSE(UserSpaceServerInterface::deleteFile("/a"));
    EXPECT_FALSE(UserSpaceServerInterface::updatePasteBuffer("x"));
    EXPECT_FALSE(UserSpaceServerInterface::getClipboardBuffer(buffer, length));
    EXPECT_EQ(0, UserSpaceServerInterface::getFileInformation("/d", list, false));
    EXPECT_TRUE(m_peer->quiet());
    EXPECT_EQ(count("SaveFile: Not connected to user-space server"), 1u);
    EXPECT_EQ(count("Can't propagate paste event"), 1u);
    EXPECT_EQ(count("Retrieve file names: Not connected to user - space server"), 1u);
}

/// One listing: the entries already known, the peer's reply, and what the
/// merge must give.
struct ListingCase
{
    const char* name;
    bool clipboard;
    std::vector<FileInfoEntry> known;
    std::string reply;
    // Counts the entries that are new or newly marked, not the length of the list. It is 0 when
    // the listing breaks off, even if entries read before that stay in the list.
    int result;
    std::vector<std::tuple<std::string, unsigned long, int>> after; // path, size, state
    const char* line;
};

std::string entry(int32_t index, const std::string& path, uint64_t size, uint64_t modified = 1000)
{
    // An entry is an index, a path with its NUL behind a length, a size and a time: "/d/a" takes 4
    // + (4 + 5) + 8 + 8 = 29 bytes. An index of 0 or -1 in place of the next entry ends the
    // listing.
    return i32(index) + value(path + std::string(1, '\0')) + u64(size) + u64(modified);
}

TEST_F(UserSpaceRequestIntegration, ListingsMergeIntoTheList)
{
    connect();
    // Path and size together identify a file, so "/d/a" with 9 instead of 3 bytes is added beside
    // the old entry. In the clipboard case the handled file is marked again and counts, the one
    // already on the clipboard does not, and the new one does: 2.
    const std::vector<ListingCase> cases = {
        {"empty folder", false, {}, i32(0), 0, {}, "0 new files found (monitored directory)"},
        {"new files",
         false,
         {},
         entry(1, "/d/a", 3) + entry(2, "/d/b", 4) + i32(0),
         2,
         {{"/d/a", 3, STATE_IN_DIRECTORY}, {"/d/b", 4, STATE_IN_DIRECTORY}},
         "File nr 2: /d/b, size 4 (added. 1)"},
        {"known files keep their mark",
         false,
         {FileInfoEntry("/d/a", 3, STATE_IN_DIRECTORY | STATE_UNCONFIRMED)},
         entry(1, "/d/a", 3) + i32(0),
         0,
         {{"/d/a", 3, STATE_IN_DIRECTORY | STATE_UNCONFIRMED}},
         "File nr 1: /d/a, size 3 (inconclusive)"},
        {"a new size is a new file",
         false,
         {FileInfoEntry("/d/a", 3, STATE_IN_DIRECTORY)},
         entry(1, "/d/a", 9) + i32(0),
         1,
         {{"/d/a", 3, STATE_IN_DIRECTORY}, {"/d/a", 9, STATE_IN_DIRECTORY}},
         "1 new files found (monitored directory)"},
        {"index -1 ends the listing",
         false,
         {},
         entry(1, "/d/a", 3) + i32(-1) + entry(2, "/d/b", 4),
         1,
         {{"/d/a", 3, STATE_IN_DIRECTORY}},
         "1 new files found (monitored directory)"},
        {"empty path", false, {}, i32(1) + i32(0), 0, {}, "Received empty file name from user-space: "},
        {"time missing after a size",
         false,
         {},
         entry(1, "/d/a", 3) + i32(2) + value(std::string("/d/b\0", 5)) + u64(4),
         0,
         {{"/d/a", 3, STATE_IN_DIRECTORY}},
         "Receiving file time from user-space server failed: "},
        {"size missing after two files",
         false,
         {},
         entry(1, "/d/a", 3) + entry(2, "/d/b", 4) + i32(3) + value(std::string("/d/c\0", 5)),
         0,
         {{"/d/a", 3, STATE_IN_DIRECTORY}, {"/d/b", 4, STATE_IN_DIRECTORY}},
         "Receiving file size from user-space server failed: "},
        {"clipboard re-marks",
         true,
         {FileInfoEntry("/c/handled", 1, STATE_HANDLED), FileInfoEntry("/c/on", 2, STATE_ON_CLIPBOARD)},
         entry(1, "/c/handled", 1) + entry(2, "/c/on", 2) + entry(3, "/c/new", 3) + i32(0),
         2,
         {{"/c/handled", 1, STATE_ON_CLIPBOARD}, {"/c/on", 2, STATE_ON_CLIPBOARD}, {"/c/new", 3, STATE_ON_CLIPBOARD}},
         "File found in clipboard: /c/handled"},
    };
    for (const ListingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_log.channel().clear();
        FileInfoList list;
        for (const FileInfoEntry& known : c.known)
            list.push_back(known);
        std::string frame;
        // The clipboard listing is asked for by the code alone, 4 bytes. A folder listing adds the
        // length and the path "/d", which makes 10.
        const size_t frameSize = c.clipboard ? 4 : 4 + 4 + 2;
        m_peer->serve([&](FakeUserSpaceServer& peer) {
            // Some cases stop in the middle of a reply and leave the link out of step, so the next
            // request may start with a resynchronisation that has to be answered before its frame
            // arrives.
            frame = peer.readBytesAnsweringResync(frameSize);
            peer.send(c.reply);
        });
        EXPECT_EQ(c.result, UserSpaceServerInterface::getFileInformation(c.clipboard ? "" : "/d", list, c.clipboard));
        m_peer->join();
        EXPECT_EQ(hex(frame), hex(c.clipboard ? i32(GET_CLIPBOARD_FILE_INFO) : i32(GET_FILE_INFO) + i32(2) + "/d"));
        // The equal length rules out extra entries. The states below are looked up by path and
        // size, so the order of the list is not checked.
        ASSERT_EQ(c.after.size(), list.size());
        for (const auto& expected : c.after)
            EXPECT_EQ(std::get<2>(expected), list.getState(std::get<0>(expected), std::get<1>(expected)))
                << std::get<0>(expected);
        EXPECT_GE(count(c.line), 1u) << c.line;
    }
}

} // namespace
