// The user-space pipes' shared vocabulary: the paths both ends open and the
// codes whose numbers the wire fixes.

#include "UserSpacePipe.h"

#include <gtest/gtest.h>

#include <string>

using namespace kiv;

TEST(UserSpacePipe, PathsAreTheTmpFifosNamedAfterTheUser)
{
    struct Case
    {
        UserSpacePipe pipe;
        const char* user;
        const char* path;
    };
    const Case cases[] = {
        {UserSpacePipe::Command, "alice", "/tmp/tdxCmdPipe.alice"},
        {UserSpacePipe::Response, "alice", "/tmp/tdxRespPipe.alice"},
        {UserSpacePipe::Data, "alice", "/tmp/tdxDataPipe.alice"},
        {UserSpacePipe::Command, "j.doe-2", "/tmp/tdxCmdPipe.j.doe-2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(userSpacePipePath(c.pipe, c.user), c.path) << c.path;
}

TEST(UserSpacePipe, CodesKeepTheirWireNumbers)
{
    struct Case
    {
        int32_t code;
        int32_t wire;
        const char* name;
    };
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
