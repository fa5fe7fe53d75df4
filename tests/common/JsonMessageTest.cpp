/*
 * Exercises a message that wraps a shared JSON object: fields are added or parsed into it, typed
 * getters convert them back, and toString() writes the members compactly in byte order. Copies of
 * a message point to the same object. The getters differ in how they fail: those for integers,
 * booleans and doubles log and throw a plain Poco::Exception, the string getter logs and returns
 * an empty text, and the tick getter lets the original exception through without logging. The
 * captured log level matters, because boolean and double failures appear only at debug.
 */
#include "KivMessage.h"
#include "KvlCSCom.h"
#include "TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>

#include <functional>

using namespace kiv;
using tessel_test::LogCapture;

namespace {

// Runs call, expects a plain Poco::Exception with code 0 and this message.
void expectPocoThrow(const std::function<void()>& call, const std::string& message)
{
    try
    {
        call();
        // Reached only when call() returned normally.
        ADD_FAILURE() << "no exception, expected '" << message << "'";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.code(), 0);
        // The catch above takes subclasses as well, and each Poco subclass reports its own name,
        // so this check is what proves that the plain base class was thrown.
        EXPECT_STREQ(e.name(), "Exception") << "a subclass was thrown: " << e.displayText();
    }
}

// For Poco exceptions what() gives the name of the class and not the message. The expected log
// texts are built from it instead of being spelled out in each test.
std::string what(const Poco::Exception& e)
{
    return e.what();
}

} // namespace

TEST(JsonMessage, MembersSortedByteOrderCompact)
{
    KivMessage msg(KvlCSCom::SVR_CLNT_ID);
    msg.addField(KvlCSCom::KIV_SVR_CLNT_ID_STR, std::string("abc"));
    EXPECT_EQ(msg.toString(), "{\"ClntID\":\"abc\",\"type\":100}");

    // Upper case sorts before lower case, whatever the insertion order.
    KivMessage other(7);
    other.addField("b", 1LL);
    other.addField("a", std::string("x"));
    other.addField("B", 2LL);
    other.addField("_", 3LL);
    // In byte order "B" (0x42) comes before "_" (0x5f), and that before "a" (0x61).
    EXPECT_EQ(other.toString(), "{\"B\":2,\"_\":3,\"a\":\"x\",\"b\":1,\"type\":7}");
}

TEST(JsonMessage, ValueKindsAndReplacement)
{
    KivMessage msg(KvlCSCom::SVR_STAT_REQUEST);
    // This is 2^53 + 1, the first positive integer a double can't hold; it would come back as
    // 9007199254740992 if the value passed through one.
    msg.addField("big", 9007199254740993LL);
    msg.addField("neg", -5LL);
    msg.addFieldDbl("d", 2.5);
    msg.addField("s", std::string("first"));
    // A second value for the same key replaces the first and adds no second member.
    msg.addField("s", std::string("second"));
    EXPECT_EQ(msg.toString(), "{\"big\":9007199254740993,\"d\":2.5,\"neg\":-5,\"s\":\"second\",\"type\":122}");

    msg.setType(KvlCSCom::SVR_WARNING);
    EXPECT_EQ(msg.getMsgType(), 108);
    EXPECT_EQ(msg.getTickValue("big"), 9007199254740993LL);
}

TEST(JsonMessage, ArrayIsSharedNotCopied)
{
    Poco::JSON::Array::Ptr list(new Poco::JSON::Array);
    list->add(1);
    KivMessage msg(KvlCSCom::MU_SVR_CLNT_STATUS);
    msg.addArray(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST, list);
    // Added after addArray() and still written out, because the message holds the same array.
    // Callers must not reuse an array they have handed over unless the message should change too.
    list->add(std::string("two"));
    EXPECT_EQ(msg.toString(), "{\"CStatsList\":[1,\"two\"],\"type\":154}");
}

TEST(JsonMessage, CopiesShareTheObject)
{
    KivMessage first(1);
    // Copying a message copies the pointer to its object, so the field added to the copy below
    // also appears in the first. An independent message has to be built anew.
    KivMessage copy = first;
    copy.addField("X", 10LL);
    EXPECT_TRUE(first.has("X"));
    EXPECT_EQ(first.getRoot().get(), copy.getRoot().get());
}

TEST(JsonMessage, ParsedTypeConversions)
{
    struct Case
    {
        const char* json;
        int type;
    };
    // The type need not arrive as an integer: numeric text is parsed, true and false become 1 and
    // 0, and 101.9 loses its fraction.
    const Case cases[] = {
        {"{\"type\":5}", 5},     {"{\"type\":\"5\"}", 5},   {"{\"type\":true}", 1},
        {"{\"type\":false}", 0}, {"{\"type\":101.9}", 101}, {"{\"type\":-1}", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivMessage(std::string(c.json)).getMsgType(), c.type) << c.json;
}

TEST(JsonMessage, ParsedMembersKeepSortedOutput)
{
    KivMessage msg(std::string("{ \"type\" : 1, \"Y\" : 3, \"X\" : 2 }"));
    EXPECT_EQ(msg.toString(), "{\"X\":2,\"Y\":3,\"type\":1}");
}

TEST(JsonMessage, ParseFailures)
{
    // An array is valid JSON, so it passes the parser and fails only when it is taken as an
    // object. The result is a different exception from the two syntax errors below, and a handler
    // for JSONException alone would not catch it.
    EXPECT_THROW(KivMessage(std::string("[1,2]")), Poco::BadCastException);
    EXPECT_THROW(KivMessage(std::string("not json")), Poco::JSON::JSONException);
    EXPECT_THROW(KivMessage(std::string("{\"type\":")), Poco::JSON::JSONException);

    // A failed parse of an existing message leaves its object alone.
    KivMessage msg(3);
    EXPECT_THROW(msg.parse("[1]"), Poco::BadCastException);
    EXPECT_EQ(msg.getMsgType(), 3);
    EXPECT_TRUE(msg.parse("{\"type\":4}"));
    EXPECT_EQ(msg.getMsgType(), 4);
}

TEST(JsonMessage, IntegerGetterConversions)
{
    KivMessage msg(
        std::string("{\"i\":12,\"r\":12.9,\"s\":\"12\",\"t\":true,\"neg\":-7,\"sr\":\"12.5\",\"big\":3000000000,"
                    "\"arr\":[1],\"obj\":{\"a\":1},\"nul\":null}"));
    EXPECT_EQ(msg.getIntValue("i"), 12);
    // A real number is cut and not rounded: 12.9 gives 12.
    EXPECT_EQ(msg.getIntValue("r"), 12);
    EXPECT_EQ(msg.getIntValue("s"), 12);
    EXPECT_EQ(msg.getIntValue("t"), 1);
    EXPECT_EQ(msg.getIntValue("neg"), -7);

    LogCapture capture("information");
    struct Failure
    {
        const char* key;
        std::string what;
    };
    // Text with a fraction is refused, although the real number 12.9 was accepted above.
    // 3000000000 is beyond the largest int, 2147483647. A null member fails in the same way as a
    // missing one.
    const Failure failures[] = {
        {"sr", what(Poco::SyntaxException())},         {"big", what(Poco::RangeException())},
        {"arr", what(Poco::BadCastException())},       {"obj", what(Poco::BadCastException())},
        {"nul", what(Poco::InvalidAccessException())}, {"missing", what(Poco::InvalidAccessException())},
    };
    for (const Failure& f : failures)
    {
        // Removes the line of the previous case, so that exactly one is expected for each.
        capture.channel().clear();
        const std::string key = f.key;
        expectPocoThrow([&] { msg.getIntValue(key); }, "Can't retrieve integer value of '" + key + "'");
        const auto lines = capture.channel().lines();
        ASSERT_EQ(lines.size(), 1u) << key;
        // Priority 3 is the error level of Poco; the exception itself carries no cause, so the log
        // line is the only place that names it.
        EXPECT_EQ(lines[0].priority, 3) << key;
        EXPECT_EQ(lines[0].text, "Can't retrieve integer value of '" + key + "' received '" + f.what + "'");
    }
}

TEST(JsonMessage, MsgTypeErrorsNameTheConstant)
{
    LogCapture capture("information");
    KivMessage msg(std::string("{\"X\":1}"));
    // The text names the constant and not the member "type" as it stands in the JSON, so a search
    // of the logs has to look for KIV_MSG_TYPE.
    expectPocoThrow([&] { msg.getMsgType(); }, "Can't retrieve integer value of 'KIV_MSG_TYPE'");
    EXPECT_EQ(capture.channel().texts(),
              std::vector<std::string>{"Can't retrieve integer value of 'KIV_MSG_TYPE' received '" +
                                       what(Poco::InvalidAccessException()) + "'"});
}

TEST(JsonMessage, IntBoolValueIsTrueOnlyForOne)
{
    KivMessage msg(std::string("{\"one\":1,\"zero\":0,\"two\":2,\"minus\":-1,\"t\":true,\"s\":\"1\"}"));
    EXPECT_TRUE(msg.getIntBoolValue("one"));
    EXPECT_FALSE(msg.getIntBoolValue("zero"));
    // The value is compared with 1 and not tested for being non-zero, so 2 and -1 count as false.
    // The conversion to an integer comes first, which is why true and the text "1" pass.
    EXPECT_FALSE(msg.getIntBoolValue("two"));
    EXPECT_FALSE(msg.getIntBoolValue("minus"));
    EXPECT_TRUE(msg.getIntBoolValue("t"));
    EXPECT_TRUE(msg.getIntBoolValue("s"));
}

TEST(JsonMessage, BoolAndDoubleFailuresLogOnlyAtDebug)
{
    KivMessage msg(1);
    const std::string invalid = what(Poco::InvalidAccessException());
    {
        // The exceptions are the same at both levels; only the log lines differ. The inner blocks
        // end the first capture before the second one begins.
        LogCapture capture("information");
        expectPocoThrow([&] { msg.getIntBoolValue("k"); }, "Can't retrieve boolean value of 'k'");
        expectPocoThrow([&] { msg.getDoubleValue("k"); }, "Can't retrieve double value of 'k'");
        EXPECT_TRUE(capture.channel().lines().empty());
    }
    {
        LogCapture capture("debug");
        expectPocoThrow([&] { msg.getIntBoolValue("k"); }, "Can't retrieve boolean value of 'k'");
        expectPocoThrow([&] { msg.getDoubleValue("k"); }, "Can't retrieve double value of 'k'");
        const auto lines = capture.channel().lines();
        ASSERT_EQ(lines.size(), 2u);
        // Priority 7 is the debug level, against 3 for a failed integer getter.
        EXPECT_EQ(lines[0].priority, 7);
        EXPECT_EQ(lines[0].text, "Can't retrieve boolean value of 'k' received '" + invalid + "'");
        EXPECT_EQ(lines[1].priority, 7);
        EXPECT_EQ(lines[1].text, "Can't retrieve double value of 'k' received '" + invalid + "'");
    }
}

TEST(JsonMessage, DoubleValues)
{
    KivMessage msg(std::string(
        "{\"n\":2.5,\"i\":7,\"comma\":\"3,5\",\"dot\":\"1.25\",\"word\":\"abc\",\"lead\":\"4x\",\"t\":true}"));
    struct Case
    {
        const char* key;
        double value;
    };
    // Text may use a comma or a dot for the fraction. Reading stops where the number ends, so "4x"
    // gives 4, and text without a number gives 0 without an error. A result of 0 therefore doesn't
    // prove that the sender wrote a number.
    const Case cases[] = {
        {"n", 2.5},
        {"i", 7.0},
        {"comma", 3.5},
        {"dot", 1.25},
        {"word", 0.0},
        {"lead", 4.0},
        // true converts to the text "true", which holds no number.
        {"t", 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(msg.getDoubleValue(c.key), c.value) << c.key;
}

TEST(JsonMessage, StringValueNeverThrows)
{
    KivMessage msg(std::string("{\"s\":\"text\",\"n\":42,\"b\":false,\"d\":1.5,\"nul\":null}"));
    EXPECT_EQ(msg.getStringValue("s"), "text");
    EXPECT_EQ(msg.getStringValue("n"), "42");
    EXPECT_EQ(msg.getStringValue("b"), "false");
    EXPECT_EQ(msg.getStringValue("d"), "1.5");

    LogCapture capture("information");
    // An empty result can mean a missing member, a null or a truly empty text; has() and isNull()
    // tell them apart. The first two also leave an error line.
    EXPECT_EQ(msg.getStringValue("missing"), "");
    EXPECT_EQ(msg.getStringValue("nul"), "");
    const auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[0].text,
              "Can't retrieve string value of 'missing' received '" + what(Poco::InvalidAccessException()) + "'");
    EXPECT_EQ(lines[1].text,
              "Can't retrieve string value of 'nul' received '" + what(Poco::InvalidAccessException()) + "'");
}

TEST(JsonMessage, TickValuePassesPocoExceptionsThrough)
{
    LogCapture capture("trace");
    KivMessage msg(std::string("{\"t\":1700000000123,\"s\":\"x\"}"));
    EXPECT_EQ(msg.getTickValue("t"), 1700000000123LL);
    // Callers of this getter see the specific Poco subclass, whereas getIntValue() turns it into a
    // plain exception and logs it.
    EXPECT_THROW(msg.getTickValue("missing"), Poco::InvalidAccessException);
    EXPECT_THROW(msg.getTickValue("s"), Poco::SyntaxException);
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(JsonMessage, NullHasAndVar)
{
    KivMessage msg(std::string("{\"nul\":null,\"v\":0}"));
    // A null member and a missing one are both null, and only has() separates them. The value 0 is
    // present and not null.
    EXPECT_TRUE(msg.isNull("nul"));
    EXPECT_TRUE(msg.has("nul"));
    EXPECT_FALSE(msg.isNotNull("nul"));
    EXPECT_TRUE(msg.isNull("missing"));
    EXPECT_FALSE(msg.has("missing"));
    EXPECT_FALSE(msg.isNotNull("missing"));
    EXPECT_FALSE(msg.isNull("v"));
    EXPECT_TRUE(msg.isNotNull("v"));
    EXPECT_TRUE(msg.getVar("missing").isEmpty());
    EXPECT_EQ(msg.getVar("v").convert<int>(), 0);
}

TEST(JsonMessage, MessageWithoutObject)
{
    KivMessage msg(1);
    // getRoot() hands out a reference to the message's own pointer, so this assignment leaves the
    // message without an object.
    msg.getRoot() = nullptr;
    const std::string nullWhat = what(Poco::NullPointerException());

    LogCapture capture("debug");
    // The two integer getters report the missing object with a text of their own, without the word
    // "integer". The boolean and double getters use the same text as for a missing member.
    expectPocoThrow([&] { msg.getMsgType(); }, "Can't retrieve value of 'KIV_MSG_TYPE'");
    expectPocoThrow([&] { msg.getIntValue("k"); }, "Can't retrieve value of 'k'");
    expectPocoThrow([&] { msg.getIntBoolValue("k"); }, "Can't retrieve boolean value of 'k'");
    expectPocoThrow([&] { msg.getDoubleValue("k"); }, "Can't retrieve double value of 'k'");
    EXPECT_EQ(msg.getStringValue("k"), "");
    // The debug level is needed for the boolean and double lines. The first two lines say "message
    // empty" where the others name the caught exception.
    const std::vector<std::string> expected = {
        "Can't retrieve message type, message empty",
        "Can't retrieve value of 'k', message empty",
        "Can't retrieve boolean value of 'k' received '" + nullWhat + "'",
        "Can't retrieve double value of 'k' received '" + nullWhat + "'",
        "Can't retrieve string value of 'k' received '" + nullWhat + "'",
    };
    EXPECT_EQ(capture.channel().texts(), expected);

    // From here on the calls have no handling of their own for a missing object, so the null
    // pointer exception of Poco reaches the caller unchanged.
    EXPECT_THROW(msg.setType(1), Poco::NullPointerException);
    EXPECT_THROW(msg.addField("a", std::string("b")), Poco::NullPointerException);
    EXPECT_THROW(msg.addField("a", 1LL), Poco::NullPointerException);
    EXPECT_THROW(msg.addFieldDbl("a", 1.0), Poco::NullPointerException);
    EXPECT_THROW(msg.addArray("a", Poco::JSON::Array::Ptr(new Poco::JSON::Array)), Poco::NullPointerException);
    EXPECT_THROW(msg.toString(), Poco::NullPointerException);
    EXPECT_THROW(msg.getTickValue("a"), Poco::NullPointerException);
    EXPECT_THROW(msg.isNull("a"), Poco::NullPointerException);
    EXPECT_THROW(msg.isNotNull("a"), Poco::NullPointerException);
    EXPECT_THROW(msg.has("a"), Poco::NullPointerException);
    EXPECT_THROW(msg.getVar("a"), Poco::NullPointerException);
}
