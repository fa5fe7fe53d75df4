#pragma once
// The vocabulary of the pipes between the server and the user-space server in
// the console user's session: where the pipes lie, the codes that open the
// command frames and the status codes of the replies. Both ends include this
// header, so they cannot drift apart.

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace kiv {

/// The int32 code that opens every command frame on the command pipe.
enum UserSpaceCommand : int32_t
{
    PING = 0,                     ///< no parameter, no reply
    START_AUDIO_CAPTURE = 1,      ///< 1: capture command; no reply
    STOP_AUDIO_CAPTURE = 2,       ///< no parameter, no reply
    RESTART_AUDIO_CAPTURE = 3,    ///< no parameter, no reply
    PASTE = 4,                    ///< 1: text with its NUL; status reply
    COPY = 5,                     ///< no parameter; value reply
    NOTIFY = 6,                   ///< 1: message text; no reply
    SAVE_FILE = 7,                ///< 1: file name, 2: contents; value reply
    CREATE_DIR = 8,               ///< 1: directory path; value reply
    TRANSLATE_PATH = 9,           ///< 1: path; value reply
    GET_FILE_INFO = 10,           ///< 1: directory path; list reply
    LOAD_FILE = 11,               ///< 1: file path, then uint64 size and mtime; status and buffer reply
    DELETE_FILE = 12,             ///< 1: path; value reply
    GET_CLIPBOARD_FILE_INFO = 13, ///< no parameter; list reply
    SHUTDOWN = 14,                ///< no parameter, no reply
    APPEND_FILE = 15              ///< 1: file name, 2: contents, then a uint64 offset; value reply
};

/// The int32 that opens a status reply (PASTE, LOAD_FILE).
enum UserSpaceStatus : int32_t
{
    USER_SPACE_OK = 0,
    USER_SPACE_FAILED = -1,
    /// LOAD_FILE: the file's size or modification time is not the one asked for.
    USER_SPACE_CHANGED = -2
};

/// A list reply is entries numbered from 1 (index, path, size, modification
/// time in nanoseconds since the epoch); this index closes it.
constexpr int32_t kUserSpaceListEnd = 0;

/// The three named pipes of a console user: commands to the user-space
/// server, its replies, and the captured audio it streams to the server.
enum class UserSpacePipe
{
    Command,
    Response,
    Data,
};

/// The folder that holds a user's pipes. Only its owner (and root) can put
/// anything in it, so no other account can take the pipes' names first. It
/// is "<home>/.tessel-desk/pipes" when the user's home (from the account
/// database) is a folder the user owns and may write; otherwise, as for
/// accounts without a home, "/var/run/tessel-desk/<user>", which the server
/// makes for the user. A user the account database does not know has no home;
/// the folder then belongs to the process's own account, and the server makes
/// none for it.
struct UserSpacePipeFolder
{
    std::string parent; ///< the folder that holds it
    std::string name;   ///< its name in parent
    uid_t owner = 0;    ///< the account that must own it
    gid_t group = 0;    ///< that account's group
    bool inHome = false;
    bool userKnown = false; ///< the account database knows the user

    std::string path() const { return parent + "/" + name; }
};

/// Where the server makes pipe folders for users whose home cannot hold one.
constexpr const char* kUserSpacePipeBase = "/var/run/tessel-desk";

UserSpacePipeFolder userSpacePipeFolder(const std::string& user);

/// A folder (not a link to one) owned by owner and closed to everybody else.
bool userSpacePipeFolderIsPrivate(const struct stat& info, uid_t owner);

/// A console user name that can name a folder of its own: one path segment,
/// neither empty nor "." or "..", without "/". Any other name gets no pipe
/// folder and no pipes: in the server's folder it would name that folder,
/// its parent or a folder of another user.
bool isUserSpacePipeUserName(const std::string& user);

/// The path of a pipe for the user with the given short name, in the user's
/// pipe folder; the file name is the pipe's own ("tdxCmdPipe.<user>", ...).
std::string userSpacePipePath(UserSpacePipe pipe, const std::string& user);

/// The file name of a pipe, without its folder.
std::string userSpacePipeName(UserSpacePipe pipe, const std::string& user);

} // namespace kiv
