/*
 * Works out where a user's pipes lie: the account lookup picks a folder under the home or the
 * shared base, and the pipe's own file name is joined to it. Nothing is cached, so a home that
 * changes between two calls can move the path.
 */
#include "UserSpacePipe.h"

#include "KivAccount.h"

#include <unistd.h>

namespace kiv {

UserSpacePipeFolder userSpacePipeFolder(const std::string& user)
{
    UserSpacePipeFolder folder;
    folder.parent = kUserSpacePipeBase;
    folder.name = user;
    folder.owner = ::geteuid();
    folder.group = ::getegid();
    const AccountLookup lookup = lookUpAccount(user);
    if (!lookup.found())
        return folder;
    const AccountEntry& account = lookup.account;
    folder.owner = account.uid;
    folder.group = account.gid;
    folder.userKnown = true;
    // Both ends decide from the same facts, so they agree on the folder.
    struct stat home;
    const std::string& homePath = account.home;
    if (!homePath.empty() && homePath[0] == '/' && ::stat(homePath.c_str(), &home) == 0 && S_ISDIR(home.st_mode) &&
        home.st_uid == account.uid && (home.st_mode & S_IWUSR) != 0)
    {
        // A home of "/" becomes an empty prefix, which gives "/.tessel-desk" and not
        // "//.tessel-desk".
        folder.parent = (homePath == "/" ? std::string() : homePath) + "/.tessel-desk";
        folder.name = "pipes";
        folder.inHome = true;
    }
    return folder;
}

bool userSpacePipeFolderIsPrivate(const struct stat& info, uid_t owner)
{
    // The mask 0077 covers the group and other bits: mode 0700 passes, 0750 leaves 0050 and fails.
    // A link is told from a folder only if info comes from lstat(), as stat() follows it.
    return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 0077) == 0;
}

bool isUserSpacePipeUserName(const std::string& user)
{
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos;
}

std::string userSpacePipeName(UserSpacePipe pipe, const std::string& user)
{
    switch (pipe)
    {
    case UserSpacePipe::Command:
        return "tdxCmdPipe." + user;
    case UserSpacePipe::Response:
        return "tdxRespPipe." + user;
    case UserSpacePipe::Data:
        return "tdxDataPipe." + user;
    }
    return std::string();
}

std::string userSpacePipePath(UserSpacePipe pipe, const std::string& user)
{
    return userSpacePipeFolder(user).path() + "/" + userSpacePipeName(pipe, user);
}

} // namespace kiv
