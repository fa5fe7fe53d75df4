// Looking accounts up by name: what a known account's record holds, no user
// for an unknown or empty name, a buffer that grows for a record too big for
// it, and a failure (not "no user") once it may grow no further.

#include "KivAccount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <pwd.h>
#include <string>

using namespace kiv;

namespace {

const char* outcomeName(AccountLookup::Outcome outcome)
{
    switch (outcome)
    {
    case AccountLookup::Outcome::Found:
        return "found";
    case AccountLookup::Outcome::NoSuchUser:
        return "no such user";
    case AccountLookup::Outcome::Failed:
        return "failed";
    }
    return "?";
}

} // namespace

TEST(Account, ANameIsFoundWithItsRecordOrIsNoUser)
{
    struct Case
    {
        const char* name;
        AccountBufferSizes sizes;
        AccountLookup::Outcome outcome;
        int error;
    };
    const AccountBufferSizes usual;
    // Root's record ("root:x:0:0:root:/root:/bin/bash") needs more than 16
    // bytes of strings, so a first buffer of one byte takes several doublings.
    const Case cases[] = {
        {"root", usual, AccountLookup::Outcome::Found, 0},
        {"nobody", usual, AccountLookup::Outcome::Found, 0},
        {"root", {1, 1 << 20}, AccountLookup::Outcome::Found, 0},
        {"root", {1, 16}, AccountLookup::Outcome::Failed, ERANGE},
        {"tdx-no-such-user-a", usual, AccountLookup::Outcome::NoSuchUser, 0},
        {"tdx-no-such-user-a", {1, 1 << 20}, AccountLookup::Outcome::NoSuchUser, 0},
        {"", usual, AccountLookup::Outcome::NoSuchUser, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("'") + c.name + "', buffer " + std::to_string(c.sizes.first) + " up to " +
                     std::to_string(c.sizes.limit));
        const AccountLookup lookup = lookUpAccount(c.name, c.sizes);
        EXPECT_STREQ(outcomeName(lookup.outcome), outcomeName(c.outcome));
        EXPECT_EQ(lookup.error, c.error);
        EXPECT_EQ(lookup.found(), c.outcome == AccountLookup::Outcome::Found);
        if (c.outcome != AccountLookup::Outcome::Found)
        {
            EXPECT_EQ(lookup.account.name, "");
            continue;
        }
        // The record as the non-reentrant call reads it.
        const struct passwd* entry = ::getpwnam(c.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(lookup.account.name, c.name);
        EXPECT_EQ(lookup.account.uid, entry->pw_uid);
        EXPECT_EQ(lookup.account.gid, entry->pw_gid);
        EXPECT_EQ(lookup.account.home, entry->pw_dir);
        EXPECT_EQ(lookup.account.shell, entry->pw_shell);
        EXPECT_FALSE(lookup.account.home.empty());
    }
    EXPECT_EQ(lookUpAccount("root").account.uid, uid_t(0));
}
