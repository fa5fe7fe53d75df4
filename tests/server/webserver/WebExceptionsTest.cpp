/*
 * Checks that each web exception class behaves as a full member of the Poco exception family. One
 * template puts a class through construction, texts, nesting, cloning and rethrowing, and is run
 * for each class with its name text; two further tests cover a complete display text and catching
 * by type.
 */
#include "WebExceptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

using namespace kiv;

namespace {

template <typename E>
void checkFamilyMember(const std::string& name)
{
    SCOPED_TRACE(name);
    const E bare(0);
    EXPECT_STREQ(bare.name(), name.c_str());
    EXPECT_STREQ(bare.what(), name.c_str());
    EXPECT_EQ(bare.message(), "");
    EXPECT_EQ(bare.displayText(), name) << "no \": \" without a message";

    const E withMessage("the message", 7);
    EXPECT_EQ(withMessage.displayText(), name + ": the message");
    EXPECT_EQ(withMessage.code(), 7);
    // Poco joins message and argument with ": ".
    EXPECT_EQ(E("m", "arg").message(), "m: arg");
    EXPECT_STREQ(withMessage.className(), typeid(E).name());

    const Poco::Exception nested("inner");
    const E wrapped("outer", nested);
    ASSERT_NE(wrapped.nested(), nullptr);
    EXPECT_EQ(wrapped.nested()->message(), "inner");

    // clone() hands over a new object that the caller must delete. The cast fails if the copy was
    // cut down to the base class.
    std::unique_ptr<Poco::Exception> copy(withMessage.clone());
    ASSERT_NE(dynamic_cast<E*>(copy.get()), nullptr);
    EXPECT_EQ(copy->message(), "the message");
    EXPECT_EQ(copy->code(), 7);

    bool caughtAsItself = false;
    try
    {
        const Poco::Exception& base = withMessage;
        // Called through the base on purpose: a class that did not override rethrow() would throw
        // a plain Poco::Exception, which the handler below does not catch.
        base.rethrow();
    }
    catch (const E& e)
    {
        caughtAsItself = e.message() == "the message";
    }
    EXPECT_TRUE(caughtAsItself);
}

} // namespace

TEST(WebExceptions, EachClassCarriesItsNameText)
{
    checkFamilyMember<TwoFactorAuthenticationException>("Two-factor authentication");
    checkFamilyMember<WebSocketAuthenticationDeniedException>("Denied WebSocket authentication");
    checkFamilyMember<AuthenticationDeniedException>("Denied authentication");
    checkFamilyMember<BrokerAccessDeniedException>("Denied broker access");
    checkFamilyMember<ServerConfigException>("Server config error");
    checkFamilyMember<TesselAuthException>("TesselAuth error");
    checkFamilyMember<FileModifiedException>("FileModified error");
    checkFamilyMember<HTTPMethodNotAllowedException>("HTTP method not allowed");
}

TEST(WebExceptions, DisplayTextOfTwoFactorRefusal)
{
    EXPECT_EQ(TwoFactorAuthenticationException("Enter your Verification Code").displayText(),
              "Two-factor authentication: Enter your Verification Code");
}

// The sibling handler must stand before the base one, which would otherwise take the exception
// first and hide a wrong inheritance.
TEST(WebExceptions, ClassesAreDistinctBranchesOfPocoException)
{
    bool caughtByBase = false;
    try
    {
        throw FileModifiedException("/x/wwwroot/signin.html");
    }
    catch (const TesselAuthException&)
    {
        FAIL() << "a sibling class caught it";
    }
    catch (const Poco::Exception& e)
    {
        caughtByBase = e.displayText() == "FileModified error: /x/wwwroot/signin.html";
    }
    EXPECT_TRUE(caughtByBase);
}
