#pragma once
// Looking an account up by name in the account database, in one place: the
// record is copied out of getpwnam_r's buffer, which grows while the system
// says it is too small.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace kiv {

/// What the account database holds for one account, copied out of its record.
struct AccountEntry
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  ///< empty when the record has none
    std::string shell; ///< empty when the record has none
};

/// The answer for one name. NoSuchUser is the database's own "not known";
/// Failed means it could not say (it could not be read, or the record did not
/// fit the largest buffer), which callers must not take for "not known".
struct AccountLookup
{
    enum class Outcome
    {
        Found,
        NoSuchUser,
        Failed,
    };
    Outcome outcome = Outcome::NoSuchUser;
    int error = 0;        ///< the lookup's error number when Failed
    AccountEntry account; ///< filled only when Found

    bool found() const { return outcome == Outcome::Found; }
};

/// The record buffer's first size, and the size past which it does not grow.
struct AccountBufferSizes
{
    std::size_t first = 16384;
    std::size_t limit = std::size_t(1) << 20;
};

/// Looks the account up by name. An empty name is no user; the database is
/// not asked. The buffer doubles on ERANGE up to sizes.limit; a record that
/// does not fit even then is Failed with ERANGE.
AccountLookup lookUpAccount(const std::string& name, AccountBufferSizes sizes = AccountBufferSizes());

} // namespace kiv
