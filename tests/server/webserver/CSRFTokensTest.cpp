// The anti-forgery token store: rate limit per key, expiry, cleaning, and the
// one-time check.

#include "CSRFTokens.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

using namespace kiv;

namespace {

// The counter is shared by the whole process and atomic, so two calls give two different keys even
// for the same word: one may end in "-1" and the next in "-2". The limit on creations counts per
// key, so a test that wants a fresh window takes a new key, and one that wants to fill a window
// keeps its key in a variable.
std::string uniqueKey(const std::string& what)
{
    static std::atomic<int> counter{0};
    return "csrf-test-" + what + "-" + std::to_string(++counter);
}

} // namespace

TEST(CSRFTokens, TwentyPerWindowThenRefusedUntilTheWindowEnds)
{
    const std::string key = uniqueKey("rate");
    std::set<std::string> tokens;
    for (int i = 0; i < 20; ++i)
    {
        const std::string token = createCSRFToken(key, 900);
        EXPECT_EQ(token.size(), 43u);
        // These characters may not occur in a token; a plus sign, for one, would be read as a
        // space in a form body.
        EXPECT_EQ(token.find_first_of("+/=$:["), std::string::npos) << token;
        tokens.insert(token);
    }
    // The set drops duplicates, so a size of 20 shows that the 20 tokens all differ.
    EXPECT_EQ(tokens.size(), 20u);
    try
    {
        createCSRFToken(key, 900);
        FAIL() << "the 21st creation within 3 s must be refused";
    }
    catch (const CSRFTokenException& e)
    {
        EXPECT_EQ(e.message(), "Too many repeated CSRF Token requests from the same IP.  Try again in 3 seconds");
        EXPECT_EQ(std::string(e.name()), "CSRF Token error");
        EXPECT_EQ(e.code(), 0);
    }
    // Another key is not affected by the first key's window.
    EXPECT_NO_THROW(createCSRFToken(uniqueKey("other"), 900));

    // After the window a new one starts: the first creation succeeds, and
    // then 19 more fit into it before the next refusal.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            // This probe has an effect: the call that succeeds is the first creation of the new
            // window, which is why the loop below makes 19 and not 20. It also shows that refused
            // attempts do not prolong the window, or the polling itself would keep it closed.
            try
            {
                createCSRFToken(key, 900);
                return true;
            }
            catch (const CSRFTokenException&)
            {
                return false;
            }
        },
        std::chrono::milliseconds(6000)));
    for (int i = 0; i < 19; ++i)
        EXPECT_NO_THROW(createCSRFToken(key, 900)) << i;
    EXPECT_THROW(createCSRFToken(key, 900), CSRFTokenException);
}

TEST(CSRFTokens, ExpiryValidityAndCleaning)
{
    // The three lifetimes are one second, none at all (-1) and zero seconds, which makes a token
    // that has expired as soon as it exists.
    const std::string shortLived = createCSRFToken(uniqueKey("short"), 1);
    const std::string forever = createCSRFToken(uniqueKey("forever"), -1);
    const std::string expired = createCSRFToken(uniqueKey("zero"), 0);

    EXPECT_TRUE(isValidCSRFToken(shortLived));
    EXPECT_TRUE(isValidCSRFToken(shortLived)) << "validation must not consume the token";
    EXPECT_TRUE(isValidCSRFToken(forever));
    EXPECT_FALSE(isValidCSRFToken(expired));

    ASSERT_TRUE(tessel_test::waitUntil([&] { return !isValidCSRFToken(shortLived); }, std::chrono::seconds(5)));
    // Still in the store (invalid) until a cleaning pass.
    {
        // An expired token and a missing one both give false, so only the log tells which of the
        // two was met.
        tessel_test::LogCapture capture("trace");
        EXPECT_FALSE(isValidCSRFToken(shortLived));
        EXPECT_TRUE(capture.channel().contains("isValidCSRFToken: invalid"));
        EXPECT_FALSE(capture.channel().contains("Token not found"));
    }
    cleanCSRFTokens();
    {
        tessel_test::LogCapture capture("trace");
        EXPECT_FALSE(isValidCSRFToken(shortLived));
        EXPECT_FALSE(isValidCSRFToken(expired));
        EXPECT_TRUE(capture.channel().contains("Can't validate CSRF Token.  Token not found."));
    }
    EXPECT_TRUE(isValidCSRFToken(forever)) << "tokens without expiry are never cleaned";
    EXPECT_TRUE(eraseCSRFToken(forever));
    EXPECT_FALSE(isValidCSRFToken(forever));
    // The return value is true for a token that is already gone as well, so it does not tell
    // whether there was anything to erase.
    EXPECT_TRUE(eraseCSRFToken(forever)) << "erasing is idempotent";
}

TEST(CSRFTokens, UnknownTokenIsInvalidAndLogged)
{
    tessel_test::LogCapture capture("warning");
    EXPECT_FALSE(isValidCSRFToken("never-created-token"));
    EXPECT_TRUE(capture.channel().contains("Can't validate CSRF Token.  Token not found."));
}

TEST(CSRFTokens, ConsumeIsOneTime)
{
    const std::string token = createCSRFToken(uniqueKey("once"), 300);
    EXPECT_TRUE(consumeCSRFToken(token));
    EXPECT_FALSE(consumeCSRFToken(token));
    const std::string stale = createCSRFToken(uniqueKey("stale"), 0);
    EXPECT_FALSE(consumeCSRFToken(stale)) << "an expired token is refused and gone";
    EXPECT_FALSE(isValidCSRFToken(stale));
}

TEST(CSRFTokens, ExceptionFamily)
{
    MissingCSRFTokenException missing;
    InvalidCSRFTokenException invalid;
    EXPECT_EQ(missing.displayText(), "Missing CSRF Token");
    EXPECT_EQ(invalid.displayText(), "Invalid CSRF Token");
    // Both are caught as the base class, and clone/rethrow keep the type.
    try
    {
        // Poco's rethrow throws the object as its own class. A derived class that did not override
        // it would arrive here as the base class.
        invalid.rethrow();
    }
    catch (const CSRFTokenException& e)
    {
        EXPECT_NE(dynamic_cast<const InvalidCSRFTokenException*>(&e), nullptr);
    }
    // clone returns a new object that the caller owns.
    std::unique_ptr<Poco::Exception> copy(missing.clone());
    EXPECT_NE(dynamic_cast<MissingCSRFTokenException*>(copy.get()), nullptr);
}

TEST(CSRFTokens, StoreStaysAtItsCapAndDropsTheTokensClosestToExpiryFirst)
{
    s_iMaxCSRFTokens.get();
    const int before = s_iMaxCSRFTokens.get();
    s_iMaxCSRFTokens.set(1000);
    cleanCSRFTokens();
    // The three tokens differ only in expiry: none, 5 seconds and one hour, with the page tokens'
    // 900 seconds between the last two. With 3 + 3,000 creations and a cap of 1,000, at least
    // 2,003 tokens have to go, and the 5-second one is the first of these four kinds.
    const std::string session = createCSRFToken(uniqueKey("session"), -1);
    const std::string soon = createCSRFToken(uniqueKey("soon"), 5);
    const std::string late = createCSRFToken(uniqueKey("late"), 3600);
    // Page loads without a session, far beyond the cap, each from a new
    // connection (a new key).
    for (int i = 0; i < 3000; ++i)
    {
        createCSRFToken(uniqueKey("page"), 900);
        // Checked after each creation: the creation itself must make room, without waiting for a
        // cleaning pass.
        ASSERT_LE(csrfTokenCount(), 1000u) << i;
    }
    EXPECT_EQ(csrfTokenCount(), 1000u);
    EXPECT_FALSE(isValidCSRFToken(soon)) << "the token closest to expiry went first";
    EXPECT_TRUE(isValidCSRFToken(late)) << "a later expiry outlived 2,000 page tokens";
    EXPECT_TRUE(isValidCSRFToken(session)) << "a session token goes only when nothing else is left";
    EXPECT_TRUE(eraseCSRFToken(session));
    EXPECT_TRUE(eraseCSRFToken(late));
    s_iMaxCSRFTokens.set(before);
}
