// The user-space pipes' shared vocabulary: the folder and paths both ends
// open and the codes whose numbers the wire fixes.

#include "UserSpacePipe.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kiv;

TEST(UserSpacePipe, PipesLieInAFolderOfTheUserNamedAfterThePipe)
{
    struct Case
    {
        UserSpacePipe pipe;
        const char* user;
        const char* name;
    };
    // The last row shows that a dot, a hyphen and a digit in the user name pass into the pipe name
    // unchanged.
    const Case cases[] = {
        {UserSpacePipe::Command, "alice", "tdxCmdPipe.alice"},
        {UserSpacePipe::Response, "alice", "tdxRespPipe.alice"},
        {UserSpacePipe::Data, "alice", "tdxDataPipe.alice"},
        {UserSpacePipe::Command, "j.doe-2", "tdxCmdPipe.j.doe-2"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(userSpacePipeName(c.pipe, c.user), c.name);
        // Built from the folder function instead of a fixed path, because the folder depends on
        // whether the machine has such an account and a usable home for it.
        EXPECT_EQ(userSpacePipePath(c.pipe, c.user), userSpacePipeFolder(c.user).path() + "/" + c.name);
    }
}

TEST(UserSpacePipe, OnlyANameOfOnePathSegmentNamesAPipeFolder)
{
    struct Case
    {
        const char* user;
        bool usable;
    };
    // Only "." and ".." are refused among the dotted names, as "..." and ".hidden" are ordinary
    // entries. The name becomes a path segment: ".." under /var/run/tessel-desk would lead to
    // /var/run, and a slash would add a further segment.
    const Case cases[] = {
        {"alice", true}, {"j.doe-2", true}, {"...", true},  {".hidden", true}, {"", false},
        {".", false},    {"..", false},     {"a/b", false}, {"/", false},      {"alice/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUserSpacePipeUserName(c.user), c.usable) << "'" << c.user << "'";
}

TEST(UserSpacePipe, TheFolderIsInAWritableHomeOfTheUserElseTheServersOwn)
{
    // An account unknown to the account database: the server's own folder,
    // owned by this process's account.
    const UserSpacePipeFolder unknown = userSpacePipeFolder("tdx-no-such-user-p");
    EXPECT_EQ(unknown.path(), "/var/run/tessel-desk/tdx-no-such-user-p");
    EXPECT_FALSE(unknown.inHome);
    EXPECT_FALSE(unknown.userKnown);
    EXPECT_EQ(unknown.owner, ::geteuid());

    // Accounts every Debian system has: root with its home, nobody without one.
    for (const char* user : {"root", "nobody"})
    {
        SCOPED_TRACE(user);
        const struct passwd* entry = ::getpwnam(user);
        ASSERT_NE(entry, nullptr);
        struct stat home;
        // Works out the expected answer on the machine at hand: the home must exist, be a
        // directory, belong to the user and be writable by its owner. stat comes first, since the
        // fields of home are filled only when it succeeds.
        const bool usable = ::stat(entry->pw_dir, &home) == 0 && S_ISDIR(home.st_mode) &&
                            home.st_uid == entry->pw_uid && (home.st_mode & S_IWUSR) != 0;
        const UserSpacePipeFolder folder = userSpacePipeFolder(user);
        // A known account owns its folder even when it lies outside the home, unlike the unknown
        // name above, where the owner is this process's account.
        EXPECT_EQ(folder.owner, entry->pw_uid);
        EXPECT_EQ(folder.group, entry->pw_gid);
        EXPECT_EQ(folder.inHome, usable);
        EXPECT_TRUE(folder.userKnown);
        // Inside a home the path needs no user name. The shared place does, so nobody without a
        // usable home gets /var/run/tessel-desk/nobody.
        EXPECT_EQ(folder.path(), usable ? std::string(entry->pw_dir) + "/.tessel-desk/pipes"
                                        : std::string("/var/run/tessel-desk/") + user);
    }
}

TEST(UserSpacePipe, OnlyAFolderOfTheOwnerClosedToOthersIsPrivate)
{
    struct Case
    {
        mode_t mode;
        uid_t owner;
        bool privateFolder;
    };
    // Any permission bit for group or others rules a folder out: 0750 leaves 050 and 0702 leaves
    // 002, while 0700 and 0500 leave nothing. The owner must match exactly, so even root's folder
    // fails for user 1000. A link, a file or a FIFO fails despite the right mode and owner.
    const Case cases[] = {
        {S_IFDIR | 0700, 1000, true},  {S_IFDIR | 0500, 1000, true},  {S_IFDIR | 0750, 1000, false},
        {S_IFDIR | 0702, 1000, false}, {S_IFDIR | 0700, 1001, false}, {S_IFDIR | 0700, 0, false},
        {S_IFLNK | 0700, 1000, false}, {S_IFREG | 0700, 1000, false}, {S_IFIFO | 0700, 1000, false},
    };
    for (const Case& c : cases)
    {
        // Filled by hand, so the check runs without touching the disk or needing the rights to
        // change an owner.
        struct stat info = {};
        info.st_mode = c.mode;
        info.st_uid = c.owner;
        EXPECT_EQ(userSpacePipeFolderIsPrivate(info, 1000), c.privateFolder) << std::oct << c.mode << " " << c.owner;
    }
}

TEST(UserSpacePipe, CodesKeepTheirWireNumbers)
{
    struct Case
    {
        int32_t code;
        int32_t wire;
        const char* name;
    };
    // Both ends must agree on these numbers, so a new code may not shift the ones here. PING,
    // USER_SPACE_OK and kUserSpaceListEnd are all 0, so a number has meaning only together with
    // the place where it is read.
    const Case cases[] = {
        {PING, 0, "PING"},
        {PASTE, 4, "PASTE"},
        {CREATE_DIR, 8, "CREATE_DIR"},
        {TRANSLATE_PATH, 9, "TRANSLATE_PATH"},
        {LOAD_FILE, 11, "LOAD_FILE"},
        {GET_CLIPBOARD_FILE_INFO, 13, "GET_CLIPBOARD_FILE_INFO"},
        {SHUTDOWN, 14, "SHUTDOWN"},
        {USER_SPACE_OK, 0, "status ok"},
        {USER_SPACE_FAILED, -1, "status failed"},
        {kUserSpaceListEnd, 0, "list end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, c.wire) << c.name;
}
