/*
 * Asks the account database with getpwnam_r, retrying in a doubled buffer, and copies the record
 * into strings the caller owns. An error number becomes Failed; no record and no error stays
 * NoSuchUser.
 */
#include "KivAccount.h"

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <vector>

namespace kiv {

AccountLookup lookUpAccount(const std::string& name, AccountBufferSizes sizes)
{
    AccountLookup answer;
    if (name.empty())
        return answer;
    std::vector<char> buffer(std::max<std::size_t>(sizes.first, 1));
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = 0;
    // With the default sizes the buffer goes 16384, 32768 and so on to 1048576; ERANGE at that
    // size ends the loop and is reported.
    while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < sizes.limit)
        buffer.resize(std::min(buffer.size() * 2, sizes.limit));
    if (rc != 0)
    {
        answer.outcome = AccountLookup::Outcome::Failed;
        answer.error = rc;
        return answer;
    }
    if (found == nullptr)
        return answer;
    answer.outcome = AccountLookup::Outcome::Found;
    answer.account.name = found->pw_name != nullptr ? found->pw_name : "";
    answer.account.uid = found->pw_uid;
    answer.account.gid = found->pw_gid;
    answer.account.home = found->pw_dir != nullptr ? found->pw_dir : "";
    answer.account.shell = found->pw_shell != nullptr ? found->pw_shell : "";
    return answer;
}

} // namespace kiv
